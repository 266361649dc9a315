// A failed expectation inside a fuzz target: print what failed and abort, so libFuzzer keeps the
// input as a finding.
#ifndef ORVEL_ZELKOR_TOOLS_FUZZ_FUZZ_CHECK_H
#define ORVEL_ZELKOR_TOOLS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

#endif
