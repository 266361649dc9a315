/*
 * Permutes an array of indices instead of the values, which stay untouched, and stops once enough
 * places are settled.
 */
#include "search/top_k_indices.h"

#include <cstdlib>

#include "search/search_alloc.h"

int32_t TopKIndices(const float* values, int32_t n, int32_t k, int32_t* out) {
  if (values == nullptr || out == nullptr || n <= 0 || k <= 0) return 0;
  int32_t* order = static_cast<int32_t*>(SearchMalloc(sizeof(int32_t) * static_cast<size_t>(n)));
  if (order == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  int32_t picks = k < n ? k : n;
  // For values 1, 3, 2 and k = 2, order goes 0,1,2 to 1,0,2 to 1,2,0, and out receives 1, 2.
  for (int32_t p = 0; p < picks; ++p) {
    int32_t best = p;
    for (int32_t q = p + 1; q < n; ++q) {
      if (values[order[q]] > values[order[best]]) best = q;
    }
    if (best != p) {
      int32_t swap = order[p];
      order[p] = order[best];
      order[best] = swap;
    }
  }
  for (int32_t p = 0; p < picks; ++p) out[p] = order[p];
  std::free(order);
  return picks;
}
