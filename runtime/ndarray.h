// The dense CPU arrays callers allocate through TVMArrayAlloc, as the rest of the runtime sees them.
#ifndef ORVEL_ZELKOR_RUNTIME_NDARRAY_H
#define ORVEL_ZELKOR_RUNTIME_NDARRAY_H

namespace zelkor::runtime {

// True while handle is an array TVMArrayAlloc handed out and TVMArrayFree has not yet released.
bool IsLiveArray(const void* handle);

}  // namespace zelkor::runtime

#endif
