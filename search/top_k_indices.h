// Indices of the largest scores, by partial selection sort.
#ifndef ORVEL_ZELKOR_SEARCH_TOP_K_INDICES_H
#define ORVEL_ZELKOR_SEARCH_TOP_K_INDICES_H

#include <cstdint>

// Writes the indices of the min(k, n) largest values, largest first, into out and returns their number;
// 0 for missing arrays, n <= 0, k <= 0 or no scratch memory. Among equal values the selection-sort
// order decides (a later swap can move an entry behind an equal one).
int32_t TopKIndices(const float* values, int32_t n, int32_t k, int32_t* out);

// The selection sort itself, one comparison at a time: the reference TopKIndices must match
// index for index. TopKIndices finds each pass's pick in lanes over the values in their current
// order, the first of the largest, which is the pick of the scan wherever no NaN takes part.
int32_t TopKIndicesReference(const float* values, int32_t n, int32_t k, int32_t* out);

#endif
