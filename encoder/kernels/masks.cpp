/* Entries of the masks: the attention's key mask built from the processed length (serial, on the
 * caller's thread), and the convolution modules' frame masks, which repeat a stack mask's
 * new-frame bytes on every channel row (one unit per row). */
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* Cache slot j is masked (1) when processed_lens <= cache - 1 - j, a signed 64-bit comparison: the
 * newest processed_lens slots are used, the older ones are not; new frames are never masked. */
template <int R>
int KeyMaskBody(const KernelCall& call) {
  constexpr KeyMaskRow row = kKeyMaskRows[R];
  const int64_t processed = *Input<row.id, 0>(call).data();
  auto mask = Output<row.id>(call);
  static_assert(decltype(mask)::count() == row.keys && row.cache <= row.keys, "the row and the signature disagree");
  for (int32_t j = 0; j < row.keys; ++j) {
    mask[j] = (j < row.cache && processed <= static_cast<int64_t>(row.cache - 1 - j)) ? 1 : 0;
  }
  return 0;
}

/* T_cast[0][ch][t] = (mask[0][first + t] != 0) for every channel row. */
template <int R>
int MaskBroadcastBody(const KernelCall& call) {
  constexpr MaskBroadcastRow row = kMaskBroadcastRows[R];
  auto mask = Input<row.id, 0>(call);
  auto out = Output<row.id>(call);
  static_assert(row.first + row.frames <= decltype(mask)::count(), "the new frames lie inside the mask");
  static_assert(decltype(out)::extent(1) == row.channels && decltype(out)::extent(2) == row.frames &&
                    decltype(out)::count() == int64_t{row.channels} * row.frames,
                "the row and the signature disagree");
  return ParallelFor(row.channels, [&](int32_t ch) {
    for (int32_t t = 0; t < row.frames; ++t) out(0, ch, t) = mask(0, row.first + t) != 0 ? 1 : 0;
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::KeyMaskBody<row>)
#include "encoder/network/key_mask_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::MaskBroadcastBody<row>)
#include "encoder/network/mask_broadcast_instances.inc"
#undef ZK_INSTANCE
