// What the tests of the kernels' two forms share: inputs of every magnitude, the comparison of
// two outputs bit for bit, and a kernel's arguments as its body sees them.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_PATH_COMPARE_H
#define ZELKOR_TESTS_ENCODER_KERNELS_PATH_COMPARE_H

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "encoder/frame/kernel_arg_check.h"
#include "kernel_call.h"

namespace path_test {

enum class Draw { kUnit, kWide, kEveryMagnitude };

// A value of any exponent from 2^-40 to 2^40 with a random sign; one in 64 is special.
inline float AnyMagnitude(std::mt19937& gen) {
  static const float kSpecial[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-40f, -3e-42f, 0x1p-126f};
  if (gen() % 64 == 0) return kSpecial[gen() % (sizeof kSpecial / sizeof kSpecial[0])];
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  const int exponent = static_cast<int>(gen() % 81) - 40;
  return ldexpf(gen() % 2 == 0 ? mantissa(gen) : -mantissa(gen), exponent);
}

inline void Fill(float* data, int64_t count, Draw draw, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int64_t k = 0; k < count; ++k) {
    switch (draw) {
      case Draw::kUnit:
        data[k] = unit(gen);
        break;
      case Draw::kWide:  // far into both regimes of the activation
        data[k] = 8.0f * unit(gen);
        break;
      case Draw::kEveryMagnitude:
        data[k] = AnyMagnitude(gen);
        break;
    }
  }
}

// Equal bits, except that any NaN matches any NaN: which payload survives when two NaNs meet in
// one fused multiply-add depends on the operand order the compiler picks, not on the path.
inline testing::AssertionResult SameValues(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return testing::AssertionFailure() << got.size() << " values, expected " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (isnan(got[i]) && isnan(want[i])) continue;
    if (memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      return testing::AssertionFailure() << "element " << i << ": " << got[i] << ", expected " << want[i];
    }
  }
  return testing::AssertionSuccess();
}

// The kernel's arguments as its body sees them after the argument check.
inline zelkor::KernelCall BodyCall(quantized_test::KernelCall& call) {
  zelkor::KernelCall body{&call.signature(), {}, 0};
  for (int i = 0; i < call.num_args; ++i) body.data[i] = call.tensor[i].data;
  return body;
}

}  // namespace path_test

#endif
