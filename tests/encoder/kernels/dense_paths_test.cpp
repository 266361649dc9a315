// The vector form of the packed dense products against their scalar form for every member, on
// operands of the quantizer's range and on any int16 values (whose sums wrap), and the pair
// product the vector form is built from.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "encoder/kernels/dense_product.h"
#include "encoder/kernels/int16_pairs.h"
#include "encoder/network/kernel_rows.h"

namespace {

using zelkor::KernelPath;
using zelkor::kDenseRowCount;
using zelkor::kDenseRows;

// The bounds are inclusive and must lie within int16, so the narrowing cast keeps each drawn
// value. The generator is seeded afresh on each call, so equal arguments give the same operand
// again within a build.
std::vector<int16_t> RandomInt16(size_t count, int32_t low, int32_t high, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> dist(low, high);
  std::vector<int16_t> v(count);
  for (int16_t& x : v) x = static_cast<int16_t>(dist(gen));
  return v;
}

// Runs one member on an M by K input and an N by K weight matrix and returns its M by N sums. The
// row is read before the kernel can refuse the index, so j must be a valid member; the refusal
// test therefore calls DenseProduct directly.
std::vector<int32_t> Product(int j, const std::vector<int16_t>& input, const std::vector<int16_t>& weights,
                             KernelPath path) {
  const zelkor::DenseRow& t = kDenseRows[j];
  // The nonzero fill makes an element that only one form leaves unwritten show up as a mismatch,
  // even where the true sum is 0.
  std::vector<int32_t> out(static_cast<size_t>(t.M) * t.N, 0x5A5A5A5A);
  EXPECT_EQ(zelkor::DenseProduct(j, input.data(), weights.data(), out.data(), path), 0);
  return out;
}

TEST(DensePaths, VectorFormGivesTheScalarSumsForEveryMember) {
  struct Range {
    int32_t input_low, input_high, weight_low, weight_high;
  };
  // The quantizer's codes with the model's weights' range, then any int16 on both sides.
  const Range ranges[] = {{-255, 255, -127, 127}, {-32768, 32767, -32768, 32767}};
  for (int j = 0; j < kDenseRowCount; ++j) {
    const zelkor::DenseRow& t = kDenseRows[j];
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << "member " << j << ", inputs up to " << r.input_high);
      // Each member and range pair gets its own seed: member 3 uses 6 for the first range and 7
      // for the second. The weights add 1000 so that they don't repeat the input's sequence.
      const uint32_t seed = static_cast<uint32_t>(j) * 2 + (r.input_high > 255 ? 1 : 0);
      const std::vector<int16_t> input = RandomInt16(static_cast<size_t>(t.M) * t.K, r.input_low, r.input_high, seed);
      const std::vector<int16_t> weights =
          RandomInt16(static_cast<size_t>(t.N) * t.K, r.weight_low, r.weight_high, seed + 1000);
      EXPECT_EQ(Product(j, input, weights, KernelPath::kVector), Product(j, input, weights, KernelPath::kScalar));
    }
  }
}

TEST(DensePaths, ExtremeOperandsWrapAlike) {
  // Every product (-32768)^2: each pair of them reaches 2^31 and wraps at once.
  for (int j : {0, 4, 21, 38, 52}) {
    SCOPED_TRACE(j);
    const zelkor::DenseRow& t = kDenseRows[j];
    const std::vector<int16_t> input(static_cast<size_t>(t.M) * t.K, -32768);
    const std::vector<int16_t> weights(static_cast<size_t>(t.N) * t.K, -32768);
    const std::vector<int32_t> vector = Product(j, input, weights, KernelPath::kVector);
    EXPECT_EQ(vector, Product(j, input, weights, KernelPath::kScalar));
    // Each sum is K times 2^30, kept modulo 2^32: K = 2 gives -2^31, K = 4 gives 0 and K = 5 gives
    // 2^30. Shifting in 64 bits keeps the full value until the unsigned cast reduces it.
    EXPECT_EQ(vector[0], static_cast<int32_t>(static_cast<uint32_t>(int64_t{t.K} << 30)));
  }
}

