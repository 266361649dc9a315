/*
 * Folds an activation to its maximum or minimum and turns the pair into a scale. Both reductions
 * share one fold, with the comparison as a template parameter and the path choosing serial or lane
 * form. The serial form defines the result, so the lane form falls back to it.
 */
#include "encoder/kernels/range_reduction.h"

#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"

namespace zelkor {
namespace {

struct Greater {
  template <typename T>
  static auto Keeps(T acc, T x) { return acc > x; }
};
struct Less {
  template <typename T>
  static auto Keeps(T acc, T x) { return acc < x; }
};

// An empty input returns start; the maximum of 7, NaN, 5 is 5, since the NaN discards the 7.
template <typename Order>
float SerialFold(const float* x, int64_t count, float start) {
  float acc = start;
  for (int64_t i = 0; i < count; ++i) acc = Order::Keeps(acc, x[i]) ? acc : x[i];
  return acc;
}

template <typename Order>
float LaneFold(const float* x, int64_t count, float start) {
  constexpr int N = kWidestFloatLanes;
  using L = FloatLanes<N>;
  const int64_t vector_end = count / N * N;
  L acc = SplatLanes<N>(start);
  Int32Lanes<N> nan = {};
  for (int64_t i = 0; i < vector_end; i += N) {
    const L v = LoadLanes<N>(x + i);
    acc = Order::Keeps(acc, v) ? acc : v;
    // Recorded separately because the next element overwrites a NaN in acc.
    nan |= v != v;
  }
  float r = start;
  for (int k = 0; k < N; ++k) r = Order::Keeps(r, acc[k]) ? r : acc[k];
  bool any_nan = AnyLane<N>(nan);
  for (int64_t i = vector_end; i < count; ++i) {
    any_nan = any_nan || x[i] != x[i];
    r = Order::Keeps(r, x[i]) ? r : x[i];
  }
  // The comparison matches both zeros, whose sign depends on element order.
  return any_nan || r == 0.0f ? SerialFold<Order>(x, count, start) : r;
}

template <typename Order>
float Fold(const float* x, int64_t count, float start, KernelPath path) {
  return path == KernelPath::kVector ? LaneFold<Order>(x, count, start) : SerialFold<Order>(x, count, start);
}

}  // namespace

float RangeMaximum(const float* x, int64_t count, KernelPath path) {
  return Fold<Greater>(x, count, kRangeMaximumStart, path);
}

float RangeMinimum(const float* x, int64_t count, KernelPath path) {
  return Fold<Less>(x, count, kRangeMinimumStart, path);
}

// Widens the range to include zero: maximum 3 and minimum 1 give 3 - 0, not 2.
float ActivationScale(float maximum, float minimum) {
  const float hi = maximum < 0.0f ? 0.0f : maximum;
  const float lo = minimum > 0.0f ? 0.0f : minimum;
  const float range = hi - lo;
  return range * kScaleFactor;
}

}  // namespace zelkor
