/*
 * Tests MatMul, which multiplies an [M, K] input by a [K, N] weight and can add a bias of N
 * values. Extents travel beside the data in TensorShape records, so much of the checking is about
 * which shapes are accepted and how they are read. A small product with known values covers shape
 * forms and bias handling, and a large random one is compared exactly with reference. The last
 * tests walk through refused shapes and null arguments, which must leave the output as it was.
 */
#include "ops/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"
#include "random_values.h"

namespace {

// Takes at most four extents, since no bound is checked while dims is filled. Unused entries stay
// 0 and an empty list gives rank 0. Records with rank 5 or -1 are therefore written out by hand
// below.
TensorShape shape(std::initializer_list<std::int64_t> dims) {
  TensorShape s{{0, 0, 0, 0}, static_cast<std::int32_t>(dims.size())};
  int d = 0;
  for (std::int64_t e : dims) s.dims[d++] = e;
  return s;
}

// Plain form: a fused multiply-add per term into a sum from 0, k ascending; then the bias added.
std::vector<float> reference(const std::vector<float>& in, const std::vector<float>& w, int m,
                             int k, int n, const float* bias) {
  std::vector<float> out(static_cast<std::size_t>(m * n));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      // Each fused step rounds once, whereas a separate multiply and add would round twice. The
      // exact comparisons below rest on this and on t ascending.
      float s = 0.0f;
      for (int t = 0; t < k; ++t) s = std::fmaf(in[i * k + t], w[t * n + j], s);
      // The bias joins after the whole sum; starting the sum from the bias would round
      // differently.
      out[i * n + j] = bias ? s + bias[j] : s;
    }
  return out;
}

const std::vector<float> kIn23 = {1, 2, 3, 4, 5, 6};
const std::vector<float> kW34 = {1, 0, -1, 2, 0.5f, 1, 0, -2, 3, 2, 1, 0};
// The first value is row (1, 2, 3) times weight column (1, 0.5, 3): 1 + 1 + 9 = 11. The values are
// exact in binary, so == is a fair comparison.
const std::vector<float> kProduct = {11, 8, 2, -2, 24.5f, 17, 2, -2};

TEST(MatMul, OrdinaryProductWhateverTheOutputExtents) {
  const TensorShape in_shape = shape({2, 3});
  // Leading extents of 1 in the weight change nothing. For the output only the count matters, so
  // [2, 4], [8] and [1, 2, 2, 2] all describe the same 8 values.
  for (const TensorShape& w_shape : {shape({3, 4}), shape({1, 3, 4}), shape({1, 1, 3, 4})}) {
    for (const TensorShape& out_shape : {shape({2, 4}), shape({8}), shape({1, 2, 2, 2})}) {
      // A ninth element guards the end of the 8-value product.
      std::vector<float> out(9, sentinel());
      EXPECT_EQ(run_printed([&] {
                  return MatMul(kIn23.data(), &in_shape, kW34.data(), &w_shape, nullptr, nullptr,
                                out.data(), &out_shape);
                }),
                (Printed{kOpOk, "", ""}));
      EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), kProduct);
      EXPECT_TRUE(same_bits(out[8], sentinel()));
    }
  }
}

TEST(MatMul, OneDimensionalWeightGivesTheOuterProduct) {
  const std::vector<float> in = {2, -3};
  const std::vector<float> w = {1, 2, 3, 4};
  // A weight of rank 1 with 4 values is read as one row, K = 1 and N = 4. Each of the two input
  // values scales that row: 2 * (1, 2, 3, 4), then -3 * (1, 2, 3, 4).
  const TensorShape is = shape({2, 1}), ws = shape({4}), os = shape({2, 4});
  std::vector<float> out(8);
  ASSERT_EQ(MatMul(in.data(), &is, w.data(), &ws, nullptr, nullptr, out.data(), &os), kOpOk);
  EXPECT_EQ(out, (std::vector<float>{2, 4, 6, 8, -3, -6, -9, -12}));
}

