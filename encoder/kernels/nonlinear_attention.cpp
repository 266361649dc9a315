/* Entries of the nonlinear attention's own kernels: the value table (the cached rows, then
 * x * tanh(s) of each new frame) and the gate (y times the mixture).
 *
 * The vector forms' lanes are consecutive values of one row. The tanh is built from the C
 * library's expf, so its lanes take the lane expf with the library's bits; every other step is
 * one rounded operation per lane as in the scalar form. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* tanh(s) from both branches, each operation rounded once, one selected by s >= 0 (NaN takes the
 * negative branch). Both are evaluated for every value: for large |s| the discarded branch is
 * inf / inf, and it is never combined with the other. */
inline float LibraryExp(float x) { return expf(x); }

template <typename L>
inline L LibraryExp(L x) {
  return ExpLanes(x);
}

template <typename L>
inline L TwoBranchTanh(L s) {
  const L e_plus = LibraryExp(s + s);
  const L negative = (e_plus + (-1.0f)) / (e_plus + 1.0f);
  const L e_minus = LibraryExp(s * (-2.0f));
  const L positive = (1.0f - e_minus) / (e_minus + 1.0f);
  return s >= 0.0f ? positive : negative;
}

/* Columns [0, kScalarFrom<P, Width>) run in lanes of LanesFor(Width), the rest one by one. */
template <KernelPath P, int32_t Width>
constexpr int32_t kScalarFrom = P == KernelPath::kVector ? Width / LanesFor(Width) * LanesFor(Width) : 0;

/* Row n < L: the cache row, copied; row L + t: x * tanh(s) of frame t. One unit per row. */
struct NonlinValuesKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int NonlinValuesKind::Body(const KernelCall& call) {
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
    constexpr int N = LanesFor(row.width);
    constexpr int32_t scalar_from = kScalarFrom<P, row.width>;
    for (int32_t c = 0; c < scalar_from; c += N) {
      const FloatLanes<N> s = LoadLanes<N>(&projection(t, 0, row.s_offset + c));
      StoreLanes(&table(0, 0, n, c), LoadLanes<N>(&projection(t, 0, row.x_offset + c)) * TwoBranchTanh(s));
    }
    for (int32_t c = scalar_from; c < row.width; ++c) {
      table(0, 0, n, c) = projection(t, 0, row.x_offset + c) * TwoBranchTanh(projection(t, 0, row.s_offset + c));
    }
    return 0;
  });
}

/* out[t][0][c] = y[t][c] * mixture[0][t][c]. One unit per frame. */
struct NonlinGateKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int NonlinGateKind::Body(const KernelCall& call) {
  constexpr NonlinGateRow row = kNonlinGateRows[R];
  auto mixture = Input<row.id, 0>(call);
  auto projection = Input<row.id, 1>(call);
  auto out = Output<row.id>(call);
  static_assert(row.y_offset + row.width <= decltype(projection)::extent(2), "y lies inside a projection row");
  return ParallelFor(row.frames, [&](int32_t t) {
    constexpr int N = LanesFor(row.width);
    constexpr int32_t scalar_from = kScalarFrom<P, row.width>;
    for (int32_t c = 0; c < scalar_from; c += N) {
      StoreLanes(&out(t, 0, c), LoadLanes<N>(&projection(t, 0, row.y_offset + c)) * LoadLanes<N>(&mixture(0, t, c)));
    }
    for (int32_t c = scalar_from; c < row.width; ++c) out(t, 0, c) = projection(t, 0, row.y_offset + c) * mixture(0, t, c);
    return 0;
  });
}

}  // namespace

int RunNonlinValuesBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<NonlinValuesKind, kNonlinValuesRowCount>(member, path, call);
}

int RunNonlinGateBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<NonlinGateKind, kNonlinGateRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::NonlinValuesKind, row>))
#include "encoder/network/nonlin_values_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::NonlinGateKind, row>))
#include "encoder/network/nonlin_gate_instances.inc"
#undef ZK_INSTANCE
