#include "encoder/frame/kernel_registration.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "encoder/frame/kernel_signature.h"
#include "encoder/frame/runtime_stand_in.h"

namespace {

using zelkor::KernelEntryRow;
using zelkor::kKernelCount;
using zelkor::kKernelEntryTable;

int StubKernel(TVMValue*, int*, int, TVMValue*, int*, void*) { return 0; }
// A second function gives the second entry an address of its own, so a mix-up between rows would
// show.
int OtherStubKernel(TVMValue*, int*, int, TVMValue*, int*, void*) { return 0; }

// The registration callback is a plain function pointer and cannot carry state, so it writes to
// this shared list, which a test clears before use.
std::vector<stand_in::Registration> recorded;
int Record(const char* name, void* address) {
  recorded.push_back({name, address});
  return 0;
}

TEST(KernelRegistration, ContextFirstThenEveryRowInRowOrder) {
  const KernelEntryRow rows[] = {
      {"tvmgen_default_fused_add", &StubKernel},
      {"tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_",
       &OtherStubKernel},
  };
  void* ctx = nullptr;
  recorded.clear();
  EXPECT_EQ(zelkor::RegisterKernelTable(rows, 2, &ctx, &Record), 2);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].name, "__tvm_module_ctx");
  EXPECT_EQ(recorded[0].address, &ctx);
  EXPECT_EQ(recorded[1].name, rows[0].name);
  EXPECT_EQ(recorded[1].address, reinterpret_cast<void*>(&StubKernel));
  EXPECT_EQ(recorded[2].name, rows[1].name);
  EXPECT_EQ(recorded[2].address, reinterpret_cast<void*>(&OtherStubKernel));
}

TEST(KernelRegistration, TableHoldsEveryKernelInByteOrder) {
  ASSERT_EQ(kKernelCount, 280);
  EXPECT_STREQ(kKernelEntryTable[0].name, "tvmgen_default_fused_add");
  EXPECT_STREQ(kKernelEntryTable[kKernelCount - 1].name,
               "tvmgen_default_fused_transpose_subtract_exp_add_log_equal_where_multiply_subtract_subtract_2");
  for (int i = 0; i < kKernelCount; ++i) {
    // Both tables must keep the same row order, since an index is used for either one.
    EXPECT_STREQ(kKernelEntryTable[i].name, zelkor::kKernelSignatures[i].name);
    if (i > 0) {
      // The strict comparison also rules out duplicate names.
      EXPECT_LT(strcmp(kKernelEntryTable[i - 1].name, kKernelEntryTable[i].name), 0) << i;
    }
  }
  // Members numbered 10 to 19 sort between 1 and 2.
  const KernelEntryRow* max1 = nullptr;
  for (int i = 0; i < kKernelCount; ++i) {
    if (strcmp(kKernelEntryTable[i].name, "tvmgen_default_fused_max_1") == 0) max1 = &kKernelEntryTable[i];
  }
  // Name 1 is a prefix of 10 to 19, so those ten rows follow it directly and 2 comes at offset 11.
  ASSERT_NE(max1, nullptr);
  EXPECT_STREQ(max1[1].name, "tvmgen_default_fused_max_10");
  EXPECT_STREQ(max1[10].name, "tvmgen_default_fused_max_19");
  EXPECT_STREQ(max1[11].name, "tvmgen_default_fused_max_2");
}

TEST(KernelRegistration, LoadTimeRegistrationMatchesTheTable) {
  zelkor_encoder_kernels_link();
  // What the initialiser handed the runtime before main: the context, then every kernel.
  std::vector<stand_in::Registration> expected = {{"__tvm_module_ctx", &zelkor::encoder_module_ctx}};
  for (int i = 0; i < kKernelCount; ++i) {
    ASSERT_NE(kKernelEntryTable[i].entry, nullptr) << kKernelEntryTable[i].name;
    expected.push_back({kKernelEntryTable[i].name, reinterpret_cast<void*>(kKernelEntryTable[i].entry)});
  }
  const auto& got = stand_in::Registrations();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name) << i;
    EXPECT_EQ(got[i].address, expected[i].address) << i;
  }
  EXPECT_EQ(zelkor::encoder_module_ctx, nullptr) << "filled only when the system library is built";
}

}  // namespace
