#include "search/top_k_indices.h"

#include <cstdlib>

#include "encoder/kernels/float_lanes.h"
#include "search/search_alloc.h"

namespace {

constexpr int kLanes = zelkor::kWidestFloatLanes;
using Lanes = zelkor::FloatLanes<kLanes>;

// Pass p of the selection sort over order[p..n): the first position holding the largest value
// by the scan's strict comparison.
int32_t ScanPick(const float* values, const int32_t* order, int32_t p, int32_t n) {
  int32_t best = p;
  for (int32_t q = p + 1; q < n; ++q) {
    if (values[order[q]] > values[order[best]]) best = q;
  }
  return best;
}

// The same pick over ordered[q] = values[order[q]] without NaN: the largest value M in lanes (a
// zero of either sign compares equal to both), then the first position equal to M.
int32_t LanePick(const float* ordered, int32_t p, int32_t n) {
  Lanes top = zelkor::SplatLanes<kLanes>(ordered[p]);
  int32_t q = p;
  for (; q + kLanes <= n; q += kLanes) {
    const Lanes v = zelkor::LoadLanes<kLanes>(ordered + q);
    top = v > top ? v : top;
  }
  float m = ordered[p];
  for (int k = 0; k < kLanes; ++k) m = top[k] > m ? top[k] : m;
  for (; q < n; ++q) m = ordered[q] > m ? ordered[q] : m;
  for (q = p; ordered[q] != m; ++q) {
  }
  return q;
}

bool AnyNaN(const float* values, int32_t n) {
  int32_t i = 0;
  bool nan = false;
  for (; i + kLanes <= n; i += kLanes) {
    const Lanes v = zelkor::LoadLanes<kLanes>(values + i);
    const auto unordered = v != v;
    for (int k = 0; k < kLanes; ++k) nan = nan || unordered[k] != 0;
  }
  for (; i < n; ++i) nan = nan || values[i] != values[i];
  return nan;
}

int32_t Select(const float* values, int32_t n, int32_t k, int32_t* out, bool lanes) {
  if (values == nullptr || out == nullptr || n <= 0 || k <= 0) return 0;
  // The order, then (for the lanes) the values in that order.
  void* block = SearchMalloc((sizeof(int32_t) + (lanes ? sizeof(float) : 0)) * static_cast<size_t>(n));
  if (block == nullptr) return 0;
  int32_t* order = static_cast<int32_t*>(block);
  float* ordered = lanes ? reinterpret_cast<float*>(order + n) : nullptr;
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  if (ordered != nullptr) {
    for (int32_t i = 0; i < n; ++i) ordered[i] = values[i];
  }
  const int32_t picks = k < n ? k : n;
  for (int32_t p = 0; p < picks; ++p) {
    const int32_t best = ordered != nullptr ? LanePick(ordered, p, n) : ScanPick(values, order, p, n);
    if (best != p) {
      const int32_t swap = order[p];
      order[p] = order[best];
      order[best] = swap;
      if (ordered != nullptr) {
        const float moved = ordered[p];
        ordered[p] = ordered[best];
        ordered[best] = moved;
      }
    }
  }
  for (int32_t p = 0; p < picks; ++p) out[p] = order[p];
  std::free(block);
  return picks;
}

}  // namespace

int32_t TopKIndices(const float* values, int32_t n, int32_t k, int32_t* out) {
  return Select(values, n, k, out, values != nullptr && n > 0 && !AnyNaN(values, n));
}

int32_t TopKIndicesReference(const float* values, int32_t n, int32_t k, int32_t* out) {
  return Select(values, n, k, out, false);
}
