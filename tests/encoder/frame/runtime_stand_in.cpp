/*
 * Weak C entry points append what they receive to one process-wide state, which the functions in
 * stand_in expose and steer. The last error text sits apart from that state, one per thread, so it
 * has to be read on the thread that set it. Launches run their tasks in turn on the calling
 * thread.
 */
#include "encoder/frame/runtime_stand_in.h"

#include <stdlib.h>

#include "runtime/runtime_api.h"

namespace stand_in {
namespace {

struct State {
  std::vector<Registration> registrations;
  std::vector<WorkspaceCall> workspace;
  int errors = 0;
  int tasks = 1;
  int fail_take = 0;
  int fail_return = 0;
};

// Built on first use: the load-time registration may run before this file's initialisers.
State& S() {
  static State state;
  return state;
}

thread_local std::string last_error;

// Counts only while armed: with n = 2 the first call leaves 1 and gives false, the second reaches
// 0 and gives true, and later calls stay false.
bool Countdown(int& n) { return n > 0 && --n == 0; }

}  // namespace

std::vector<Registration>& Registrations() { return S().registrations; }
int ErrorCount() { return S().errors; }
void SetTaskCount(int n) { S().tasks = n; }
void FailWorkspaceTake(int nth) { S().fail_take = nth; }
void FailWorkspaceReturn(int nth) { S().fail_return = nth; }
std::vector<WorkspaceCall>& WorkspaceCalls() { return S().workspace; }

// Registrations, the error count and the last error text survive, so a test compares ErrorCount
// with an earlier reading.
void Reset() {
  S().workspace.clear();
  S().tasks = 1;
  S().fail_take = 0;
  S().fail_return = 0;
}

}  // namespace stand_in

using stand_in::S;

extern "C" {

__attribute__((weak)) void TVMAPISetLastError(const char* msg) {
  ++S().errors;
  stand_in::last_error = msg;
}

__attribute__((weak)) const char* TVMGetLastError(void) { return stand_in::last_error.c_str(); }

__attribute__((weak)) int TVMBackendRegisterSystemLibSymbol(const char* name, void* ptr) {
  S().registrations.push_back({name, ptr});
  return 0;
}

__attribute__((weak)) void* TVMBackendAllocWorkspace(int device_type, int device_id, uint64_t nbytes,
                                                     int dtype_code_hint, int dtype_bits_hint) {
  // A refused request is still recorded, with a null block.
  void* block = stand_in::Countdown(S().fail_take) ? nullptr : malloc(nbytes);
  S().workspace.push_back({true, device_type, device_id, nbytes, dtype_code_hint, dtype_bits_hint, block});
  return block;
}

__attribute__((weak)) int TVMBackendFreeWorkspace(int device_type, int device_id, void* ptr) {
  S().workspace.push_back({false, device_type, device_id, 0, 0, 0, ptr});
  free(ptr);
  // The block is already freed when this reports failure, so the caller must not return it again.
  return stand_in::Countdown(S().fail_return) ? -1 : 0;
}

__attribute__((weak)) int TVMBackendParallelLaunch(FTVMParallelLambda flambda, void* cdata, int num_task) {
  // A positive num_task wins over SetTaskCount: after SetTaskCount(3), a request of 0 runs 3 tasks
  // and a request of 2 runs 2.
  int n = num_task > 0 ? num_task : S().tasks;
  TVMParallelGroupEnv env{nullptr, n};
  int result = 0;
  for (int t = 0; t < n; ++t) {
    // A failure does not stop the loop; the remaining tasks still run.
    if (flambda(t, &env, cdata) != 0) result = -1;
  }
  return result;
}

}  // extern "C"
