// An allocator for this test program that fails chosen allocations: it stands in for malloc and
// its relatives (operator new calls malloc), so every allocation the library makes passes here.
#ifndef ORVEL_ZELKOR_TESTS_FAILING_ALLOCATOR_H
#define ORVEL_ZELKOR_TESTS_FAILING_ALLOCATOR_H

#include <cstdint>

enum class FailureMode {
  kNone,       // count only
  kNth,        // only the n-th allocation from arming on fails
  kNthOnward,  // the n-th and every later one fail
};

// From now on, allocations are counted (from 1) and fail as mode says.
void ArmAllocator(FailureMode mode, int64_t n);
// Back to plain allocation; returns how many allocations were counted since arming.
int64_t DisarmAllocator();
// While set, free releases nothing, so freed memory stays readable (leaked on purpose).
void KeepFreedMemory(bool keep);

#endif
