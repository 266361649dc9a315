// Scratch from the calling thread's workspace pool for the library's own code outside kernels
// (the operators of the prediction and joint networks), so blocks of the same sizes asked for every
// chunk are reused instead of coming from the C library's heap each time.
#ifndef ORVEL_ZELKOR_RUNTIME_THREAD_SCRATCH_H
#define ORVEL_ZELKOR_RUNTIME_THREAD_SCRATCH_H

#include <cstdint>

namespace zelkor::runtime {

// At least nbytes of 64-byte aligned memory (contents unspecified), or nullptr when memory runs out
// or the size passes the allocation limit. Never throws; the kernels' failure hook does not apply.
void* TakeThreadScratch(uint64_t nbytes);
// Gives back a block TakeThreadScratch handed out on this thread; nothing happens for nullptr.
void ReturnThreadScratch(void* block);

}  // namespace zelkor::runtime

#endif
