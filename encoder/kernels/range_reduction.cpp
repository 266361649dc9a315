/*
 * Folds an activation to its extremes and turns them into a scale; an empty input yields the
 * fold's starting value, and a range of 2 to 5 is widened to 0 to 5.
 */
#include "encoder/kernels/range_reduction.h"

namespace zelkor {

float RangeMaximum(const float* x, int64_t count) {
  float acc = kRangeMaximumStart;
  for (int64_t i = 0; i < count; ++i) acc = acc > x[i] ? acc : x[i];
  return acc;
}

float RangeMinimum(const float* x, int64_t count) {
  float acc = kRangeMinimumStart;
  for (int64_t i = 0; i < count; ++i) acc = acc < x[i] ? acc : x[i];
  return acc;
}

float ActivationScale(float maximum, float minimum) {
  const float hi = maximum < 0.0f ? 0.0f : maximum;
  const float lo = minimum > 0.0f ? 0.0f : minimum;
  const float range = hi - lo;
  return range * kScaleFactor;
}

}  // namespace zelkor
