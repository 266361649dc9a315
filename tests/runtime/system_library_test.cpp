/*
 * Checks registration, lookup by name, calls and handle release through the C API, along with the
 * error text that failures leave. The tests share one process, and with it one system library and
 * one symbol table, so a name registered in one test stays registered for later ones. Lookups give
 * raw handles, which the tests wrap in Function so that they are freed when the test ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime_test_support.h"

namespace {

using namespace runtime_test;

TEST(SystemLibrary, ModuleContextIsFilledWhenTheLibraryIsBuilt) {
  // Reads the value saved before the first test, since another test may already have built the
  // library.
  EXPECT_EQ(ModuleContextAtStart(), nullptr);
  ModuleRef lib = SystemLib();
  ASSERT_NE(lib.get(), nullptr);
  void* ctx = ModuleContextValue();
  EXPECT_NE(ctx, nullptr);
  ModuleRef again = SystemLib();
  EXPECT_EQ(ModuleContextValue(), ctx);  // one library for the process
}

TEST(SystemLibrary, RegisteredKernelsAreCallableByName) {
  ModuleRef lib = SystemLib();
  TVMFunctionHandle f = nullptr;
  ASSERT_EQ(TVMModGetFunction(lib.get(), "test_add_one", 1, &f), 0);
  ASSERT_NE(f, nullptr);
  Function add_one(f);
  Array in({4}), out({4});
  for (int i = 0; i < 4; ++i) in.floats()[i] = static_cast<float>(i);
  ASSERT_EQ(Call(add_one.get(), {Handle(in.get()), Handle(out.get())}, {kTVMDLTensorHandle, kTVMDLTensorHandle}), 0);
  EXPECT_EQ(out.floats()[3], 4.0f);
}

TEST(SystemLibrary, AKernelFailureThroughACallCarriesItsMessage) {
  ModuleRef lib = SystemLib();
  TVMFunctionHandle f = nullptr;
  ASSERT_EQ(TVMModGetFunction(lib.get(), "test_fail", 1, &f), 0);
  Function fail(f);
  EXPECT_EQ(Call(fail.get(), {}, {}), -1);
  EXPECT_STREQ(TVMGetLastError(), "Assert fail: num_args == 2, test_fail: num_args should be 2");
}

TEST(SystemLibrary, AMissingFunctionIsReported) {
  ModuleRef lib = SystemLib();
  // The module context is a registered symbol, yet a lookup must not return it as a function.
  for (const char* name : {"no_such_kernel", "__tvm_module_ctx", "__nop"}) {
    // Starts non-null so that the null check proves the lookup wrote to it; the status stays 0 for
    // a missing name.
    TVMFunctionHandle f = reinterpret_cast<TVMFunctionHandle>(1);
    EXPECT_EQ(TVMModGetFunction(lib.get(), name, 1, &f), 0);
    EXPECT_EQ(f, nullptr) << name;
    EXPECT_EQ(std::string(TVMGetLastError()), std::string("no such function in module: ") + name);
  }
}

TEST(SystemLibrary, ADuplicateNameKeepsTheLaterAddress) {
  // Capture begins before the first registration, so the exact match also proves that this one
  // prints nothing.
  testing::internal::CaptureStderr();
  TVMBackendRegisterSystemLibSymbol(kDuplicateName, reinterpret_cast<void*>(DuplicateFirst));
  TVMBackendRegisterSystemLibSymbol(kDuplicateName, reinterpret_cast<void*>(DuplicateSecond));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: system library symbol test_duplicate registered twice; keeping the later address\n");
  ModuleRef lib = SystemLib();
  TVMFunctionHandle f = nullptr;
  ASSERT_EQ(TVMModGetFunction(lib.get(), kDuplicateName, 1, &f), 0);
  Function dup(f);
  // DuplicateSecond returns 2; the call turns that into -1 and puts the 2 in its message, which
  // shows that the later address was used.
  EXPECT_EQ(Call(dup.get(), {}, {}), -1);
  EXPECT_STREQ(TVMGetLastError(), "kernel test_duplicate failed with status 2");
}

TEST(SystemLibrary, RegistrationRefusesANullName) {
  EXPECT_NE(TVMBackendRegisterSystemLibSymbol(nullptr, nullptr), 0);
}

TEST(Globals, UnknownGlobalsYieldNoHandle) {
  TVMFunctionHandle f = reinterpret_cast<TVMFunctionHandle>(1);
  EXPECT_EQ(TVMFuncGetGlobal("runtime.NoSuchThing", &f), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_STREQ(TVMGetLastError(), "no such global function: runtime.NoSuchThing");
  EXPECT_NE(TVMFuncGetGlobal(nullptr, &f), 0);
  EXPECT_NE(TVMFuncGetGlobal("runtime.SystemLib", nullptr), 0);
}

TEST(Globals, SystemLibTakesNoArguments) {
  Function f = Global("runtime.SystemLib");
  TVMValue ret;
  // Set to -1 so the check below shows that a failed call still writes the return type.
  int code = -1;
  EXPECT_EQ(Call(f.get(), {Int(1)}, {kTVMArgInt}, &ret, &code), -1);
  EXPECT_EQ(code, kTVMNullptr);
  EXPECT_STREQ(TVMGetLastError(), "runtime.SystemLib: expects 0 arguments, got 1");
}

TEST(Handles, StaleAndForeignHandlesAreRefused) {
  Function f = Global("runtime.SystemLib");
  // Gives up ownership, or the destructor would free the handle a third time.
  TVMFunctionHandle raw = f.release();
  EXPECT_EQ(TVMFuncFree(raw), 0);
  EXPECT_NE(TVMFuncFree(raw), 0);
  EXPECT_STREQ(TVMGetLastError(), "TVMFuncFree: invalid function handle");
  TVMValue ret;
  int code = 0;
  EXPECT_NE(TVMFuncCall(raw, nullptr, nullptr, 0, &ret, &code), 0);
  int local = 0;
  EXPECT_NE(TVMModFree(&local), 0);
  EXPECT_NE(TVMModFree(nullptr), 0);
  TVMFunctionHandle out = nullptr;
  EXPECT_NE(TVMModGetFunction(&local, "run", 1, &out), 0);
  EXPECT_STREQ(TVMGetLastError(), "invalid module handle");
  EXPECT_NE(TVMFuncFree(nullptr), 0);
}

TEST(Handles, AFunctionOutlivesItsModuleHandle) {
  TVMFunctionHandle f = nullptr;
  {
    ModuleRef lib = SystemLib();
    ASSERT_EQ(TVMModGetFunction(lib.get(), "test_add_one", 1, &f), 0);
  }
  // The module handle is already freed here; the function handle must keep what it needs by
  // itself.
  Function add_one(f);
  Array in({2}), out({2});
  EXPECT_EQ(Call(add_one.get(), {Handle(in.get()), Handle(out.get())}, {kTVMDLTensorHandle, kTVMDLTensorHandle}), 0);
  EXPECT_EQ(out.floats()[1], 1.0f);
}

}  // namespace
