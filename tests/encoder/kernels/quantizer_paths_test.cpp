// The activation quantizer's vector form against its scalar form, bit for bit, for every member's
// shape: halfway cases of the rounding, values past both ends of the code range, signed zeros,
// subnormals, infinities and NaN, under scales and minimums that put the zero point anywhere.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "encoder/kernels/activation_quantizer.h"
#include "encoder/network/kernel_rows.h"
#include "runtime/runtime_test_hooks.h"

namespace {

using zelkor::KernelPath;

// Steps of half a scale (every rounding tie), with one value in 16 drawn from the edge cases.
float Activation(std::mt19937& gen, float scale) {
  static const float kEdges[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-40f, -1e-40f, 1e30f, -1e30f,
                                 0.49999997f, -0.49999997f, 0x1p23f + 1.0f};
  if (gen() % 16 == 0) return kEdges[gen() % (sizeof kEdges / sizeof kEdges[0])];
  const int half_steps = static_cast<int>(gen() % 1201) - 600;  // past both ends of 0 .. 255
  return static_cast<float>(half_steps) * 0.5f * scale;
}

TEST(QuantizerPaths, VectorFormEqualsScalarFormOnEveryMemberShape) {
  RuntimeTestSetThreadCount(1);
  struct Range {
    float scale, minimum;
  };
  const Range ranges[] = {{0.05f, -3.0f}, {1.0f, 0.0f}, {0.3f, -76.5f}, {2e-3f, -0.1f}, {0.7f, 5.0f}};
  for (int r = 0; r < zelkor::kQuantizerRowCount; ++r) {
    const zelkor::QuantizerRow& row = zelkor::kQuantizerRows[r];
    const int64_t count = static_cast<int64_t>(row.rows) * row.width;
    for (const Range& range : ranges) {
      std::mt19937 gen(static_cast<uint32_t>(r * 31 + count));
      std::vector<float> x(count);
      for (float& v : x) v = Activation(gen, range.scale);
      std::vector<int16_t> scalar(count, 0x7777), vector(count, 0x1111);
      ASSERT_EQ(zelkor::QuantizeActivation(scalar.data(), x.data(), row.rows, row.width, range.scale, range.minimum,
                                           KernelPath::kScalar), 0);
      ASSERT_EQ(zelkor::QuantizeActivation(vector.data(), x.data(), row.rows, row.width, range.scale, range.minimum,
                                           KernelPath::kVector), 0);
      for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(vector[i], scalar[i]) << "member " << r << " (" << row.rows << " x " << row.width << "), scale "
                                        << range.scale << ", element " << i << " = " << x[i];
      }
    }
  }
}

}  // namespace
