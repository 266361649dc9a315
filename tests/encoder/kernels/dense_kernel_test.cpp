// The packed dense kernels: their table against the signatures and the graph, the built-in packing
// against the layout formulas, and the products (one-hot columns, exact bounds, wrapping).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dense_reference.h"
#include "encoder/network/encoder_graph.h"
#include "encoder/frame/kernel_signature.h"
#include "encoder/kernels/dense_product.h"
#include "encoder/kernels/dense_tiles.h"
#include "kernel_call.h"

namespace {

using quantized_test::DenseName;
using quantized_test::KernelCall;
using zelkor::DenseRow;
using zelkor::kDenseRowCount;
using zelkor::kDenseRows;

// The units of every kernel cover its result exactly once.
constexpr bool UnitsCoverResults() {
  // The casts widen before multiplying, so both sides are formed in 64 bits. A product of 16 x 80,
  // for example, needs units x tile area to come to 1280.
  for (const DenseRow& t : kDenseRows) {
    if (static_cast<int64_t>(t.units) * t.tile_rows * t.tile_cols != static_cast<int64_t>(t.M) * t.N) return false;
  }
  return true;
}
static_assert(UnitsCoverResults(), "units x tile rows x tile columns must equal M x N");

const char* LayoutName(int32_t block) {
  // Every block size other than 6 is named NC8n, so a third block size would need its own case
  // here.
  return block == 6 ? "NC6n" : "NC8n";
}

TEST(DenseTable, AgreesWithTheSignatures) {
  int quantized_dense = 0;
  for (int i = 0; i < zelkor::kKernelCount; ++i) {
    const std::string name = zelkor::kKernelSignatures[i].name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Counting from the signatures exposes a kernel without a row, which the loop over the
    // rows below cannot notice.
    if (name.rfind("tvmgen_default_fused_nn_contrib_dense_pack", 0) == 0) ++quantized_dense;
  }
  EXPECT_EQ(quantized_dense, kDenseRowCount);
  int64_t weight_bytes = 0;
  for (int j = 0; j < kDenseRowCount; ++j) {
    SCOPED_TRACE(j);
    const DenseRow& t = kDenseRows[j];
    const zelkor::KernelSignature* sig = zelkor::FindKernelSignature(DenseName(j).c_str());
    // This check and the next are fatal because the lines after them dereference sig and read
    // args[1].
    ASSERT_NE(sig, nullptr);
    ASSERT_EQ(sig->num_args, 2);
    EXPECT_STREQ(sig->args[0].name, "p0");
    EXPECT_EQ(sig->args[0].dtype, zelkor::KernelDType::kInt16);
    EXPECT_EQ(sig->args[0].shape[0], t.M);
    EXPECT_EQ(sig->args[0].shape[1], t.K);
    EXPECT_STREQ(sig->args[1].name, "compute");
    EXPECT_EQ(sig->args[1].dtype, zelkor::KernelDType::kInt32);
    EXPECT_EQ(sig->args[1].shape[0], t.M);
    EXPECT_EQ(sig->args[1].shape[1], t.N);
    EXPECT_TRUE(zelkor::DenseTileFollowsRules(t));
    // Two bytes per int16 weight and N x K weights per kernel, with no padding counted. The sum is
    // widened to 64 bits before multiplying.
    weight_bytes += 2 * int64_t{t.N} * t.K;
  }
  EXPECT_EQ(weight_bytes, 1259520);
}

TEST(DenseTable, AgreesWithTheGraph) {
  const nlohmann::json graph = nlohmann::json::parse(encoder_graph_json);
  const auto& nodes = graph.at("nodes");
  std::vector<int> order;
  for (const auto& node : nodes) {
    // Nodes without attributes carry no function name to compare, and at() would throw on them.
    if (!node.contains("attrs")) continue;
    const std::string func = node["attrs"].at("func_name");
    for (int j = 0; j < kDenseRowCount; ++j) {
      if (func != DenseName(j)) continue;
      SCOPED_TRACE(func);
      // Records the kernels in graph order. A missing, repeated or misplaced node makes this list
      // differ from 0, 1, 2 and so on.
      order.push_back(j);
      EXPECT_EQ(node["attrs"].at("weight_layout"), LayoutName(kDenseRows[j].block));
      // The first element of an input entry is the index of the producing node, so this looks up
      // the node that feeds the dense kernel and checks that it is the quantizer named by the row.
      const int input = node["inputs"].at(0).at(0);
      EXPECT_EQ(nodes.at(input)["attrs"].at("func_name"),
                quantized_test::MemberName(quantized_test::kQuantizerName, kDenseRows[j].quantizer));
    }
  }
  std::vector<int> expected(kDenseRowCount);
  for (int j = 0; j < kDenseRowCount; ++j) expected[j] = j;
  EXPECT_EQ(order, expected) << "one node per kernel, in the order of the suffixes";
}

TEST(DenseWeights, PackedArraysFollowTheLayoutFormulas) {
  for (int j = 0; j < kDenseRowCount; ++j) {
    SCOPED_TRACE(j);
    const DenseRow& t = kDenseRows[j];
    const int16_t* logical = quantized_test::LogicalWeights(j);
    const int16_t* packed = zelkor::kDenseRows[j].weights;
    ASSERT_NE(logical, nullptr);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(packed) % 16, 0u);
    const int32_t b = t.block;
    // One counter per weight, with no room for padding. The packed index stays inside only if the
    // last block is full, so N must be a multiple of b.
    std::vector<int> hits(static_cast<size_t>(t.N) * t.K, 0);
    for (int n = 0; n < t.N; ++n) {
      for (int k = 0; k < t.K; ++k) {
        // Blocks of b output columns are stored one after another; within a block, the b weights
        // of one k lie together. With b 8 and K 10, W[9][3] is in block 1 at lane 1: (1 * 10 + 3)
        // * 8 + 1 = 105, while its row-major index is 93.
        const int64_t at = ((n / b) * int64_t{t.K} + k) * b + n % b;
        ASSERT_EQ(zelkor::DensePackedIndex(t.block, t.K, n, k), at);
        ASSERT_EQ(packed[at], logical[n * t.K + k]) << "W[" << n << "][" << k << "]";
        // The exact bounds tested further down rest on this symmetric range; a weight of -128
        // would exceed them.
        ASSERT_GE(logical[n * t.K + k], -127);
        ASSERT_LE(logical[n * t.K + k], 127);
        ++hits[at];
      }
    }
    // N x K increments over N x K slots that all end at 1 prove the mapping is one-to-one, so no
    // packed slot is shared or left over.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; }));
  }
}

