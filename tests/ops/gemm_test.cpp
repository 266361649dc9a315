/*
 * Checks Gemm and Gemm_new, which compute alpha * input * weight + beta * bias, against a plain
 * reference that fixes the order of the additions and the rounding of the bias step. Seeded random
 * matrices go to the operator and to the reference, and the results are compared bit by bit, so a
 * reordered sum fails even when it is numerically close. Further tests cover empty extents, a
 * missing bias, output written over the input, refused arguments and scratch memory that cannot be
 * had. Outputs start as a sentinel that exposes missing or unwanted writes.
 */
#include "ops/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "captured_output.h"
#include "ops/ops_status.h"

namespace {

using GemmFn = decltype(&Gemm);

struct Variant {
  const char* name;
  GemmFn fn;
};
const Variant kVariants[] = {{"Gemm", &Gemm}, {"Gemm_new", &Gemm_new}};

struct Matrices {
  std::vector<float> input, weight, bias;
};

// The weight holds k * cols values that serve for either layout. One generator fills input, weight
// and bias in turn, so a change to an earlier size also changes the later values.
Matrices random_matrices(int rows, int k, int cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Matrices m;
  // One spare element keeps an empty matrix at a valid address.
  m.input.resize(static_cast<std::size_t>(rows * k + 1));
  m.weight.resize(static_cast<std::size_t>(k * cols + 1));
  m.bias.resize(static_cast<std::size_t>(cols));
  for (float& v : m.input) v = u(rng);
  for (float& v : m.weight) v = u(rng);
  for (float& v : m.bias) v = u(rng) * 4.0f;
  return m;
}

enum class Sum { kAscending, kDescending };

// Products added one by one in ascending k (or, to show the table's power, descending), alpha
// times the sum, then the bias as one fused step (or, likewise, a rounded product and an add).
std::vector<float> reference(const Matrices& m, int rows, int k, int cols, int transB, bool bias,
                             float alpha, float beta, Sum order, bool fused) {
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      float s = 0.0f;
      for (int step = 0; step < k; ++step) {
        const int kk = order == Sum::kAscending ? step : k - 1 - step;
        // A transposed weight is stored as cols x k, otherwise as k x cols. With k = 3, cols = 4,
        // j = 2 and kk = 1 the two forms read element 2 * 3 + 1 = 7 and element 1 * 4 + 2 = 6.
        const float w = transB ? m.weight[j * k + kk] : m.weight[kk * cols + j];
        s += m.input[i * k + kk] * w;
      }
      const float p = alpha * s;
      float v = p;
      if (bias) {
        // The fused step rounds once, after the addition; the other form is meant to round beta *
        // bias first, so the last bit can differ.
        v = fused ? std::fmaf(beta, m.bias[j], p) : p + beta * m.bias[j];
      }
      out[i * cols + j] = v;
    }
  }
  return out;
}

bool all_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A comparison with == would take -0 for +0 and would reject equal NaNs.
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

