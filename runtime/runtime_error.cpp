// Per-thread last error: kernels record their message here and the engine reads it after a failed call.
// A fixed buffer, so that recording never allocates (the message of an exhausted heap included) and
// a thread's first error registers no destructor, which itself would need memory.
#include <cstring>

#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"

namespace zelkor::runtime {
namespace {
thread_local char t_last_error[kLastErrorBytes];
}  // namespace

void SetLastError(const char* message) {
  std::strncpy(t_last_error, message, kLastErrorBytes - 1);
  t_last_error[kLastErrorBytes - 1] = '\0';
}
void SetLastError(const std::string& message) { SetLastError(message.c_str()); }
void ClearLastError() { t_last_error[0] = '\0'; }
const char* LastError() { return t_last_error; }

}  // namespace zelkor::runtime

extern "C" const char* TVMGetLastError(void) { return zelkor::runtime::LastError(); }

extern "C" void TVMAPISetLastError(const char* msg) { zelkor::runtime::SetLastError(msg != nullptr ? msg : ""); }
