/*
 * Decides what happens to each parallel launch from one process-wide state. A test picks a mode,
 * which also clears the counters, and then runs a kernel. The wrapper records the launch first and
 * then returns a fixed status, runs a single task inline, or forwards to the real runtime, with or
 * without a failing task. Launches that never reach the runtime are therefore counted too.
 */
#include "launch_control.h"

#include "runtime/runtime_api.h"

namespace launch_control {
namespace {

enum class Mode { kPass, kStatus, kFailTask, kOneTask };

struct State {
  Mode mode = Mode::kPass;
  int status = 0;
  int task = 0;
  int num_task = 1;
  int launches = 0;
  // -1 means no launch yet; 0 is a real request, in which the runtime chooses the count.
  int requested = -1;
};

State& S() {
  static State state;
  return state;
}

void Set(Mode mode, int status, int task, int num_task) {
  State& s = S();
  s.mode = mode;
  s.status = status;
  s.task = task;
  s.num_task = num_task;
  s.launches = 0;
  s.requested = -1;
}

struct FailingTask {
  FTVMParallelLambda lambda;
  void* cdata;
  int failing;
};

int RunThenFail(int task_id, TVMParallelGroupEnv* penv, void* cdata) {
  auto* f = static_cast<FailingTask*>(cdata);
  int status = f->lambda(task_id, penv, f->cdata);
  return task_id == f->failing ? -1 : status;
}

}  // namespace

void PassThrough() { Set(Mode::kPass, 0, 0, 1); }
void ReturnStatus(int status) { Set(Mode::kStatus, status, 0, 1); }
void FailTask(int task) { Set(Mode::kFailTask, 0, task, 1); }
void RunOnlyTask(int task, int num_task) { Set(Mode::kOneTask, 0, task, num_task); }
int LaunchCount() { return S().launches; }
int LastRequestedTaskCount() { return S().requested; }

}  // namespace launch_control

extern "C" int __real_TVMBackendParallelLaunch(FTVMParallelLambda flambda, void* cdata, int num_task);

extern "C" int __wrap_TVMBackendParallelLaunch(FTVMParallelLambda flambda, void* cdata, int num_task) {
  using launch_control::Mode;
  launch_control::State& s = launch_control::S();
  ++s.launches;
  s.requested = num_task;
  switch (s.mode) {
    case Mode::kStatus:
      return s.status;
    case Mode::kFailTask: {
      // This record can live on the stack because the real launch returns only after its tasks
      // have finished with it.
      launch_control::FailingTask f{flambda, cdata, s.task};
      return __real_TVMBackendParallelLaunch(&launch_control::RunThenFail, &f, num_task);
    }
    case Mode::kOneTask: {
      TVMParallelGroupEnv env{nullptr, s.num_task};
      return flambda(s.task, &env, cdata);
    }
    case Mode::kPass:
      break;
  }
  return __real_TVMBackendParallelLaunch(flambda, cdata, num_task);
}
