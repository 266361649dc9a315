// The contract every kernel keeps with the runtime, checked once for all of them from the signature
// table: results do not depend on the thread or task count; a failed launch, a failed task and a
// failed scratch request reach the caller; every scratch block is returned; nothing is written
// outside the output. Each kind's numbers are checked in its own test file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/frame/kernel_signature.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;
using zelkor::KernelDType;

constexpr int kCpu = 1;
// Bytes after each argument's elements that a call must leave alone (KernelCall's storage has at
// least this much room past every argument).
constexpr size_t kGuardBytes = 8;
constexpr uint8_t kGuardByte = 0xA5;
// The scratch requests checked one by one (the first ones of kernels that ask for one per tile).
constexpr int kMaxFailedRequest = 24;

// A bool element takes one byte in memory, as KernelCall stores it.
size_t ElementBytes(KernelDType t) { return (zelkor::GetKernelDTypeInfo(t).bits + 7) / 8; }

// A small deterministic generator, so every run of a kernel sees the same inputs.
struct Lcg {
  uint32_t state;
  uint32_t Next() { return state = state * 1664525u + 1013904223u; }
  int32_t Int(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }
  float Float() { return static_cast<float>(Int(-20000, 20000)) / 10000.0f; }
};

// A call of one kernel with inputs every kind accepts: floats in [-2, 2], int16 codes within the
// quantized range, modest int32 products, masks of 0 and 1, counters of a few chunks.
class ContractCall {
 public:
  explicit ContractCall(const std::string& name) : call(name) {
    Lcg rng{0x2545F491u};
    const zelkor::KernelSignature& sig = call.signature();
    for (int i = 0; i < call.num_args; ++i) {
      const int64_t n = call.Count(i);
      const KernelDType t = sig.args[i].dtype;
      bytes_.push_back(static_cast<size_t>(n) * ElementBytes(t));
      uint8_t* base = call.Data<uint8_t>(i);
      std::memset(base + bytes_[i], kGuardByte, kGuardBytes);
      if (i == call.num_args - 1) break;
      for (int64_t k = 0; k < n; ++k) {
        switch (t) {
          case KernelDType::kFloat32:
            call.Data<float>(i)[k] = rng.Float();
            break;
          case KernelDType::kInt32:
            call.Data<int32_t>(i)[k] = rng.Int(-5000, 5000);
            break;
          case KernelDType::kInt16:
            call.Data<int16_t>(i)[k] = static_cast<int16_t>(rng.Int(-127, 127));
            break;
          case KernelDType::kInt8:
          case KernelDType::kBool:
            call.Data<int8_t>(i)[k] = static_cast<int8_t>(rng.Int(0, 1));
            break;
          case KernelDType::kInt64:
            call.Data<int64_t>(i)[k] = 16 * rng.Int(0, 12);
            break;
        }
      }
    }
    inputs_ = Snapshot(call.num_args - 1);
  }

  // Runs with the output first filled with one byte pattern; the status.
  int Run() {
    const int out = call.num_args - 1;
    std::memset(call.Data<uint8_t>(out), 0x7F, bytes_[out]);
    return call.Run();
  }

  std::vector<uint8_t> Output() {
    const int out = call.num_args - 1;
    const uint8_t* p = call.Data<uint8_t>(out);
    return std::vector<uint8_t>(p, p + bytes_[out]);
  }

  // True when the inputs and every argument's guard bytes are as they were before any run.
  bool OnlyTheOutputWritten() {
    if (Snapshot(call.num_args - 1) != inputs_) return false;
    for (int i = 0; i < call.num_args; ++i) {
      const uint8_t* guard = call.Data<uint8_t>(i) + bytes_[i];
      for (size_t b = 0; b < kGuardBytes; ++b) {
        if (guard[b] != kGuardByte) return false;
      }
    }
    return true;
  }

  KernelCall call;