TEST(DenseKernels, OneHotRowReproducesAWeightColumn) {
  for (int j = 0; j < kDenseRowCount; ++j) {
    const DenseRow& t = kDenseRows[j];
    const int16_t* w = quantized_test::LogicalWeights(j);
    for (int m = 0; m < t.M; ++m) {
      // Moves the probed column with both the row and the kernel, and the remainder keeps it below
      // K. For kernel 9, where K is 80, row 3 probes (111 + 99) % 80 = 50.
      const int k = (m * 37 + j * 11) % t.K;
      SCOPED_TRACE(testing::Message() << DenseName(j) << " m " << m << " k " << k);
      KernelCall call(DenseName(j));
      // Only this element is set, so the expected values rely on the rest of the input starting at
      // zero.
      call.Data<int16_t>(0)[m * t.K + k] = 1;
      // Marks the result so that an element the kernel skips reads 0x5A5A5A5A instead of a zero
      // that would pass.
      call.FillBytes(1, 0x5A);
      ASSERT_EQ(call.Run(), 0);
      const std::vector<int32_t> out = call.Values<int32_t>(1);
      for (int r = 0; r < t.M; ++r) {
        // Row m must equal column k of the logical weights, and the other rows must be zero, which
        // also catches an operand leaking into a neighbouring row.
        for (int n = 0; n < t.N; ++n) ASSERT_EQ(out[r * t.N + n], r == m ? w[n * t.K + k] : 0) << r << ", " << n;
      }
    }
  }
}

TEST(DenseKernels, ExactSumsOfQuantizedOperands) {
  for (int j = 0; j < kDenseRowCount; ++j) {
    SCOPED_TRACE(DenseName(j));
    KernelCall call(DenseName(j));
    const std::vector<int16_t> codes = quantized_test::PseudoRandomCodes(call.Count(0), j);
    std::copy(codes.begin(), codes.end(), call.Data<int16_t>(0));
    ASSERT_EQ(call.Run(), 0);
    // The reference sums in 64 bits over the unpacked [N][K] weights, so an error in packing or
    // tiling cannot cancel out on both sides.
    EXPECT_EQ(call.Values<int32_t>(1), quantized_test::ReferenceProduct(j, codes.data()));
    EXPECT_EQ(call.Values<int16_t>(0), codes) << "the input is only read";
  }
}

