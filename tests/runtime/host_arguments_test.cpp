// What a host passes to a packed call is screened before the callee reads it: a null carries no
// pointer, and an array handle must be a live array of this runtime.
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime_test_support.h"

namespace {

using namespace runtime_test;

class HostArguments : public testing::Test {
 protected:
  void SetUp() override {
    TVMFunctionHandle f = nullptr;
    ASSERT_EQ(TVMModGetFunction(lib_.get(), "test_peek", 1, &f), 0) << TVMGetLastError();
    peek_ = Function(f);
  }
  ModuleRef lib_ = SystemLib();
  Function peek_;
};

TEST_F(HostArguments, ANullCarriesNoPointerWhateverItsValue) {
  Array array({4});
  float foreign[4] = {0};
  ASSERT_EQ(Call(peek_.get(), {Handle(foreign), Handle(array.get()), Handle(nullptr)},
                 {kTVMNullptr, kTVMNDArrayHandle, kTVMNullptr}),
            0)
      << TVMGetLastError();
  const RecordedCall& r = LastRecordedCall();
  ASSERT_EQ(r.num_args, 3);
  EXPECT_EQ(r.tensors[0], nullptr);
  EXPECT_EQ(r.tensors[1], array.get());
  EXPECT_EQ(r.tensors[2], nullptr);
  EXPECT_EQ(r.type_codes, (std::vector<int>{kTVMNullptr, kTVMNDArrayHandle, kTVMNullptr}));
}

TEST_F(HostArguments, ArrayHandlesThatAreNotLiveArraysAreRefused) {
  Array live({4});
  float data[4] = {0};
  int64_t shape[] = {4};
  DLTensor foreign{data, {kDLCPU, 0}, 1, {kDLFloat, 32, 1}, shape, nullptr, 0};
  TVMArrayHandle freed = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 1, kDLFloat, 32, 1, kDLCPU, 0, &freed), 0);
  ASSERT_EQ(TVMArrayFree(freed), 0);
  for (void* handle : {static_cast<void*>(&foreign), static_cast<void*>(freed), static_cast<void*>(nullptr),
                       static_cast<void*>(data)}) {
    const int calls = LastRecordedCall().calls;
    EXPECT_EQ(Call(peek_.get(), {Handle(live.get()), Handle(handle)}, {kTVMNDArrayHandle, kTVMNDArrayHandle}), -1);
    EXPECT_STREQ(TVMGetLastError(), "test_peek: argument 1 (type code 13) is not an array allocated by TVMArrayAlloc");
    EXPECT_EQ(LastRecordedCall().calls, calls) << "the kernel was called";
  }
  // The same descriptor passed as a tensor (type code 7) is the host's own and goes through.
  EXPECT_EQ(Call(peek_.get(), {Handle(live.get()), Handle(&foreign)}, {kTVMNDArrayHandle, kTVMDLTensorHandle}), 0);
  EXPECT_EQ(LastRecordedCall().tensors[1], &foreign);
}

}  // namespace
