/*
 * Tests two functions that multiply an [N, M] operand into an [N, M, K] one and write the products
 * with their axes reordered by a permutation. Each test loops over kVariants, so both functions
 * are held to the same values, statuses and shape messages. Expected positions are computed from
 * the permutation for a small tensor and confirmed by two short examples. Refused calls run under
 * captured output, where message and status are compared exactly.
 */
#include "ops/mul_transpose.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "captured_output.h"
#include "ops/ops_status.h"

namespace {

using MulTransposeFn = decltype(&Mul_Transpose);

// The null checks of a function are numbered upward from first_check in argument order, so the
// sixth argument of Mul_Transpose has 4042 + 5 = 4047.
struct Variant {
  const char* name;
  MulTransposeFn fn;
  int first_check;
};
const Variant kVariants[] = {{"Mul_Transpose", &Mul_Transpose, 4042},
                             {"Mul_Transpose_unfold", &Mul_Transpose_unfold, 4152}};

TensorShape shape2(std::int64_t n, std::int64_t m) { return TensorShape{{n, m, 0, 0}, 2}; }
TensorShape shape3(std::int64_t n, std::int64_t m, std::int64_t k) {
  return TensorShape{{n, m, k, 0}, 3};
}

TEST(MulTranspose, EveryPermutationOfA2x3x5Tensor) {
  constexpr int N = 2, M = 3, K = 5;
  std::vector<float> a(N * M), b(N * M * K);
  // The factors run from 2 to 7, so none is 0 or 1 and a skipped multiplication changes the
  // result.
  for (int i = 0; i < N * M; ++i) a[i] = static_cast<float>(i + 2);
  for (int i = 0; i < N * M * K; ++i) b[i] = static_cast<float>(i) * 0.5f - 7.0f;
  const TensorShape as = shape2(N, M);
  const TensorShape bs = shape3(N, M, K);
  // These are all six orders of three axes.
  const std::array<std::int32_t, 3> perms[] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                               {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int d[3] = {N, M, K};
  for (const Variant& variant : kVariants) {
    for (const auto& perm : perms) {
      SCOPED_TRACE(std::string(variant.name) + " perm " + std::to_string(perm[0]) +
                   std::to_string(perm[1]) + std::to_string(perm[2]));
      std::vector<float> out(N * M * K, sentinel());
      ASSERT_EQ(variant.fn(a.data(), &as, b.data(), &bs, perm.data(), out.data()), kOpOk);
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < M; ++j) {
          for (int k = 0; k < K; ++k) {
            const int idx[3] = {i, j, k};
            // Entry p of perm names the source axis that becomes output axis p. For perm (2, 0, 1)
            // the output is [5, 2, 3], and the source element (1, 0, 2) lands at (2 * 2 + 1) * 3 +
            // 0 = 15.
            const int pos = (idx[perm[0]] * d[perm[1]] + idx[perm[1]]) * d[perm[2]] + idx[perm[2]];
            EXPECT_EQ(out[pos], a[i * M + j] * b[(i * M + j) * K + k]) << i << j << k;
          }
        }
      }
    }
  }
}

TEST(MulTranspose, ChannelsFirstExample) {
  const float a[2] = {1, 2};
  const float b[6] = {1, 2, 3, 4, 5, 6};
  const TensorShape as = shape2(1, 2);
  const TensorShape bs = shape3(1, 2, 3);
  const std::int32_t perm[3] = {0, 2, 1};
  for (const Variant& variant : kVariants) {
    std::vector<float> out(6, sentinel());
    ASSERT_EQ(variant.fn(a, &as, b, &bs, perm, out.data()), kOpOk);
    // The products are (1, 2, 3) and (8, 10, 12); with M last they interleave as 1, 8, 2, 10, 3,
    // 12.
    EXPECT_EQ(out, (std::vector<float>{1, 8, 2, 10, 3, 12})) << variant.name;
  }
}

TEST(MulTranspose, BatchLastPlacesProductsAtKTimesTwoPlusI) {
  const float a[2] = {3, -1};
  const float b[6] = {1, 2, 3, 4, 5, 6};
  const TensorShape as = shape2(2, 1);
  const TensorShape bs = shape3(2, 1, 3);
  const std::int32_t perm[3] = {1, 2, 0};
  for (const Variant& variant : kVariants) {
    std::vector<float> out(6, sentinel());
    ASSERT_EQ(variant.fn(a, &as, b, &bs, perm, out.data()), kOpOk);
    for (int i = 0; i < 2; ++i) {
      // The output is [1, 3, 2], so the two batch items alternate: 3, -4, 6, -5, 9, -6.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k * 2 + i], a[i] * b[i * 3 + k]);
    }
  }
}

