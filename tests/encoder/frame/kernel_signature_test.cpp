/*
 * Guards the generated-looking table of kernel signatures through lookups, totals and a full list
 * of its exceptions. Totals catch an accidental edit in some row, while the exact set of wide
 * comparisons names the row that changed.
 */
#include "encoder/frame/kernel_signature.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

namespace {

using zelkor::FindKernelSignature;
using zelkor::KernelDType;
using zelkor::kKernelCount;
using zelkor::kKernelSignatures;

TEST(KernelSignatures, OneRowPerKernelFoundByName) {
  ASSERT_EQ(kKernelCount, 280);
  for (int i = 0; i < kKernelCount; ++i) {
    // Compares addresses, not contents: lookup by name and by id must both return the table's own
    // row, so the id's number has to equal the row index.
    EXPECT_EQ(FindKernelSignature(kKernelSignatures[i].name), &kKernelSignatures[i]);
    EXPECT_EQ(&zelkor::GetKernelSignature(static_cast<zelkor::KernelId>(i)), &kKernelSignatures[i]);
  }
  EXPECT_EQ(&zelkor::GetKernelSignature(zelkor::KernelId::nn_softmax_1),
            FindKernelSignature("tvmgen_default_fused_nn_softmax_1"));
  EXPECT_EQ(FindKernelSignature("tvmgen_default_fused_nn_softmax_3"), nullptr);
  EXPECT_EQ(FindKernelSignature("__nop"), nullptr);
  EXPECT_EQ(FindKernelSignature(nullptr), nullptr);
}

// The six counts add up to 740 arguments. Changing one argument's type moves two of them, which
// makes a slip easy to trace.
TEST(KernelSignatures, ArgumentTypesOverAllKernels) {
  std::map<KernelDType, int> counts;
  for (const auto& sig : kKernelSignatures) {
    for (int i = 0; i < sig.num_args; ++i) ++counts[sig.args[i].dtype];
  }
  EXPECT_EQ(counts[KernelDType::kFloat32], 538);
  EXPECT_EQ(counts[KernelDType::kInt32], 106);
  EXPECT_EQ(counts[KernelDType::kInt16], 73);
  EXPECT_EQ(counts[KernelDType::kInt8], 11);
  EXPECT_EQ(counts[KernelDType::kBool], 9);
  EXPECT_EQ(counts[KernelDType::kInt64], 3);
}

TEST(KernelSignatures, QuantizedFamilyComparesOn32Bits) {
  int quantized = 0;
  for (const auto& sig : kKernelSignatures) {
    if (sig.family != zelkor::KernelCheckFamily::kQuantized) continue;
    ++quantized;
    for (int i = 0; i < sig.num_args; ++i) {
      // The masks are joined with a bitwise or, so the result is 0 only when all three are 0.
      EXPECT_EQ(sig.args[i].extent64 | sig.args[i].stride64 | sig.args[i].stride_widened, 0) << sig.name;
    }
  }
  EXPECT_EQ(quantized, 114);
}

// Every kernel with a comparison not in the plain 32-bit form, and where.
TEST(KernelSignatures, WideComparisonsAreWhereTheKernelsHaveThem) {
  // Entries have the form kernel.parameter. The expected side adds 6, 6, 3 and 12 of them, 27 in
  // all, and comparing whole sets reports missing and surplus entries alike.
  std::set<std::string> wide;
  for (const auto& sig : kKernelSignatures) {
    for (int i = 0; i < sig.num_args; ++i) {
      const auto& a = sig.args[i];
      if (a.extent64 | a.stride64 | a.stride_widened) wide.insert(std::string(sig.name) + "." + a.name);
    }
  }
  std::set<std::string> expected;
  const std::string p = "tvmgen_default_fused_";
  for (const char* s : {"", "_1", "_2", "_3", "_4", "_5"}) expected.insert(p + "nn_conv1d_add" + s + ".p0");
  for (const char* s : {"_3", "_4", "_5", "_9", "_13", "_17"}) expected.insert(p + "strided_slice" + s + ".p0");
  for (const char* s : {"", "_1", "_2"}) {
    expected.insert(p + "strided_slice_expand_dims_broadcast_to_cast" + s + ".T_cast");
  }
  const std::string glu =
      p + "reshape_cast_multiply_multiply_add_strided_slice_strided_slice_sigmoid_mul_a401580945409867_";
  // The base name ends in an underscore, so the numbered members have two before the number.
  for (const char* s : {"", "_1", "_2", "_3", "_4", "_5"}) {
    expected.insert(glu + s + ".p2");
    expected.insert(glu + s + ".T_concat");
  }
  EXPECT_EQ(wide, expected);

  const auto* causal = FindKernelSignature("tvmgen_default_fused_nn_conv1d_add_4");
  ASSERT_NE(causal, nullptr);
  EXPECT_EQ(causal->args[0].shape[2], 11);
  // Bit k of a mask stands for dimension k. Here the extent of dimension 2 is compared in 64 bits,
  // and the next line marks only the stride of dimension 1 as widened.
  EXPECT_EQ(causal->args[0].extent64, 1 << 2);
  EXPECT_EQ(causal->args[0].stride_widened, 1 << 1);
  EXPECT_EQ(causal->args[0].stride64, 0);
  const auto* mask = FindKernelSignature("tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast_1");
  ASSERT_NE(mask, nullptr);
  // 0x7 covers the extents of dimensions 0 to 2, while 0x6 covers the strides of 1 and 2 only.
  EXPECT_EQ(mask->args[1].extent64, 0x7);
  EXPECT_EQ(mask->args[1].stride64, 0x6);
}

}  // namespace
