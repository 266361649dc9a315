#pragma once
// Validation of an axis permutation, shared by the transposing operators; each prints its own
// words.
#include <cstdint>

enum class PermFault { kNone, kOutOfRange, kDuplicate };

struct PermCheck {
  PermFault fault;
  int position;  // entry that failed
  int value;     // its value
};

// Entry p is tested for range [0, n) and then against the earlier entries before entry p + 1.
PermCheck check_permutation(const std::int32_t* perm, int n);
