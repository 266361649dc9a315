// Per-thread scratch for kernels: blocks are handed out and returned in LIFO order and kept for reuse.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_test_hooks.h"

namespace zelkor::runtime {
namespace {

struct Block {
  AlignedBuffer memory;
  uint64_t capacity = 0;
};

class WorkspacePool {
 public:
  void* Take(uint64_t nbytes) {
    // Best fit among the returned blocks, else a new one.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity >= nbytes && (best == free_.end() || it->capacity < best->capacity)) best = it;
    }
    Block block;
    if (best != free_.end()) {
      block = std::move(*best);
      free_.erase(best);
    } else {
      block.memory = AllocateAligned(nbytes, &block.capacity);
    }
    void* p = block.memory.get();
    in_use_.push_back(std::move(block));
    return p;
  }

  bool Return(void* p) {
    // The last block handed out is the one normally returned; search further back for the others.
    for (auto it = in_use_.rbegin(); it != in_use_.rend(); ++it) {
      if (it->memory.get() == p) {
        free_.push_back(std::move(*it));
        in_use_.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  }

  int InUse() const { return static_cast<int>(in_use_.size()); }

 private:
  std::vector<Block> in_use_;
  std::vector<Block> free_;
};

WorkspacePool& ThreadPool() {
  thread_local WorkspacePool pool;
  return pool;
}

std::atomic<int> g_fail_countdown{0};

// True for the one request the test hook picked.
bool InjectedFailure() {
  int left = g_fail_countdown.load();
  while (left > 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

void ExpectCpu(int device_type, const char* function) {
  if (device_type != kDLCPU) {
    throw RuntimeError(std::string(function) + ": only the CPU device is supported, got device type " +
                       std::to_string(device_type));
  }
}

}  // namespace
}  // namespace zelkor::runtime

using namespace zelkor::runtime;

extern "C" void* TVMBackendAllocWorkspace(int device_type, int device_id, uint64_t nbytes,
                                          int dtype_code_hint, int dtype_bits_hint) {
  (void)device_id;
  (void)dtype_code_hint;
  (void)dtype_bits_hint;
  void* result = nullptr;
  GuardCall([&] {
    ExpectCpu(device_type, "TVMBackendAllocWorkspace");
    if (InjectedFailure()) throw RuntimeError("TVMBackendAllocWorkspace: injected failure");
    result = ThreadPool().Take(nbytes);
  });
  return result;
}

extern "C" int TVMBackendFreeWorkspace(int device_type, int device_id, void* ptr) {
  (void)device_id;
  return GuardCall([&] {
    ExpectCpu(device_type, "TVMBackendFreeWorkspace");
    if (!ThreadPool().Return(ptr)) {
      throw RuntimeError("TVMBackendFreeWorkspace: pointer was not handed out by this thread's pool");
    }
  });
}

extern "C" void RuntimeTestFailWorkspaceRequest(int n) { g_fail_countdown.store(n > 0 ? n : 0); }

extern "C" int RuntimeTestWorkspaceBlocksInUse(void) { return ThreadPool().InUse(); }
