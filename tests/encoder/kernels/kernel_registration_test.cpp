// Every kernel the network gives a kind is built and registered under its name, and reachable
// through the runtime's system library as the graph executor reaches it.
#include <gtest/gtest.h>

#include <string>

#include "encoder/frame/kernel_registration.h"
#include "encoder/frame/kernel_signature.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "runtime/runtime_api.h"

namespace {

// Walks the signature, kind and entry tables in parallel, so it relies on index i naming the same
// kernel in all three.
TEST(KernelRegistration, EveryKernelOfAKindHasAnEntry) {
  int quantized = 0;
  int built = 0;
  for (int i = 0; i < zelkor::kKernelCount; ++i) {
    const zelkor::KernelSignature& sig = zelkor::kKernelSignatures[i];
    const bool has_kind = zelkor::kKernelKindOf[i].kind != nullptr;
    if (sig.family == zelkor::KernelCheckFamily::kQuantized) {
      ++quantized;
      EXPECT_TRUE(has_kind) << sig.name;
    }
    // Checked outside has_kind, so a row without a kind needs an entry as well.
    EXPECT_NE(zelkor::kKernelEntryTable[i].entry, nullptr) << sig.name;
    built += has_kind ? 1 : 0;
  }
  // The totals are fixed numbers, so a kernel gaining or losing its kind fails here even when each
  // row passes on its own. With every quantized kernel having a kind, 280 - 114 = 166 built
  // kernels come from the other families.
  EXPECT_EQ(quantized, 114);
  EXPECT_EQ(built, 280);
}

class SystemLibrary : public testing::Test {
 protected:
  // A fatal assertion here skips the test body but not TearDown, which is why module_ starts as
  // null and is tested before it is freed. The type code is checked before v_handle is read as a
  // module.
  void SetUp() override {
    TVMFunctionHandle get = nullptr;
    ASSERT_EQ(TVMFuncGetGlobal("runtime.SystemLib", &get), 0) << TVMGetLastError();
    TVMValue ret;
    int code = 0;
    ASSERT_EQ(TVMFuncCall(get, nullptr, nullptr, 0, &ret, &code), 0) << TVMGetLastError();
    ASSERT_EQ(code, kTVMModuleHandle);
    module_ = ret.v_handle;
  }
  void TearDown() override {
    if (module_ != nullptr) TVMModFree(module_);
  }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; callers
  // therefore test the handle for null themselves, and free it with TVMFuncFree. The 0 keeps the
  // lookup to this module, without its imports.
  TVMFunctionHandle Function(const char* name) {
    TVMFunctionHandle f = nullptr;
    EXPECT_EQ(TVMModGetFunction(module_, name, 0, &f), 0) << TVMGetLastError();
    return f;
  }

  TVMModuleHandle module_ = nullptr;
};

TEST_F(SystemLibrary, SuppliesEveryBuiltKernel) {
  for (int i = 0; i < zelkor::kKernelCount; ++i) {
    const zelkor::KernelSignature& sig = zelkor::kKernelSignatures[i];
    if (zelkor::kKernelKindOf[i].kind == nullptr) continue;
    TVMFunctionHandle f = Function(sig.name);
    EXPECT_NE(f, nullptr) << sig.name;
    if (f != nullptr) TVMFuncFree(f);
  }
  EXPECT_NE(zelkor::encoder_module_ctx, nullptr) << "filled when the library is built";
}

TEST_F(SystemLibrary, CallsReachTheKernelAndCarryItsMessage) {
  TVMFunctionHandle f = Function("tvmgen_default_fused_min_19");
  ASSERT_NE(f, nullptr);
  quantized_test::KernelCall call("tvmgen_default_fused_min_19");
  // One negative element among zeros: an output of -4.5 shows that the kernel read this input and
  // wrote this output.
  call.Data<float>(0)[639] = -4.5f;
  TVMValue ret;
  int code = 0;
  ASSERT_EQ(TVMFuncCall(f, call.values, call.codes, 2, &ret, &code), 0) << TVMGetLastError();
  EXPECT_EQ(*call.Data<float>(1), -4.5f);

  // The output now claims device 2 while the input stays on device 0, so the call must fail with
  // the kernel's own text in TVMGetLastError.
  call.tensor[1].device.device_id = 2;
  EXPECT_NE(TVMFuncCall(f, call.values, call.codes, 2, &ret, &code), 0);
  EXPECT_NE(std::string(TVMGetLastError())
                .find("Assert fail: dev_id == T.tvm_struct_get(p0_red, 0, 9, \"int32\"), Argument "
                      "tvmgen_default_fused_min_19.p0_red.device_id has an unsatisfied constraint"),
            std::string::npos)
      << TVMGetLastError();
  TVMFuncFree(f);
}

// A host that marks an argument as null (type code 4) but leaves a pointer in it, or passes an array
// handle (type code 13) the runtime never gave out, gets a failed call, not a kernel reading through
// foreign memory.
TEST_F(SystemLibrary, NullsAndForeignArrayHandlesNeverReachTheKernelAsTensors) {
  TVMFunctionHandle f = Function("tvmgen_default_fused_min_19");
  ASSERT_NE(f, nullptr);
  quantized_test::KernelCall call("tvmgen_default_fused_min_19");
  TVMValue ret;
  int code = 0;
  // Only the type code changes; values[0] still holds the tensor's address.
  call.codes[0] = kTVMNullptr;
  EXPECT_NE(TVMFuncCall(f, call.values, call.codes, 2, &ret, &code), 0);
  EXPECT_NE(std::string(TVMGetLastError()).find("is expected to have non-NULL DLTensor* pointer"), std::string::npos)
      << TVMGetLastError();

  call.codes[0] = kTVMNDArrayHandle;
  EXPECT_NE(TVMFuncCall(f, call.values, call.codes, 2, &ret, &code), 0);
  EXPECT_STREQ(TVMGetLastError(),
               "tvmgen_default_fused_min_19: argument 0 (type code 13) is not an array allocated by TVMArrayAlloc");

  // With the code put back, the same handle and arguments work again, so the two refused calls
  // left nothing behind.
  call.codes[0] = kTVMDLTensorHandle;
  EXPECT_EQ(TVMFuncCall(f, call.values, call.codes, 2, &ret, &code), 0) << TVMGetLastError();
  TVMFuncFree(f);
}

}  // namespace