TEST(DenseKernels, ZeroInputGivesZero) {
  for (int j = 0; j < kDenseRowCount; ++j) {
    KernelCall call(DenseName(j));
    call.FillBytes(1, 0x5A);
    ASSERT_EQ(call.Run(), 0);
    for (int32_t v : call.Values<int32_t>(1)) ASSERT_EQ(v, 0) << DenseName(j);
  }
}

// Runs the product of kernel j with every operand `x` and every weight `w`.
std::vector<int32_t> UniformProduct(int j, int16_t x, int16_t w) {
  const DenseRow& t = kDenseRows[j];
  std::vector<int16_t> input(static_cast<size_t>(t.M) * t.K, x);
  // With all weights equal, the packed order makes no difference, so the array can be passed
  // without packing.
  std::vector<int16_t> weights(static_cast<size_t>(t.N) * t.K, w);
  std::vector<int32_t> out(static_cast<size_t>(t.M) * t.N, 0x5A5A5A5A);
  // A non-fatal check, since the fatal gtest macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(zelkor::DenseProduct(j, input.data(), weights.data(), out.data()), 0);
  return out;
}

TEST(DenseKernels, LargestMagnitudesAreExact) {
  for (int j = 0; j < kDenseRowCount; ++j) {
    SCOPED_TRACE(j);
    // 32385 is 255 * 127, the largest product of a code and a weight. All K terms share one sign,
    // so nothing cancels and the sum reaches the bound exactly; for K 2432 it is 78760320, well
    // inside int32.
    const int32_t bound = 32385 * kDenseRows[j].K;
    for (int32_t v : UniformProduct(j, -255, -127)) ASSERT_EQ(v, bound);
    for (int32_t v : UniformProduct(j, 255, -127)) ASSERT_EQ(v, -bound);
  }
  EXPECT_EQ(UniformProduct(0, -255, -127)[0], 78760320);
  EXPECT_EQ(UniformProduct(9, -255, -127)[0], 2590800);
}

TEST(DenseKernels, SumsBeyondInt32WrapAsTwosComplement) {
  // Operands outside the quantizer's range, which the kernel does not check: the sums wrap
  // modulo 2^32 instead of overflowing.
  for (int j : {0, 1, 4, 52}) {
    SCOPED_TRACE(j);
    const int64_t k = kDenseRows[j].K;
    // k is 64-bit and comes first, so the exact sum is formed without overflow; the cast to
    // uint32_t then reduces it modulo 2^32.
    const int32_t positive = static_cast<int32_t>(static_cast<uint32_t>(k * 32767 * 32767));
    // The name gives the sign of the exact sum, not of the wrapped one: for K 2432 the expected
    // value is +79691776.
    const int32_t negative = static_cast<int32_t>(static_cast<uint32_t>(k * -32768 * 32767));
    for (int32_t v : UniformProduct(j, 32767, 32767)) ASSERT_EQ(v, positive);
    for (int32_t v : UniformProduct(j, -32768, 32767)) ASSERT_EQ(v, negative);
  }
  EXPECT_EQ(UniformProduct(0, 32767, 32767)[0], -159381120);  // 2432 * 32767^2 mod 2^32
}

TEST(DenseKernels, KernelsSharingAnInputDoNotDependOnTheirOrder) {
  for (int first : {1, 18, 35}) {
    const int second = first + 1;
    KernelCall a(DenseName(first)), b(DenseName(second));
    // The same codes go into both calls, which requires the two kernels to have equal M and K.
    const std::vector<int16_t> codes = quantized_test::PseudoRandomCodes(a.Count(0), first);
    std::copy(codes.begin(), codes.end(), a.Data<int16_t>(0));
    std::copy(codes.begin(), codes.end(), b.Data<int16_t>(0));
    // Runs the later kernel first, the reverse of the suffix order, before either result is
    // checked.
    ASSERT_EQ(b.Run(), 0);
    ASSERT_EQ(a.Run(), 0);
    EXPECT_EQ(a.Values<int32_t>(1), quantized_test::ReferenceProduct(first, codes.data()));
    EXPECT_EQ(b.Values<int32_t>(1), quantized_test::ReferenceProduct(second, codes.data()));
  }
}

TEST(DenseKernels, UnknownMemberIsRefused) {
  // One-element buffers suffice only because the index must be refused before any operand is
  // touched. The two calls try the first index past the table and the one just below it.
  int16_t in[1] = {0};
  int32_t out[1] = {7};
  EXPECT_EQ(zelkor::DenseProduct(kDenseRowCount, in, in, out), -1);
  EXPECT_EQ(zelkor::DenseProduct(-1, in, in, out), -1);
  EXPECT_EQ(out[0], 7);
}

}  // namespace
