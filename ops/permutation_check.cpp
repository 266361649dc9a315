/*
 * Finds the first unusable entry of an axis permutation by comparing each one with the range and
 * its predecessors.
 */
#include "ops/permutation_check.h"

PermCheck check_permutation(const std::int32_t* perm, int n) {
  for (int p = 0; p < n; ++p) {
    if (perm[p] < 0 || perm[p] >= n) {
      return {PermFault::kOutOfRange, p, perm[p]};
    }
    for (int q = 0; q < p; ++q) {
      if (perm[q] == perm[p]) {
        return {PermFault::kDuplicate, p, perm[p]};
      }
    }
  }
  // n distinct entries within [0, n) must name each axis exactly once.
  return {PermFault::kNone, 0, 0};
}
