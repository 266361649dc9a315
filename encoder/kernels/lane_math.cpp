#include "encoder/kernels/lane_math.h"

namespace zelkor {
namespace {

bool LibraryEvaluatesAsTheLanes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
#if defined(__aarch64__)
  return true;
#elif defined(__x86_64__)
  // The library's own choice of its fused variant.
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

extern const bool kLaneMathMatchesLibrary = LibraryEvaluatesAsTheLanes();

}  // namespace zelkor
