// The arguments a host passes to a packed call, made safe for the callee to read.
#ifndef ORVEL_ZELKOR_RUNTIME_HOST_ARGUMENTS_H
#define ORVEL_ZELKOR_RUNTIME_HOST_ARGUMENTS_H

#include <string>
#include <vector>

#include "runtime/runtime_api.h"

namespace zelkor::runtime {

// A copy of the count values in which a null (type code 4) carries no pointer, whatever the host left
// in it, so that no callee follows it. Throws RuntimeError naming the function when an array handle
// (type code 13) is not a live array of this runtime.
std::vector<TVMValue> ScreenHostArguments(const std::string& function, const TVMValue* values,
                                          const int* codes, int count);

}  // namespace zelkor::runtime

#endif
