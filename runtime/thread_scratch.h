// Scratch from the workspace pool the calling thread holds, for the library's own code outside
// kernels (the operators of the prediction and joint networks), so blocks of the same sizes asked
// for every chunk are reused instead of coming from the C library's heap each time; and the hold
// that keeps a thread's pool with it across many requests.
#ifndef ORVEL_ZELKOR_RUNTIME_THREAD_SCRATCH_H
#define ORVEL_ZELKOR_RUNTIME_THREAD_SCRATCH_H

#include <cstdint>

namespace zelkor::runtime {

// At least nbytes of 64-byte aligned memory (contents unspecified), or nullptr when memory runs out
// or the size passes the allocation limit. Never throws; the kernels' failure hook does not apply.
void* TakeThreadScratch(uint64_t nbytes);
// Gives back a block TakeThreadScratch handed out on this thread; nothing happens for nullptr.
void ReturnThreadScratch(void* block);

// While one lives on a thread, the pool the thread leases stays with it even when every block is
// back, so a run of many kernels leases once (a graph run holds one; the runtime's worker threads
// hold theirs for good). Lives and dies on one thread.
class ScratchHold {
 public:
  ScratchHold();
  ~ScratchHold();
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;
};

}  // namespace zelkor::runtime

#endif
