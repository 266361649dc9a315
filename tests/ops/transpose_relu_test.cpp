/*
 * Tests an operator that permutes the axes of a tensor and replaces each value not above zero with
 * positive zero. perm[i] names the input axis that becomes output axis i. Results are checked
 * against a small worked example and against a direct index calculation in four dimensions. The
 * remaining tests cover calls that must write nothing, either because they are refused or because
 * the shape holds no elements.
 */
#include "ops/transpose_relu.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "captured_output.h"
#include "ops/op_status.h"

namespace {

TEST(TransposeRelu, SwapsAxesAndRectifies) {
  const float in[6] = {1, -2, 3, -4, 5, -6};
  const TensorShape shape{{2, 3, 0, 0}, 2};
  const std::int32_t perm[2] = {1, 0};
  std::vector<float> out(6, sentinel());
  ASSERT_EQ(Transpose_Relu(in, &shape, perm, out.data()), kOpOk);
  // The rows {1, -2, 3} and {-4, 5, -6} transpose to 1, -4, -2, 5, 3, -6, and the negatives then
  // become 0.
  EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 5, 3, 0}));
}

TEST(TransposeRelu, NaNAndNegativeZeroBecomePositiveZero) {
  const float in[4] = {NAN, -0.0f, -1.0f, 2.0f};
  const TensorShape shape{{4, 0, 0, 0}, 1};
  const std::int32_t perm[1] = {0};
  float out[4];
  ASSERT_EQ(Transpose_Relu(in, &shape, perm, out), kOpOk);
  // A plain comparison would accept -0.0f as 0.0f, so the bits are compared. NaN becomes zero
  // because v > 0 is false for it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(out[i], 0.0f)) << i;
  EXPECT_EQ(out[3], 2.0f);
}

TEST(TransposeRelu, FourDimensionalPermutation) {
  // The extents all differ, so mixing up two axes changes the strides and shows in the values.
  const std::int64_t d[4] = {2, 3, 4, 5};
  const TensorShape shape{{d[0], d[1], d[2], d[3]}, 4};
  const std::int32_t perm[4] = {2, 0, 3, 1};
  std::vector<float> in(120);
  // Values run from -2 to 4, which mixes negatives, zero and positives through the whole tensor.
  for (int i = 0; i < 120; ++i) in[i] = static_cast<float>(i % 7 - 2);
  std::vector<float> out(120, sentinel());
  ASSERT_EQ(Transpose_Relu(in.data(), &shape, perm, out.data()), kOpOk);
  // The loops below walk the output in row-major order with the last axis fastest, so a running
  // position replaces an index formula.
  std::int64_t pos = 0;
  std::int64_t o[4];
  for (o[0] = 0; o[0] < d[perm[0]]; ++o[0])
    for (o[1] = 0; o[1] < d[perm[1]]; ++o[1])
      for (o[2] = 0; o[2] < d[perm[2]]; ++o[2])
        for (o[3] = 0; o[3] < d[perm[3]]; ++o[3]) {
          std::int64_t idx[4];
          // Maps an output position back to the input: with perm {2, 0, 3, 1}, output position {1,
          // 0, 0, 0} is input index {0, 0, 1, 0}, which is flat element 5.
          for (int p = 0; p < 4; ++p) idx[perm[p]] = o[p];
          const float v = in[((idx[0] * d[1] + idx[1]) * d[2] + idx[2]) * d[3] + idx[3]];
          EXPECT_EQ(out[pos++], v > 0 ? v : 0.0f);
        }
}

// Entries of perm that a row omits are zero and lie beyond the rank of its shape. With in_place
// set, one buffer serves as input and output.
struct FailureCase {
  const char* label;
  TensorShape shape;
  std::array<std::int32_t, 4> perm;
  bool in_place;
  std::int64_t status;
  const char* err;
};

// The last two rows succeed with kOpOk yet must write nothing. Extents -2 and -3 multiply to a
// positive 6, so looking only at the sign of the product would miss them. The 2^40 by 2^40 shape
// has 2^80 elements, more than 64 bits can count.
const FailureCase kFailures[] = {
    {"in place", {{2, 3, 0, 0}, 2}, {1, 0}, true, kOpShapeError,
     "TransposeReluFusion error: input and output are the same address.\n"},
    {"five dimensions", {{2, 3, 1, 1}, 5}, {0, 1, 2, 3}, false, kOpShapeError,
     "TransposeReluFusion error: invalid dim num (1~4)\n"},
    {"no dimensions", {{2, 3, 1, 1}, 0}, {0, 1, 2, 3}, false, kOpShapeError,
     "TransposeReluFusion error: invalid dim num (1~4)\n"},
    {"entry out of range", {{2, 3, 4, 0}, 3}, {0, 3, 1}, false, kOpShapeError,
     "TransposeReluFusion error: invalid perm[1]=3\n"},
    {"duplicate", {{2, 3, 4, 0}, 3}, {0, 0, 1}, false, kOpShapeError,
     "TransposeReluFusion error: perm duplicate\n"},
    {"too large", {{1ll << 40, 1ll << 40, 0, 0}, 2}, {1, 0}, false, kOpShapeError,
     "TransposeReluFusion error: element count overflow\n"},
    {"empty", {{2, 0, 4, 0}, 3}, {0, 1, 2}, false, kOpOk, ""},
    {"two negative extents", {{-2, -3, 0, 0}, 2}, {1, 0}, false, kOpOk, ""},
};

TEST(TransposeRelu, RefusedCallsWriteNothing) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.label);
    // 24 is the element count of the largest shape with a valid permutation size here, 2 * 3 * 4.
    std::vector<float> buffer(24, sentinel());
    const std::vector<float> in(24, 1.0f);
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
      status = Transpose_Relu(c.in_place ? buffer.data() : in.data(), &c.shape, c.perm.data(),
                              buffer.data());
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
    for (float v : buffer) EXPECT_TRUE(same_bits(v, sentinel()));
  }
}

TEST(TransposeRelu, NullArgumentsNameTheirCheckNumbers) {
  const float in = 1.0f;
  const TensorShape shape{{1, 0, 0, 0}, 1};
  const std::int32_t perm[1] = {0};
  float out = sentinel();
  // Null pointers are reported on stdout with numbers 4570 to 4573 in parameter order, and with a
  // different status from the shape errors, which go to stderr.
  for (int missing = 0; missing < 4; ++missing) {
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
      status = Transpose_Relu(missing == 0 ? nullptr : &in, missing == 1 ? nullptr : &shape,
                              missing == 2 ? nullptr : perm, missing == 3 ? nullptr : &out);
    });
    EXPECT_EQ(status, kOpInvalidArgument);
    EXPECT_EQ(printed.out, invalid_ptr_line("Transpose_Relu", 4570 + missing));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
