// Steers the runtime's parallel launch as the quantized kernels see it. The test program links
// with --wrap=TVMBackendParallelLaunch, so every launch of a kernel comes here first; by default
// it goes on to the real runtime unchanged.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_LAUNCH_CONTROL_H
#define ZELKOR_TESTS_ENCODER_KERNELS_LAUNCH_CONTROL_H

namespace launch_control {

// Every launch goes to the runtime unchanged (the default).
void PassThrough();
// Launches return `status` without running any task.
void ReturnStatus(int status);
// Launches go to the runtime, and task `task` returns -1 after doing its work.
void FailTask(int task);
// Launches run only task `task` of `num_task`, inline, and return what it returns.
void RunOnlyTask(int task, int num_task);

// Launches seen since the last mode change, and the task count the last one asked for.
int LaunchCount();
int LastRequestedTaskCount();

// Restores the default mode on destruction, also when a test fails half-way.
struct Scope {
  ~Scope() { PassThrough(); }
};

}  // namespace launch_control

#endif
