// Transpose and Transpose_Relu: one axis permutation, two maps of the values and two sets of words.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "ops/transpose.h"
#include "ops/transpose_relu.h"
#include "printed_call.h"

namespace {

using PermuteFn = decltype(&Transpose);

// One permuting function together with what the shared tests expect from it. NULL reports use
// name, other refusals start with prefix, and for Transpose_Relu the two differ.
struct Variant {
  const char* name;
  PermuteFn fn;
  // Number of the first NULL check; the others follow in argument order, so a NULL perm gives 1905
  // + 2 = 1907 for Transpose.
  int first_check;
  const char* prefix;
  const char* duplicate;
  // Expected change to each copied value. NaN fails v > 0 and so becomes 0 in the rectifying
  // variant.
  float (*map)(float);
};
const Variant kVariants[] = {
    {"Transpose", &Transpose, 1905, "Transpose", "perm has duplicate dim",
     [](float v) { return v; }},
    {"Transpose_Relu", &Transpose_Relu, 4570, "TransposeReluFusion", "perm duplicate",
     [](float v) { return v > 0.0f ? v : 0.0f; }},
};

// The input rows {1, -2, 3} and {-4, 5, -6} become columns, so the output reads 1, -4, then -2, 5,
// then 3, -6.
TEST(PermutedCopy, SwapsTheAxesOfAMatrix) {
  const float in[6] = {1, -2, 3, -4, 5, -6};
  const TensorShape shape{{2, 3, 0, 0}, 2};
  const std::int32_t perm[2] = {1, 0};
  std::vector<float> out(6, sentinel());
  ASSERT_EQ(Transpose(in, &shape, perm, out.data()), kOpOk);
  EXPECT_EQ(out, (std::vector<float>{1, -4, -2, 5, 3, -6}));
  ASSERT_EQ(Transpose_Relu(in, &shape, perm, out.data()), kOpOk);
  EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 5, 3, 0}));
}

TEST(PermutedCopy, TransposeKeepsEveryValueTheRectifierLeavesPositiveZero) {
  const float in[5] = {NAN, -0.0f, -1.0f, 2.0f, -INFINITY};
  const TensorShape shape{{5, 0, 0, 0}, 1};
  const std::int32_t perm[1] = {0};
  float kept[5], rectified[5];
  ASSERT_EQ(Transpose(in, &shape, perm, kept), kOpOk);
  ASSERT_EQ(Transpose_Relu(in, &shape, perm, rectified), kOpOk);
  for (int i = 0; i < 5; ++i) {
    // A comparison with == would not do: NaN differs from itself, and -0 equals 0.
    EXPECT_TRUE(same_bits(kept[i], in[i])) << i;
    EXPECT_TRUE(same_bits(rectified[i], i == 3 ? 2.0f : 0.0f)) << i;
  }
}

