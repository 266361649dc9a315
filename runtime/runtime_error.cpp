// Per-thread last error: kernels record their message here and the engine reads it after a failed call.
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"

namespace zelkor::runtime {
namespace {
std::string& Slot() {
  thread_local std::string slot;
  return slot;
}
}  // namespace

void SetLastError(const std::string& message) { Slot() = message; }
void ClearLastError() { Slot().clear(); }
const std::string& LastError() { return Slot(); }

}  // namespace zelkor::runtime

extern "C" const char* TVMGetLastError(void) { return zelkor::runtime::LastError().c_str(); }

extern "C" void TVMAPISetLastError(const char* msg) {
  try {
    zelkor::runtime::SetLastError(msg != nullptr ? msg : "");
  } catch (...) {
    // Out of memory while recording: the slot keeps its previous text.
  }
}
