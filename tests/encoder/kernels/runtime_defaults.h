// Restores the runtime's defaults after a kernel test, also when one fails half-way: the launch
// goes to the runtime unchanged, no workspace request is made to fail, the task count is the
// runtime's own and one thread runs.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_RUNTIME_DEFAULTS_H
#define ZELKOR_TESTS_ENCODER_KERNELS_RUNTIME_DEFAULTS_H

#include <gtest/gtest.h>

#include "launch_control.h"
#include "runtime/runtime_test_hooks.h"

inline void RestoreRuntimeDefaults() {
  launch_control::PassThrough();
  RuntimeTestFailWorkspaceRequest(0);
  RuntimeTestForceTaskCount(0);
  RuntimeTestSetThreadCount(1);
}

template <typename Base = testing::Test>
class RuntimeDefaultsAfter : public Base {
 protected:
  void TearDown() override { RestoreRuntimeDefaults(); }
};

#endif
