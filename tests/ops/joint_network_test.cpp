/*
 * Tests joiner, which adds an encoder row and a decoder row, takes the hyperbolic tangent of each
 * sum and projects the result through a weight and a bias to one logit per token. Most tests go
 * through run, which fixes the row width, the token count and unit scales. Expected logits are
 * recomputed from the same random weights and compared bit for bit. The tests of the tangent
 * itself use hidden_value, which shrinks the projection to a single element so that the logit is
 * the tangent.
 */
#include "ops/joint_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "captured_output.h"
#include "ops/ops_status.h"

namespace {

// The refusal messages further down spell out 160 and 197, so changing either constant means
// changing those strings as well.
constexpr int kCols = 160;
constexpr int kTokens = 197;

// The weight holds one row of kCols values per token, and the bias one value per token.
struct Weights {
  std::vector<float> weight, bias;
};

// A fixed seed makes a run repeatable, but the standard leaves the algorithm of
// uniform_real_distribution to the library, so the values can differ between platforms.
// Expectations must therefore be computed from the returned weights, not stored as numbers.
Weights random_weights(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  Weights w{std::vector<float>(kTokens * kCols), std::vector<float>(kTokens)};
  for (float& v : w.weight) v = u(rng);
  for (float& v : w.bias) v = u(rng);
  return w;
}

std::int64_t run(const float* enc, const float* dec, int rows, float* logits, const Weights& w,
                 int out_cols = kTokens) {
  // The weight is described as 197 x 160 but used transposed, as 160 x 197, so that the 160 hidden
  // columns meet its rows.
  return joiner(enc, rows, kCols, dec, rows, kCols, logits, rows, out_cols, w.weight.data(),
                kTokens, kCols, w.bias.data(), kTokens, 1.0f, 1.0f, 1);
}

TEST(JointNetwork, MatchesTheClosedForm) {
  constexpr int kRows = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> enc(kRows * kCols), dec(kRows * kCols);
  for (float& v : enc) v = u(rng);
  for (float& v : dec) v = u(rng);
  const Weights w = random_weights(4);
  std::vector<float> logits(kRows * kTokens, sentinel());
  ASSERT_EQ(run(enc.data(), dec.data(), kRows, logits.data(), w), kOpOk);
  for (int n = 0; n < kRows; ++n) {
    for (int t = 0; t < kTokens; ++t) {
      // Terms are added with k ascending. Float addition is not associative, so another order
      // could change the last bits and fail the comparison.
      float s = 0.0f;
      for (int k = 0; k < kCols; ++k) {
        // The sum is rounded to float before it is widened; only the tangent is taken in double,
        // then rounded back.
        const float sum = enc[n * kCols + k] + dec[n * kCols + k];
        const float h = static_cast<float>(std::tanh(static_cast<double>(sum)));
        s += h * w.weight[t * kCols + k];
      }
      // With both scales at 1 the products are exact, so the fused step amounts to bias plus sum,
      // rounded once.
      EXPECT_TRUE(same_bits(logits[n * kTokens + t], std::fmaf(1.0f, w.bias[t], 1.0f * s)))
          << n << " " << t;
    }
  }
}

TEST(JointNetwork, ZeroSumGivesTheBias) {
  std::vector<float> enc(2 * kCols), dec(2 * kCols);
  for (int i = 0; i < 2 * kCols; ++i) {
    enc[i] = static_cast<float>(i) * 0.37f - 20.0f;
    // Negation is exact, so each sum is exactly 0 although the inputs run from -20 to about 98.
    // The tangent of 0 is 0, which leaves the bias alone.
    dec[i] = -enc[i];
  }
  const Weights w = random_weights(5);
  std::vector<float> logits(2 * kTokens, sentinel());
  ASSERT_EQ(run(enc.data(), dec.data(), 2, logits.data(), w), kOpOk);
  for (int n = 0; n < 2; ++n)
    for (int t = 0; t < kTokens; ++t) EXPECT_TRUE(same_bits(logits[n * kTokens + t], w.bias[t]));
}

// One hidden value seen through a weight of 1 and a bias of 0.
float hidden_value(float sum) {
  const float enc = sum;
  const float dec = 0.0f;
  const float weight = 1.0f;
  const float bias = 0.0f;
  float logit = sentinel();
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns float.
  EXPECT_EQ(joiner(&enc, 1, 1, &dec, 1, 1, &logit, 1, 1, &weight, 1, 1, &bias, 1, 1.0f, 1.0f, 1),
            kOpOk);
  return logit;
}

TEST(JointNetwork, LargeSumsSaturateExactly) {
  // tanh(10) is about 1 - 4e-9, closer to 1 than half the float spacing below 1 (about 3e-8), so
  // it rounds to exactly 1. The value 1e30 shows that a huge sum does not turn into NaN.
  for (float x : {10.0f, 25.0f, 1e30f}) {
    EXPECT_EQ(hidden_value(x), 1.0f) << x;
    EXPECT_EQ(hidden_value(-x), -1.0f) << x;
  }
}

TEST(JointNetwork, TangentIsTakenInDoublePrecision) {
  // Find a sum where the double tangent, rounded, differs from the single-precision tangent.
  float found = NAN;
  // Each step grows x by about one part in ten thousand, and nextafter makes it strictly larger,
  // so the loop ends. It stops at the first hit, when found is no longer NaN.
  for (float x = 0.001f; x < 4.0f && std::isnan(found); x = std::nextafter(x * 1.0001f, 5.0f)) {
    if (static_cast<float>(std::tanh(static_cast<double>(x))) != std::tanh(x)) found = x;
  }
  // Without such a sum the two precisions could not be told apart, so the test fails instead of
  // passing without proof.
  ASSERT_FALSE(std::isnan(found)) << "tanhf agreed everywhere on the search range";
  const float h = hidden_value(found);
  EXPECT_EQ(h, static_cast<float>(std::tanh(static_cast<double>(found))));
  EXPECT_NE(h, std::tanh(found));
}

TEST(JointNetwork, NoRowsWritesNothing) {
  const Weights w = random_weights(6);
  // Single floats are enough because with 0 rows no row of 160 values may be read or written.
  const float enc = 1.0f, dec = 1.0f;
  float logits = sentinel();
  EXPECT_EQ(run(&enc, &dec, 0, &logits, w), kOpOk);
  EXPECT_TRUE(same_bits(logits, sentinel()));
}

TEST(JointNetwork, RefusedCallsLeaveTheLogitsUntouched) {
  struct Case {
    const char* label;
    int missing;           // argument left NULL: 0 encoder ... 4 bias; -1 none
    int decoder_rows, decoder_cols, out_cols;
    std::string out;
  };
  // The encoder stays at [2, 160] while one thing is spoilt per row. Null pointers are numbered
  // 1140 to 1144 in argument order. A wrong logit width is reported in the words of the matrix
  // product, where 196 does not match the 197 tokens.
  const Case cases[] = {
      {"encoder NULL", 0, 2, kCols, kTokens, invalid_ptr_line("joiner", 1140)},
      {"decoder NULL", 1, 2, kCols, kTokens, invalid_ptr_line("joiner", 1141)},
      {"logits NULL", 2, 2, kCols, kTokens, invalid_ptr_line("joiner", 1142)},
      {"weight NULL", 3, 2, kCols, kTokens, invalid_ptr_line("joiner", 1143)},
      {"bias NULL", 4, 2, kCols, kTokens, invalid_ptr_line("joiner", 1144)},
      {"decoder rows", -1, 3, kCols, kTokens,
       "joiner error: decoder extents [3, 160] must equal encoder extents [2, 160]\n"},
      {"decoder cols", -1, 2, 80, kTokens,
       "joiner error: decoder extents [2, 80] must equal encoder extents [2, 160]\n"},
      {"logit columns", -1, 2, kCols, 196,
       "Error: GEMM dimension mismatch!\nInput(col=160) must == weight_eff_row(160); "
       "Output(row=2) must == Input(row=2); Output(col=196) must == weight_eff_col(197)\n"},
  };
  const Weights w = random_weights(7);
  const std::vector<float> enc(2 * kCols, 0.5f), dec(2 * kCols, 0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> logits(2 * kTokens, sentinel());
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
      status = joiner(c.missing == 0 ? nullptr : enc.data(), 2, kCols,
                      c.missing == 1 ? nullptr : dec.data(), c.decoder_rows, c.decoder_cols,
                      c.missing == 2 ? nullptr : logits.data(), 2, c.out_cols,
                      c.missing == 3 ? nullptr : w.weight.data(), kTokens, kCols,
                      c.missing == 4 ? nullptr : w.bias.data(), kTokens, 1.0f, 1.0f, 1);
    });
    EXPECT_EQ(status, kOpInvalidArgument);
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, "");
    // The buffer has the full 2 * 197 values even when 196 columns are announced, and none of them
    // may change.
    for (float v : logits) EXPECT_TRUE(same_bits(v, sentinel()));
  }
}

}  // namespace