TEST(Gemm, MatchesTheFixedSummationOrderBitForBit) {
  struct Scale {
    float alpha, beta;
  };
  // With beta = 1 the product is exact and both bias forms agree, so it takes the second and third
  // pairs to make fusion visible.
  const Scale scales[] = {{1.0f, 1.0f}, {0.75f, -1.5f}, {-1.3f, 2.7f}};
  constexpr int kRows = 3;
  constexpr int kCols = 5;
  int order_sensitive = 0;
  int fusion_sensitive = 0;
  std::uint32_t seed = 1;
  for (const Variant& variant : kVariants) {
    for (int transB : {0, 1}) {
      for (bool with_bias : {false, true}) {
        for (const Scale& sc : scales) {
          // k starts at an empty sum and goes to 9, which gives sums with and without a remainder
          // after groups of 2, 4 or 8.
          for (int k = 0; k <= 9; ++k) {
            SCOPED_TRACE(std::string(variant.name) + " transB " + std::to_string(transB) +
                         (with_bias ? " bias" : " no bias") + " alpha " +
                         std::to_string(sc.alpha) + " k " + std::to_string(k));
            const Matrices m = random_matrices(kRows, k, kCols, seed++);
            const int w_rows = transB ? kCols : k;
            const int w_cols = transB ? k : kCols;
            std::vector<float> out(kRows * kCols, sentinel());
            EXPECT_EQ(variant.fn(m.input.data(), kRows, k, m.weight.data(), w_rows, w_cols,
                                 with_bias ? m.bias.data() : nullptr, kCols, sc.alpha, sc.beta,
                                 transB, out.data(), kRows, kCols),
                      kOpOk);
            const auto expected = reference(m, kRows, k, kCols, transB, with_bias, sc.alpha,
                                            sc.beta, Sum::kAscending, true);
            EXPECT_TRUE(all_same_bits(out, expected));
            // Both counters compare two references, not the operator's result: they show whether
            // the data could reveal a wrong order or rounding at all. Sums of k = 0 or 1 cannot
            // add to the first counter, nor can cases without a bias add to the second.
            order_sensitive += !all_same_bits(expected, reference(m, kRows, k, kCols, transB,
                                                              with_bias, sc.alpha, sc.beta,
                                                              Sum::kDescending, true));
            fusion_sensitive += !all_same_bits(expected, reference(m, kRows, k, kCols, transB,
                                                               with_bias, sc.alpha, sc.beta,
                                                               Sum::kAscending, false));
          }
        }
      }
    }
  }
  // The table tells a different summation order and an unfused bias step apart.
  EXPECT_GT(order_sensitive, 0);
  EXPECT_GT(fusion_sensitive, 0);
}

// The networks' shapes (K = 160, 160 or 197 columns) with every row count of a beam and past it,
// so that blocks of rows and of columns are whole and partial.
TEST(Gemm, NetworkShapesMatchTheFixedSummationOrderBitForBit) {
  // With 160 columns the weight is square, so a mixed-up transB would pass the extent checks and
  // show only in the values. 197 is odd and leaves a partial block for any even block width.
  constexpr int kK = 160;
  std::uint32_t seed = 100;
  for (const Variant& variant : kVariants) {
    for (int transB : {0, 1}) {
      for (int cols : {160, 197}) {
        for (int rows = 1; rows <= 9; ++rows) {
          SCOPED_TRACE(std::string(variant.name) + " transB " + std::to_string(transB) + " rows " +
                       std::to_string(rows) + " cols " + std::to_string(cols));
          const Matrices m = random_matrices(rows, kK, cols, seed++);
          std::vector<float> out(static_cast<std::size_t>(rows * cols), sentinel());
          ASSERT_EQ(variant.fn(m.input.data(), rows, kK, m.weight.data(), transB ? cols : kK, transB ? kK : cols,
                               m.bias.data(), cols, 0.75f, -1.5f, transB, out.data(), rows, cols),
                    kOpOk);
          EXPECT_TRUE(all_same_bits(out, reference(m, rows, kK, cols, transB, true, 0.75f, -1.5f, Sum::kAscending,
                                                   true)));
        }
      }
    }
  }
}

// With k = 0 only beta * bias remains, here 3, -6 and 1.5 in each of the two rows. The dummies
// give the empty arrays a non-null address.
TEST(Gemm, EmptyProductGivesTheScaledBiasOrZero) {
  const float bias[3] = {1.0f, -2.0f, 0.5f};
  const float in_dummy = 0.0f;
  const float w_dummy = 0.0f;
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    std::vector<float> out(6, sentinel());
    EXPECT_EQ(variant.fn(&in_dummy, 2, 0, &w_dummy, 0, 3, bias, 3, 2.0f, 3.0f, 0, out.data(), 2,
                         3),
              kOpOk);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], 3.0f * bias[i % 3]);
    // The buffer is used again, so the earlier values have to be replaced by +0. Without a bias,
    // its stated length of 3 has no effect.
    EXPECT_EQ(variant.fn(&in_dummy, 2, 0, &w_dummy, 3, 0, nullptr, 3, 2.0f, 3.0f, 1, out.data(),
                         2, 3),
              kOpOk);
    for (float v : out) EXPECT_TRUE(same_bits(v, 0.0f));
  }
}

