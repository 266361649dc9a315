// Stand-in for the runtime's backend interface in this test program: records what the kernels'
// frame and the registration hand to the runtime and lets a test steer task counts and
// workspace failures. Its definitions are weak, so a linked runtime's own take precedence.
#ifndef ZELKOR_TESTS_ENCODER_FRAME_RUNTIME_STAND_IN_H
#define ZELKOR_TESTS_ENCODER_FRAME_RUNTIME_STAND_IN_H

#include <stdint.h>

#include <string>
#include <vector>

namespace stand_in {

struct Registration {
  std::string name;
  void* address;
};

struct WorkspaceCall {
  bool take;  // false: a return
  int device_type;
  int device_id;
  uint64_t nbytes;
  int dtype_code;
  int dtype_bits;
  void* block;
};

// Everything registered so far, load time included.
std::vector<Registration>& Registrations();
// Number of TVMAPISetLastError calls so far.
int ErrorCount();
// Task count of every launch (default 1); launches return -1 when a task fails.
void SetTaskCount(int n);
// Make the n-th next workspace request (1 = the next) or return fail; 0 disarms.
void FailWorkspaceTake(int nth);
void FailWorkspaceReturn(int nth);
std::vector<WorkspaceCall>& WorkspaceCalls();
void Reset();

}  // namespace stand_in

#endif
