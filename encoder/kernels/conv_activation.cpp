/* Entries of the convolution modules' activation,
 * tvmgen_default_fused_transpose_subtract_exp_add_log_equal_where_multiply_subtract_subtract and
 * members: p0 Y [1, C, T] channel-major into T_subtract [T, 1, C] frame-major, each value through
 * the guarded shifted softplus of offset 1. One launch over the T frames; returns its result.
 *
 * The vector form gathers a frame's channels into lanes (they lie T apart in p0) and runs the
 * whole frame as one group, so its exponential-then-logarithm chains overlap; its stores are the
 * output row as it lies. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/shifted_softplus.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

struct ConvActivationKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    constexpr ConvActivationRow row = kConvActivationRows[R];
    constexpr int N = LanesFor(row.channels);
    constexpr int32_t V = P == KernelPath::kVector ? row.channels / N : 0;  // vectors of a frame
    static_assert(row.channels % 4 == 0, "a frame's channels are whole vectors");
    auto y = Input<row.id, 0>(call);
    auto out = Output<row.id>(call);
    static_assert(decltype(y)::extent(1) == row.channels && decltype(y)::extent(2) == row.frames &&
                      decltype(out)::extent(0) == row.frames && decltype(out)::extent(2) == row.channels,
                  "the row and the signature disagree");
    return ParallelFor(row.frames, [&](int32_t t) {
      if constexpr (V > 0) {
        FloatLanes<N> x[V];
        for (int32_t v = 0; v < V; ++v) {
#pragma GCC unroll 8
          for (int k = 0; k < N; ++k) x[v][k] = y(0, v * N + k, t);
        }
        ShiftedSoftplusGuardedLanes(x, kShiftedSoftplus1);
        for (int32_t v = 0; v < V; ++v) StoreLanes(&out(t, 0, v * N), x[v]);
      } else {
        for (int32_t c = 0; c < row.channels; ++c) out(t, 0, c) = ShiftedSoftplusGuarded(y(0, c, t), kShiftedSoftplus1);
      }
      return 0;
    });
  }
};

}  // namespace

int RunConvActivationBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<ConvActivationKind, kConvActivationRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::ConvActivationKind, row>))
#include "encoder/network/conv_activation_instances.inc"
#undef ZK_INSTANCE