TEST(Gemm, NoRowsWritesNothing) {
  const float in = 1.0f;
  const float w[6] = {};
  for (const Variant& variant : kVariants) {
    float out = sentinel();
    // The extents still agree: input and weight both have 3 columns, and the transposed weight
    // gives the 2 output columns. Zero rows therefore succeed, and the single float behind the
    // output pointer must stay as it was.
    EXPECT_EQ(variant.fn(&in, 0, 3, w, 2, 3, nullptr, 0, 1.0f, 1.0f, 1, &out, 0, 2), kOpOk);
    EXPECT_TRUE(same_bits(out, sentinel())) << variant.name;
  }
}

TEST(Gemm, NullBiasIgnoresItsLengthAndBeta) {
  const Matrices m = random_matrices(2, 3, 4, 77);
  const auto expected = reference(m, 2, 3, 4, 1, false, 1.5f, 0.0f, Sum::kAscending, true);
  for (const Variant& variant : kVariants) {
    std::vector<float> out(8, sentinel());
    // If beta were used, its NaN would spread to the outputs, and the length -7 would fail a
    // comparison with the 4 output columns.
    EXPECT_EQ(variant.fn(m.input.data(), 2, 3, m.weight.data(), 4, 3, nullptr, -7, 1.5f, NAN, 1,
                         out.data(), 2, 4),
              kOpOk);
    EXPECT_TRUE(all_same_bits(out, expected)) << variant.name;
  }
}

TEST(Gemm, OutputMayBeTheInput) {
  for (int transB : {0, 1}) {
    const Matrices m = random_matrices(3, 3, 3, 99 + transB);
    const auto expected = reference(m, 3, 3, 3, transB, true, 1.25f, 0.5f, Sum::kAscending, true);
    // Input and output are both 3 x 3, so one buffer can serve as both. An output element stored
    // too early would destroy an input value that later columns of the same row still need. The
    // reference reads m.input, which this copy leaves unchanged.
    std::vector<float> in_out(m.input.begin(), m.input.begin() + 9);
    EXPECT_EQ(Gemm(in_out.data(), 3, 3, m.weight.data(), 3, 3, m.bias.data(), 3, 1.25f, 0.5f,
                   transB, in_out.data(), 3, 3),
              kOpOk);
    EXPECT_TRUE(all_same_bits(in_out, expected)) << "transB " << transB;
  }
}

// One failing call: the arguments of a 2 x 3 input, a weight and a 2 x 4 output, with one changed.
struct FailureCase {
  const char* label;
  bool null_input, null_weight, null_output;
  int w_rows, w_cols, transB, out_rows, out_cols, bias_length;
  int in_rows, in_cols;
  const char* gemm_out;      // Gemm's words, standard output ("" = none; "*" = pointer line)
  const char* gemm_new_err;  // Gemm_new's words, standard error
  // Numbers in the pointer line, which differ between the two functions; they are read only when
  // gemm_out is "*".
  int check_gemm, check_gemm_new;
};