TEST(DensePaths, UnknownMemberIsRefusedOnBothPaths) {
  // One element per operand is enough only because a refused call must return before it touches
  // them.
  int16_t in[1] = {0};
  int32_t out[1] = {7};
  for (KernelPath path : {KernelPath::kScalar, KernelPath::kVector}) {
    EXPECT_EQ(zelkor::DenseProduct(kDenseRowCount, in, in, out, path), -1);
    EXPECT_EQ(zelkor::DenseProduct(-1, in, in, out, path), -1);
  }
  // Still the initial 7 after all four refused calls.
  EXPECT_EQ(out[0], 7);
}

TEST(Int16Pairs, PairProductIsTheExactSumModulo2To32) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int32_t> any(-32768, 32767);
  for (int trial = 0; trial < 200; ++trial) {
    zelkor::Int16x16 a, b;  // the 16-lane form, and its halves in the 8-lane forms
    for (int k = 0; k < 16; ++k) {
      // Every fourth trial uses only the extremes.
      a[k] = static_cast<int16_t>(trial % 4 == 0 ? (gen() % 2 ? -32768 : 32767) : any(gen));
      b[k] = static_cast<int16_t>(trial % 4 == 0 ? (gen() % 2 ? -32768 : 32767) : any(gen));
    }
    // Takes lanes 0 to 7, so the four sums of the 8-lane forms must equal the first four of the
    // 16-lane form.
    const zelkor::Int16x8 a_low = __builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7);
    const zelkor::Int16x8 b_low = __builtin_shufflevector(b, b, 0, 1, 2, 3, 4, 5, 6, 7);
    const zelkor::Uint32x4 fast = zelkor::MultiplyAddPairs(a_low, b_low);
    const zelkor::Uint32x4 portable = zelkor::MultiplyAddPairsPortable(a_low, b_low);
    const zelkor::Uint32x8 wide = zelkor::MultiplyAddPairs(a, b);
    for (int j = 0; j < 8; ++j) {
      // Four factors of -32768 sum to 2^31, one more than int32 holds, hence the 64-bit sum. The
      // unsigned cast then gives the expected lane, for example 4294967295 for a sum of -1.
      const int64_t exact = int64_t{a[2 * j]} * b[2 * j] + int64_t{a[2 * j + 1]} * b[2 * j + 1];
      if (j < 4) {
        EXPECT_EQ(fast[j], static_cast<uint32_t>(exact)) << "trial " << trial << ", lane " << j;
        EXPECT_EQ(portable[j], static_cast<uint32_t>(exact)) << "trial " << trial << ", lane " << j;
      }
      EXPECT_EQ(wide[j], static_cast<uint32_t>(exact)) << "16 lanes, trial " << trial << ", lane " << j;
    }
  }
}

TEST(Int16Pairs, InterleaveAndRepeatPlaceTheLanes) {
  zelkor::Int16x8 a, b;
  for (int k = 0; k < 8; ++k) {
    // Values name their source and lane, so low must read 0, 100, 1, 101 up to 3, 103, and high 4,
    // 104 up to 7, 107.
    a[k] = static_cast<int16_t>(k);
    b[k] = static_cast<int16_t>(100 + k);
  }
  const zelkor::Int16x8 low = zelkor::InterleaveLow(a, b), high = zelkor::InterleaveHigh(a, b);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(low[2 * k], k);
    EXPECT_EQ(low[2 * k + 1], 100 + k);
    EXPECT_EQ(high[2 * k], 4 + k);
    EXPECT_EQ(high[2 * k + 1], 104 + k);
  }
  const int16_t pair[2] = {-7, 32767};
  const zelkor::Int16x8 repeated = zelkor::RepeatPair(pair);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(repeated[k], pair[k % 2]);
  // The pointer argument says nothing about the lane count, so the 16-lane result is requested by
  // type.
  const zelkor::Int16x16 repeated16 = zelkor::RepeatPair<zelkor::Int16x16>(pair);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(repeated16[k], pair[k % 2]);
}

}  // namespace