// The status is stored per case because not every row is an error: shapes that yield no products
// expect kOpOk and an empty message.
struct FailureCase {
  const char* label;
  TensorShape a_shape, b_shape;
  std::array<std::int32_t, 3> perm;
  std::int64_t status;
  const char* err;
};

// Entries of the permutation are judged from left to right: in (1, 1, -1) the repeated 1 is
// reported and not the -1 after it. For the oversized case, 2^31 * 2^31 = 2^62 still fits in 64
// bits, and only the third factor overflows. The multiplication sign in the rank messages is not
// ASCII, so it has to match byte for byte.
const FailureCase kFailures[] = {
    {"duplicate", shape2(2, 3), shape3(2, 3, 4), {0, 0, 1}, kOpShapeError,
     "MulTranspose error: perm_out has duplicate dim\n"},
    {"entry out of range", shape2(2, 3), shape3(2, 3, 4), {0, 3, 1}, kOpShapeError,
     "MulTranspose error: invalid perm_out[1]=3\n"},
    {"range before repetition", shape2(2, 3), shape3(2, 3, 4), {1, 1, -1}, kOpShapeError,
     "MulTranspose error: perm_out has duplicate dim\n"},
    {"negative entry", shape2(2, 3), shape3(2, 3, 4), {0, 1, -1}, kOpShapeError,
     "MulTranspose error: invalid perm_out[2]=-1\n"},
    {"broadcast", shape2(2, 2), shape3(2, 3, 4), {0, 2, 1}, kOpShapeError,
     "MulTranspose error: broadcast dim mismatch (a=[2,2], b=[2,3,4])\n"},
    {"rank of a", shape3(2, 3, 1), shape3(2, 3, 4), {0, 2, 1}, kOpShapeError,
     "MulTranspose error: only support [N,M]×[N,M,K]\n"},
    {"rank of b", shape2(2, 3), shape2(2, 3), {0, 2, 1}, kOpShapeError,
     "MulTranspose error: only support [N,M]×[N,M,K]\n"},
    {"too large", shape2(1ll << 31, 1ll << 31), shape3(1ll << 31, 1ll << 31, 1ll << 31),
     {0, 2, 1}, kOpShapeError, "MulTranspose error: element count overflow\n"},
    {"no products", shape2(2, 0), shape3(2, 0, 4), {0, 2, 1}, kOpOk, ""},
    {"negative extent", shape2(2, 3), shape3(2, 3, -4), {0, 2, 1}, kOpOk, ""},
};

TEST(MulTranspose, RefusedShapesAndPermutationsWriteNothing) {
  // The oversized case claims far more values than these buffers hold, so it must be refused from
  // the shapes alone.
  const std::vector<float> a(8, 1.0f), b(32, 1.0f);
  for (const FailureCase& c : kFailures) {
    for (const Variant& variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + ": " + c.label);
      std::vector<float> out(32, sentinel());
      std::int64_t status = 0;
      const CapturedOutput printed = capture_output([&] {
        status = variant.fn(a.data(), &c.a_shape, b.data(), &c.b_shape, c.perm.data(), out.data());
      });
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(printed.err, c.err);
      EXPECT_EQ(printed.out, "");
      for (float v : out) EXPECT_TRUE(same_bits(v, sentinel()));
    }
  }
}

TEST(MulTranspose, NullArgumentsNameTheirCheckNumbers) {
  const float a[2] = {1, 2};
  const float b[6] = {1, 2, 3, 4, 5, 6};
  const TensorShape as = shape2(1, 2);
  const TensorShape bs = shape3(1, 2, 3);
  const std::int32_t perm[3] = {0, 2, 1};
  // Left uninitialised, since each call has one null argument and the contents are not looked at.
  float out[6];
  for (const Variant& variant : kVariants) {
    for (int missing = 0; missing < 6; ++missing) {
      SCOPED_TRACE(std::string(variant.name) + " argument " + std::to_string(missing + 1));
      std::int64_t status = 0;
      const CapturedOutput printed = capture_output([&] {
        status = variant.fn(missing == 0 ? nullptr : a, missing == 1 ? nullptr : &as,
                            missing == 2 ? nullptr : b, missing == 3 ? nullptr : &bs,
                            missing == 4 ? nullptr : perm, missing == 5 ? nullptr : out);
      });
      EXPECT_EQ(status, kOpInvalidArgument);
      // Here the message carries the name of the function that was called, unlike the shape
      // messages, which use one common name for both.
      EXPECT_EQ(printed.out, invalid_ptr_line(variant.name, variant.first_check + missing));
      EXPECT_EQ(printed.err, "");
    }
  }
}

}  // namespace