TEST(MatMul, BiasIsAddedOnlyWithItsShape) {
  const TensorShape is = shape({2, 3}), ws = shape({3, 4}), os = shape({2, 4});
  const std::vector<float> bias = {0.5f, -1, 2, 10};
  const TensorShape bs = shape({4}), bs_1x4 = shape({1, 4});
  std::vector<float> out(8);
  for (const TensorShape* b : {&bs, &bs_1x4}) {
    ASSERT_EQ(MatMul(kIn23.data(), &is, kW34.data(), &ws, bias.data(), b, out.data(), &os), kOpOk);
    // The bias repeats for each row, and i % 4 is the column: i = 6 is row 1, column 2, so 2 is
    // added.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], kProduct[i] + bias[i % 4]) << i;
  }
  // A bias pointer without a shape is ignored, and the call still succeeds with the plain product.
  ASSERT_EQ(MatMul(kIn23.data(), &is, kW34.data(), &ws, bias.data(), nullptr, out.data(), &os),
            kOpOk);
  EXPECT_EQ(out, kProduct);
}

TEST(MatMul, WrongBiasLeavesTheUnbiasedProduct) {
  const TensorShape is = shape({2, 3}), ws = shape({3, 4}), os = shape({2, 4});
  const std::vector<float> bias(5, 100.0f);
  // None of the three shapes describes N = 4 values: the first counts 5, the second has an empty
  // axis and the third has a rank above 4.
  for (const TensorShape& bs : {shape({5}), shape({2, 0}), TensorShape{{1, 1, 1, 1}, 5}}) {
    std::vector<float> out(8, sentinel());
    const Printed p = run_printed([&] {
      return MatMul(kIn23.data(), &is, kW34.data(), &ws, bias.data(), &bs, out.data(), &os);
    });
    // Only the rank 1 shape has a usable count; the message shows -1 for the other two.
    const int count = bs.dim_num == 1 ? 5 : -1;
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, "",
                          "Error: bias dim mismatch (bias_total=" + std::to_string(count) +
                              ", weight_n=4)\n"}));
    // The error status comes with a filled output here: the product is complete and only the bias
    // is left out. Callers cannot take this status to mean that nothing was written.
    EXPECT_EQ(out, kProduct);
  }
}

TEST(MatMul, RowsOfTheFrontEndProjectionMatchThePlainForm) {
  // Each output value sums 2432 terms, so a change in the order or rounding of the additions is
  // likely to show in the exact comparison.
  const int m = 16, k = 2432, n = 128;
  const auto in = random_values(static_cast<std::size_t>(m * k), 1);
  const auto w = random_values(static_cast<std::size_t>(k * n), 2);
  const auto bias = random_values(static_cast<std::size_t>(n), 3);
  const TensorShape is = shape({1, m, k}), ws = shape({k, n}), bs = shape({n}),
                    os = shape({1, m, n});
  std::vector<float> out(static_cast<std::size_t>(m * n));
  ASSERT_EQ(MatMul(in.data(), &is, w.data(), &ws, bias.data(), &bs, out.data(), &os), kOpOk);
  EXPECT_EQ(out, reference(in, w, m, k, n, bias.data()));
  // A single output column is the same sum.
  const TensorShape col = shape({k, 1}), os1 = shape({m, 1});
  std::vector<float> wcol(static_cast<std::size_t>(k)), one(static_cast<std::size_t>(m));
  // Column 5 is copied out, so its values lie side by side instead of 128 apart. The sums must not
  // depend on that layout.
  for (int t = 0; t < k; ++t) wcol[t] = w[t * n + 5];
  ASSERT_EQ(MatMul(in.data(), &is, wcol.data(), &col, nullptr, nullptr, one.data(), &os1), kOpOk);
  for (int i = 0; i < m; ++i) EXPECT_EQ(one[i], reference(in, wcol, m, k, 1, nullptr)[i]);
}