 private:
  std::vector<uint8_t> Snapshot(int args) {
    std::vector<uint8_t> all;
    for (int i = 0; i < args; ++i) {
      const uint8_t* p = call.Data<uint8_t>(i);
      all.insert(all.end(), p, p + bytes_[i]);
    }
    return all;
  }

  std::vector<size_t> bytes_;
  std::vector<uint8_t> inputs_;
};

std::vector<std::string> AllKernels() {
  std::vector<std::string> names;
  for (int i = 0; i < zelkor::kKernelCount; ++i) names.push_back(zelkor::kKernelSignatures[i].name);
  return names;
}

std::string ShortName(const testing::TestParamInfo<std::string>& info) {
  static const std::string kPrefix = "tvmgen_default_fused_";
  return info.param.substr(kPrefix.size());
}

class KernelContract : public RuntimeDefaultsAfter<testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override { RestoreRuntimeDefaults(); }
};

TEST_P(KernelContract, ResultsDoNotDependOnThreadsOrTasks) {
  ContractCall c(GetParam());
  ASSERT_EQ(c.Run(), 0) << TVMGetLastError();
  EXPECT_TRUE(c.OnlyTheOutputWritten());
  const std::vector<uint8_t> expected = c.Output();
  const struct {
    int threads, tasks;
  } kSettings[] = {{1, 1}, {1, 3}, {3, 0}, {3, 2}, {3, 7}, {4, 16}};
  for (const auto& s : kSettings) {
    RuntimeTestSetThreadCount(s.threads);
    RuntimeTestForceTaskCount(s.tasks);
    ASSERT_EQ(c.Run(), 0) << s.threads << " threads, " << s.tasks
                          << " tasks: " << TVMGetLastError();
    EXPECT_EQ(c.Output(), expected) << s.threads << " threads, " << s.tasks << " tasks";
    EXPECT_TRUE(c.OnlyTheOutputWritten()) << s.threads << " threads, " << s.tasks << " tasks";
  }
}

TEST_P(KernelContract, FailedLaunchesAndTasksReachTheCaller) {
  ContractCall c(GetParam());
  launch_control::PassThrough();
  ASSERT_EQ(c.Run(), 0) << TVMGetLastError();
  if (launch_control::LaunchCount() == 0) return;  // runs inline: no launch to fail
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    launch_control::ReturnStatus(-7);
    EXPECT_EQ(c.Run(), -7) << "the launch's result, unchanged (" << threads << " threads)";
    // The first and the last task of one and of three.
    for (int tasks : {1, 3}) {
      RuntimeTestForceTaskCount(tasks);
      for (int task : {0, tasks - 1}) {
        launch_control::FailTask(task);
        EXPECT_EQ(c.Run(), -1) << "task " << task << " of " << tasks << " failed (" << threads
                               << " threads)";
      }
    }
    RuntimeTestForceTaskCount(0);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0) << threads << " threads";
  }
}

// The n-th request fails for n = 1, 2, ... until the kernel makes fewer requests than n: the probe
// request after the call then takes the failure instead.
TEST_P(KernelContract, FailedScratchRequestsReachTheCallerAndScratchIsReturned) {
  ContractCall c(GetParam());
  ASSERT_EQ(c.Run(), 0) << TVMGetLastError();
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0) << "after a successful call";
  const std::vector<uint8_t> expected = c.Output();
  for (int n = 1; n <= kMaxFailedRequest; ++n) {
    RuntimeTestFailWorkspaceRequest(n);
    const int status = c.Run();
    void* probe = TVMBackendAllocWorkspace(kCpu, 0, 64, 2, 32);
    RuntimeTestFailWorkspaceRequest(0);
    if (probe == nullptr) {
      EXPECT_EQ(status, 0) << "the kernel made " << n - 1 << " requests, all granted";
      EXPECT_EQ(c.Output(), expected);
      break;
    }
    TVMBackendFreeWorkspace(kCpu, 0, probe);
    EXPECT_NE(status, 0) << "request " << n << " failed";
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0) << "request " << n << " failed";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelContract, testing::ValuesIn(AllKernels()), ShortName);

}  // namespace
