// The arguments a host passes to a packed call, made safe for the callee to read.
#ifndef ORVEL_ZELKOR_RUNTIME_HOST_ARGUMENTS_H
#define ORVEL_ZELKOR_RUNTIME_HOST_ARGUMENTS_H

#include <string>

#include "runtime/runtime_api.h"

namespace zelkor::runtime {

// Copies the count values into screened[0 .. count-1] (so a call with few arguments needs no
// allocation), where a null (type code 4) carries no pointer, whatever the host left
// in it, so that no callee follows it. Throws RuntimeError naming the function when an array handle
// (type code 13) is not a live array of this runtime.
void ScreenHostArguments(const std::string& function, const TVMValue* values, const int* codes,
                         int count, TVMValue* screened);

}  // namespace zelkor::runtime

#endif
