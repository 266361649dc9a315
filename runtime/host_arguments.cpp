/*
 * Copies the host's argument values, clears the pointer of each null and refuses array handles
 * that are not live, leaving the host's own array unchanged.
 */
#include "runtime/host_arguments.h"

#include "runtime/ndarray.h"
#include "runtime/runtime_error.h"

namespace zelkor::runtime {

std::vector<TVMValue> ScreenHostArguments(const std::string& function, const TVMValue* values,
                                          const int* codes, int count) {
  std::vector<TVMValue> screened(values, values + count);
  for (int i = 0; i < count; ++i) {
    if (codes[i] == kTVMNullptr) {
      // Only the copy is cleared; codes are read but not altered.
      screened[i].v_handle = nullptr;
    } else if (codes[i] == kTVMNDArrayHandle && !IsLiveArray(screened[i].v_handle)) {
      throw RuntimeError(function + ": argument " + std::to_string(i) +
                         " (type code 13) is not an array allocated by TVMArrayAlloc");
    }
  }
  return screened;
}

}  // namespace zelkor::runtime
