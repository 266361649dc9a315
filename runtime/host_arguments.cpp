#include "runtime/host_arguments.h"

#include "runtime/ndarray.h"
#include "runtime/runtime_error.h"

namespace zelkor::runtime {

void ScreenHostArguments(const std::string& function, const TVMValue* values, const int* codes, int count,
                         TVMValue* screened) {
  for (int i = 0; i < count; ++i) screened[i] = values[i];
  for (int i = 0; i < count; ++i) {
    if (codes[i] == kTVMNullptr) {
      screened[i].v_handle = nullptr;
    } else if (codes[i] == kTVMNDArrayHandle && !IsLiveArray(screened[i].v_handle)) {
      throw RuntimeError(function + ": argument " + std::to_string(i) +
                         " (type code 13) is not an array allocated by TVMArrayAlloc");
    }
  }
}

}  // namespace zelkor::runtime
