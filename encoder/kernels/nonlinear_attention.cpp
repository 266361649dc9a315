/* Entries of the nonlinear attention's own kernels: the value table (the cached rows, then
 * x * tanh(s) of each new frame) and the gate (y times the mixture). */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* tanh(s) from both branches, each operation rounded once, one selected by s >= 0 (NaN takes the
 * negative branch). Both are evaluated for every value: for large |s| the discarded branch is
 * inf / inf, and it is never combined with the other. */
inline float TwoBranchTanh(float s) {
  const float e_plus = expf(s + s);
  const float negative = (e_plus + (-1.0f)) / (e_plus + 1.0f);
  const float e_minus = expf(s * (-2.0f));
  const float positive = (1.0f - e_minus) / (e_minus + 1.0f);
  return s >= 0.0f ? positive : negative;
}

/* Row n < L: the cache row, copied; row L + t: x * tanh(s) of frame t. One unit per row. */
template <int R>
int NonlinValuesBody(const KernelCall& call) {
  constexpr NonlinValuesRow row = kNonlinValuesRows[R];
  auto projection = Input<row.id, 0>(call);
  auto cache = Input<row.id, 1>(call);
  auto table = Output<row.id>(call);
  static_assert(decltype(table)::extent(2) == row.cache + row.frames && decltype(table)::extent(3) == row.width,
                "the row and the signature disagree");
  static_assert(row.s_offset + row.width <= decltype(projection)::extent(2) &&
                    row.x_offset + row.width <= decltype(projection)::extent(2),
                "s and x lie inside a projection row");
  return ParallelFor(row.cache + row.frames, [&](int32_t n) {
    if (n < row.cache) {
      for (int32_t c = 0; c < row.width; ++c) table(0, 0, n, c) = cache(0, 0, n, c);
      return 0;
    }
    const int32_t t = n - row.cache;
    for (int32_t c = 0; c < row.width; ++c) {
      table(0, 0, n, c) = projection(t, 0, row.x_offset + c) * TwoBranchTanh(projection(t, 0, row.s_offset + c));
    }
    return 0;
  });
}

/* out[t][0][c] = y[t][c] * mixture[0][t][c]. One unit per frame. */
template <int R>
int NonlinGateBody(const KernelCall& call) {
  constexpr NonlinGateRow row = kNonlinGateRows[R];
  auto mixture = Input<row.id, 0>(call);
  auto projection = Input<row.id, 1>(call);
  auto out = Output<row.id>(call);
  static_assert(row.y_offset + row.width <= decltype(projection)::extent(2), "y lies inside a projection row");
  return ParallelFor(row.frames, [&](int32_t t) {
    for (int32_t c = 0; c < row.width; ++c) out(t, 0, c) = projection(t, 0, row.y_offset + c) * mixture(0, t, c);
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::NonlinValuesBody<row>)
#include "encoder/network/nonlin_values_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::NonlinGateBody<row>)
#include "encoder/network/nonlin_gate_instances.inc"
#undef ZK_INSTANCE