TEST(PermutedCopy, EveryPermutationOfAFourDimensionalTensor) {
  const std::int64_t d[4] = {2, 3, 4, 5};
  const TensorShape shape{{d[0], d[1], d[2], d[3]}, 4};
  std::vector<float> in(120);
  // Values cycle from -2 to 4, so the rectifier meets negatives, zero and positives.
  for (int i = 0; i < 120; ++i) in[i] = static_cast<float>(i % 7 - 2);
  for (const Variant& v : kVariants) {
    // next_permutation reaches all 24 orders only when it starts from the sorted one.
    std::array<std::int32_t, 4> perm = {0, 1, 2, 3};
    do {
      std::vector<float> out(120, sentinel());
      ASSERT_EQ(v.fn(in.data(), &shape, perm.data(), out.data()), kOpOk);
      std::int64_t pos = 0;
      std::int64_t o[4];
      // Output axis p has extent d[perm[p]], and the nested loops walk the output in row-major
      // order, which lets pos simply count up.
      for (o[0] = 0; o[0] < d[perm[0]]; ++o[0])
        for (o[1] = 0; o[1] < d[perm[1]]; ++o[1])
          for (o[2] = 0; o[2] < d[perm[2]]; ++o[2])
            for (o[3] = 0; o[3] < d[perm[3]]; ++o[3]) {
              std::int64_t idx[4];
              // Turns an output index back into an input index: with perm {1, 0, 2, 3} and o = {2,
              // 1, 3, 4}, idx becomes {1, 2, 3, 4}. That is flat position 119, where in holds 119
              // % 7 - 2 = -2.
              for (int p = 0; p < 4; ++p) idx[perm[p]] = o[p];
              const float x = in[((idx[0] * d[1] + idx[1]) * d[2] + idx[2]) * d[3] + idx[3]];
              ASSERT_EQ(out[pos++], v.map(x)) << v.name;
            }
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

struct FailureCase {
  const char* label;
  TensorShape shape;
  std::array<std::int32_t, 4> perm;
  bool in_place;
  const char* words;  // after "<prefix> error: "; empty for a call that succeeds writing nothing
};

// The two negative extents multiply to a positive 6, so a test on the product alone would let them
// through. 2^40 times 2^40 is 2^80, past 64 bits, and must be refused before any copying.
const FailureCase kFailures[] = {
    {"in place", {{2, 3, 0, 0}, 2}, {1, 0}, true, "input and output are the same address.\n"},
    {"five dimensions", {{2, 3, 1, 1}, 5}, {0, 1, 2, 3}, false, "invalid dim num (1~4)\n"},
    {"no dimensions", {{2, 3, 1, 1}, 0}, {0, 1, 2, 3}, false, "invalid dim num (1~4)\n"},
    {"entry out of range", {{2, 3, 0, 0}, 2}, {0, 2}, false, "invalid perm[1]=2\n"},
    {"negative entry", {{2, 3, 4, 0}, 3}, {-1, 0, 1}, false, "invalid perm[0]=-1\n"},
    {"duplicate", {{2, 3, 4, 0}, 3}, {0, 0, 1}, false, nullptr},
    {"too large", {{1ll << 40, 1ll << 40, 0, 0}, 2}, {1, 0}, false, "element count overflow\n"},
    {"empty", {{2, 0, 4, 0}, 3}, {0, 1, 2}, false, ""},
    {"two negative extents", {{-2, -3, 0, 0}, 2}, {1, 0}, false, ""},
};

TEST(PermutedCopy, RefusedCallsWriteNothing) {
  // 24 elements are enough for the largest of the small shapes, 2 x 3 x 4.
  const std::vector<float> in(24, 1.0f);
  for (const Variant& v : kVariants) {
    for (const FailureCase& c : kFailures) {
      SCOPED_TRACE(std::string(v.name) + " " + c.label);
      std::vector<float> buffer(24, sentinel());
      // Null words mark the duplicate case, whose text differs between the variants; the test for
      // null has to come before a string is made from it.
      const std::string words = c.words != nullptr ? c.words : std::string(v.duplicate) + "\n";
      const Printed expected =
          words.empty() ? Printed{kOpOk, "", ""}
                        : Printed{kOpShapeError, "", std::string(v.prefix) + " error: " + words};
      EXPECT_EQ(run_printed([&] {
                  return v.fn(c.in_place ? buffer.data() : in.data(), &c.shape, c.perm.data(),
                              buffer.data());
                }),
                expected);
      EXPECT_TRUE(untouched(buffer));
    }
  }
}

TEST(PermutedCopy, NullArgumentsNameTheirCheckNumbers) {
  const float in = 1.0f;
  const TensorShape shape{{1, 0, 0, 0}, 1};
  const std::int32_t perm[1] = {0};
  float out = sentinel();
  for (const Variant& v : kVariants) {
    for (int missing = 0; missing < 4; ++missing) {
      const Printed p = run_printed([&] {
        return v.fn(missing == 0 ? nullptr : &in, missing == 1 ? nullptr : &shape,
                    missing == 2 ? nullptr : perm, missing == 3 ? nullptr : &out);
      });
      EXPECT_EQ(
          p, (Printed{kOpInvalidArgument, invalid_ptr_line(v.name, v.first_check + missing), ""}));
    }
  }
  // One check after the loops covers all eight calls, since they share this output.
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