// The valid base is a 4 x 3 weight with transB 1, which acts as 3 x 4. With transB 0 it acts as 4
// x 3 and disagrees twice, 3 against 4 and 4 against 3. The output cols case also sets the bias
// length to 5, so that only the extents are wrong. In the negative rows case all three pairs
// agree, and the sign alone is the reason for the refusal.
const FailureCase kFailures[] = {
    {"input NULL", true, false, false, 4, 3, 1, 2, 4, 4, 2, 3, "*", "", 1216, 4671},
    {"weight NULL", false, true, false, 4, 3, 1, 2, 4, 4, 2, 3, "*", "", 1217, 4672},
    {"output NULL", false, false, true, 4, 3, 1, 2, 4, 4, 2, 3, "*", "", 1218, 4673},
    {"transB 2", false, false, false, 4, 3, 2, 2, 4, 4, 2, 3, "Error: transB must be 0 or 1!\n",
     "transB must be 0/1!\n", 0, 0},
    {"transB -1", false, false, false, 4, 3, -1, 2, 4, 4, 2, 3,
     "Error: transB must be 0 or 1!\n", "transB must be 0/1!\n", 0, 0},
    {"weight not transposed", false, false, false, 4, 3, 0, 2, 4, 4, 2, 3,
     "Error: GEMM dimension mismatch!\nInput(col=3) must == weight_eff_row(4); Output(row=2) "
     "must == Input(row=2); Output(col=4) must == weight_eff_col(3)\n",
     "GEMM dim mismatch!\n", 0, 0},
    {"output rows", false, false, false, 4, 3, 1, 3, 4, 4, 2, 3,
     "Error: GEMM dimension mismatch!\nInput(col=3) must == weight_eff_row(3); Output(row=3) "
     "must == Input(row=2); Output(col=4) must == weight_eff_col(4)\n",
     "GEMM dim mismatch!\n", 0, 0},
    {"output cols", false, false, false, 4, 3, 1, 2, 5, 5, 2, 3,
     "Error: GEMM dimension mismatch!\nInput(col=3) must == weight_eff_row(3); Output(row=2) "
     "must == Input(row=2); Output(col=5) must == weight_eff_col(4)\n",
     "GEMM dim mismatch!\n", 0, 0},
    {"negative rows", false, false, false, 4, 3, 1, -2, 4, 4, -2, 3,
     "Error: GEMM dimension mismatch!\nInput(col=3) must == weight_eff_row(3); Output(row=-2) "
     "must == Input(row=-2); Output(col=4) must == weight_eff_col(4)\n",
     "GEMM dim mismatch!\n", 0, 0},
    {"bias length", false, false, false, 4, 3, 1, 2, 4, 3, 2, 3,
     "Error: Bias length(3) must == Output col(4)!\n", "Bias dim mismatch!\n", 0, 0},
};

TEST(Gemm, FailuresReportAndLeaveTheOutputUntouched) {
  // Five columns give the bias five values, enough for the longest bias length in the table.
  const Matrices m = random_matrices(2, 3, 5, 5);
  for (const FailureCase& c : kFailures) {
    for (const Variant& variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + ": " + c.label);
      const bool is_gemm = variant.fn == &Gemm;
      std::vector<float> out(20, sentinel());
      std::int64_t status = 0;
      const CapturedOutput printed = capture_output([&] {
        status = variant.fn(c.null_input ? nullptr : m.input.data(), c.in_rows, c.in_cols,
                            c.null_weight ? nullptr : m.weight.data(), c.w_rows, c.w_cols,
                            m.bias.data(), c.bias_length, 1.0f, 1.0f, c.transB,
                            c.null_output ? nullptr : out.data(), c.out_rows, c.out_cols);
      });
      EXPECT_EQ(status, kOpInvalidArgument);
      std::string expect_out;
      std::string expect_err;
      // Pointer lines go to standard output for both functions. For the other failures Gemm writes
      // to standard output and Gemm_new to standard error, and the stream not used must stay
      // empty.
      if (std::string(c.gemm_out) == "*") {
        expect_out = invalid_ptr_line(variant.name, is_gemm ? c.check_gemm : c.check_gemm_new);
      } else if (is_gemm) {
        expect_out = c.gemm_out;
      } else {
        expect_err = c.gemm_new_err;
      }
      EXPECT_EQ(printed.out, expect_out);
      EXPECT_EQ(printed.err, expect_err);
      for (float v : out) EXPECT_TRUE(same_bits(v, sentinel()));
    }
  }
}

TEST(Gemm, UnobtainableScratchIsReportedWithItsCheckNumber) {
  // An empty product over a (2^31 - 1) x (2^31 - 1) output: the scratch cannot be had, and no
  // argument array is read before that.
  constexpr std::int32_t kHuge = 2147483647;
  const float in = 0.0f;
  const float w = 0.0f;
  float out = sentinel();
  std::int64_t status = 0;
  const CapturedOutput printed = capture_output([&] {
    // The weight is 0 x kHuge, so the extents agree and the call gets as far as asking for the
    // scratch.
    status = Gemm(&in, kHuge, 0, &w, 0, kHuge, nullptr, 0, 1.0f, 1.0f, 0, &out, kHuge, kHuge);
  });
  EXPECT_EQ(status, kOpInvalidArgument);
  EXPECT_EQ(printed.out, invalid_ptr_line("Gemm", 1257));
  // A sanitizer may report the failed allocation on standard error, so its lines are dropped
  // before the check.
  EXPECT_EQ(without_sanitizer_lines(printed.err), "");
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