// Carries no bias, since each of these cases passes null for it, and no status, since all expect
// kOpInvalidArgument.
struct Failure {
  const char* label;
  TensorShape in, w, out;
  const char* err;
};

// Most rows spoil one property of a valid [2, 3] by [3, 4] product. An extent of 0 is an error
// here, not an empty result. The last two rows reach 2^32 elements: one in the input itself (2^16
// * 2^16), the other only in the product, as input and weight hold just 2^17 values each.
const Failure kFailures[] = {
    {"weight with leading extent 2", shape({2, 3}), shape({2, 3, 4}), shape({2, 4}),
     "Error: weight shape mismatch (total=24, k*n=12)\n"},
    {"one-dimensional weight against K 3", shape({2, 3}), shape({4}), shape({2, 4}),
     "Error: matmul dim mismatch (input_k=3, weight_k=1)\n"},
    {"inner extents differ", shape({2, 3}), shape({4, 4}), shape({2, 4}),
     "Error: matmul dim mismatch (input_k=3, weight_k=4)\n"},
    {"output count", shape({2, 3}), shape({3, 4}), shape({2, 5}),
     "Error: output elem count mismatch (expected=8, actual=10)\n"},
    {"input rank 0", shape({}), shape({3, 4}), shape({2, 4}),
     "Error: input dim num(0) must be 1~4\n"},
    {"weight rank 5", shape({2, 3}), TensorShape{{3, 4, 1, 1}, 5}, shape({2, 4}),
     "Error: weight dim num(5) must be 1~4\n"},
    {"output rank -1", shape({2, 3}), shape({3, 4}), TensorShape{{8, 0, 0, 0}, -1},
     "Error: output dim num(-1) must be 1~4\n"},
    {"empty input axis", shape({0, 3}), shape({3, 4}), shape({2, 4}),
     "Error: input dim[0]=0 must be positive\n"},
    {"negative weight extent", shape({2, 3}), shape({-1, 4}), shape({2, 4}),
     "Error: weight dim[0]=-1 must be positive\n"},
    {"empty output axis", shape({2, 3}), shape({3, 4}), shape({2, 4, 0}),
     "Error: output dim[2]=0 must be positive\n"},
    {"count beyond 32 bits", shape({1 << 16, 1 << 16}), shape({1 << 16, 1}), shape({1, 1}),
     "MatMul error: element count overflow\n"},
    {"product beyond 32 bits", shape({1 << 16, 2}), shape({2, 1 << 16}), shape({1}),
     "MatMul error: element count overflow\n"},
};

TEST(MatMul, RefusedShapesWriteNothing) {
  // The oversized shapes claim far more than these 24 values, so they have to be refused before
  // any data is read.
  const std::vector<float> values(24, 1.0f);
  for (const Failure& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(10, sentinel());
    EXPECT_EQ(run_printed([&] {
                return MatMul(values.data(), &c.in, values.data(), &c.w, nullptr, nullptr,
                              out.data(), &c.out);
              }),
              (Printed{kOpInvalidArgument, "", c.err}));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(MatMul, NullArgumentsNameTheirCheckNumbers) {
  const float v = 1.0f;
  const TensorShape s = shape({1});
  float out = sentinel();
  for (int missing = 0; missing < 6; ++missing) {
    const Printed p = run_printed([&] {
      return MatMul(missing == 0 ? nullptr : &v, missing == 1 ? nullptr : &s,
                    missing == 2 ? nullptr : &v, missing == 3 ? nullptr : &s, nullptr, nullptr,
                    missing == 4 ? nullptr : &out, missing == 5 ? nullptr : &s);
    });
    // Numbers run from 3326 to 3331 over input, weight and output, each pointer followed by its
    // shape. The optional bias pair takes no number.
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("MatMul", 3326 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
