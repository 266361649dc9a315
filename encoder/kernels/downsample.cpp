/* Entries of the frame-rate reductions tvmgen_default_fused_multiply_sum, _1 and _2: each output
 * frame is a fixed weighted sum of K consecutive input frames (K = 2 or 4), the first weight on the
 * earliest frame. The input is the 16-frame stream seen as [T, K, 1, 80].
 *
 * The vector form's lanes are consecutive channels of one output frame, each lane the scalar
 * form's chain over the group, taken from a task's units wherever a whole vector of them lies in
 * one frame. */
#include <math.h>
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

constexpr int32_t kChannels = 80;

/* One unit per output value (frame t = unit / 80, channel unit % 80): one fused multiply-add per
 * frame of the group, from +0.0, so a group of -0.0 frames gives +0.0. */
struct DownsampleKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int DownsampleKind::Body(const KernelCall& call) {
  constexpr DownsampleRow row = kDownsampleRows[R];
  auto x = Input<row.id, 0>(call);
  auto y = Output<row.id>(call);
  using X = decltype(x);
  static_assert(X::rank() == 4 && X::extent(1) == row.group && X::extent(2) == 1 && X::extent(3) == kChannels &&
                    row.units == X::extent(0) * kChannels && decltype(y)::count() == row.units &&
                    row.group <= static_cast<int32_t>(sizeof(row.weights) / sizeof(row.weights[0])),
                "the row and the signature disagree");
  auto value = [&](int32_t unit) {
    const int32_t t = unit / kChannels;
    const int32_t ch = unit % kChannels;
    float acc = 0.0f;
    for (int32_t j = 0; j < row.group; ++j) acc = fmaf(x(t, j, 0, ch), row.weights[j], acc);
    y[unit] = acc;
  };
  if constexpr (P == KernelPath::kVector) {
    constexpr int N = LanesFor(kChannels);
    return ParallelForRanges(row.units, [&](TaskRange range) {
      int32_t unit = range.begin;
      while (unit < range.end) {
        const int32_t t = unit / kChannels;
        const int32_t ch = unit % kChannels;
        if (unit + N > range.end || ch + N > kChannels) {
          value(unit++);
          continue;
        }
        FloatLanes<N> acc = {};
        for (int32_t j = 0; j < row.group; ++j) {
          acc = FusedMultiplyAdd(LoadLanes<N>(&x(t, j, 0, ch)), SplatLanes<N>(row.weights[j]), acc);
        }
        StoreLanes(y.data() + unit, acc);
        unit += N;
      }
      return 0;
    });
  }
  return ParallelFor(row.units, [&](int32_t unit) {
    value(unit);
    return 0;
  });
}

}  // namespace

int RunDownsampleBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<DownsampleKind, kDownsampleRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::DownsampleKind, row>))
#include "encoder/network/downsample_instances.inc"
#undef ZK_INSTANCE
