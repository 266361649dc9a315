/* Entries of the convolution modules' activation,
 * tvmgen_default_fused_transpose_subtract_exp_add_log_equal_where_multiply_subtract_subtract and
 * members: p0 Y [1, C, T] channel-major into T_subtract [T, 1, C] frame-major, each value through
 * the guarded shifted softplus of offset 1. One launch over the T frames; returns its result. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/shifted_softplus.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

template <int R>
int ConvActivationBody(const KernelCall& call) {
  constexpr ConvActivationRow row = kConvActivationRows[R];
  auto y = Input<row.id, 0>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(y)::extent(1) == row.channels && decltype(y)::extent(2) == row.frames &&
                    decltype(out)::extent(0) == row.frames && decltype(out)::extent(2) == row.channels,
                "the row and the signature disagree");
  return ParallelFor(row.frames, [&](int32_t t) {
    for (int32_t c = 0; c < row.channels; ++c) out(t, 0, c) = ShiftedSoftplusGuarded(y(0, c, t), kShiftedSoftplus1);
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::ConvActivationBody<row>)
#include "encoder/network/conv_activation_instances.inc"
#undef ZK_INSTANCE
