// Per-thread scratch for kernels: blocks are handed out and returned in LIFO order and kept for reuse,
// within a bound. A thread's demand is the sum of its live requests, each rounded to whole aligned
// lines. Whenever the thread has returned every block, its pool holds at most twice the largest demand
// the thread has had at one time (and while blocks are out, at most that plus the demand of the
// moment), so sizes that come and go cannot make it grow for ever, while a steady pattern of requests
// is served from kept blocks.
//
// A thread's pool lives in trivially destructible thread-local storage and is released at thread
// exit through a key created once: a thread_local object with a destructor would register that
// destructor on first use, which needs memory, and glibc ends the process when it cannot have it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/thread_scratch.h"

namespace zelkor::runtime {
namespace {

constexpr uint64_t kMaxHeldToPeakDemand = 2;
// A kept block at most this many times a request's size is a good fit for it; a larger one is given
// to it only when the bound leaves no room for a new block, since a small request holding a large
// block sends the next large request to allocate another.
constexpr uint64_t kMaxGoodFitToRequest = 2;

struct Block {
  AlignedBuffer memory;
  uint64_t capacity = 0;
  uint64_t demand = 0;  // the request it serves, rounded as a capacity is
};

class WorkspacePool {
 public:
  // In order of preference: the smallest kept block that fits well; a new block while the pool stays
  // within its bound; the smallest kept block that holds the request; a new block all the same, after
  // which the blocks returned longest ago are released to come back within the bound.
  void* Take(uint64_t nbytes) {
    const uint64_t demand = AlignedCapacity(nbytes);
    // Room for every block in either list, so that neither taking nor returning moves a list later.
    const size_t blocks = in_use_.size() + free_.size() + 1;
    in_use_.reserve(blocks);
    free_.reserve(blocks);
    const uint64_t peak = std::max(peak_, live_ + demand);
    auto kept = SmallestHolding(demand, kMaxGoodFitToRequest * demand);
    if (kept == free_.end() && held_ + demand > kMaxHeldToPeakDemand * peak) {
      kept = SmallestHolding(demand, UINT64_MAX);
    }
    Block block;
    if (kept != free_.end()) {
      block = std::move(*kept);
      free_.erase(kept);
    } else {
      block.memory = AllocateAligned(demand, &block.capacity);
      held_ += block.capacity;
      ++allocated_;
    }
    block.demand = demand;
    live_ += demand;
    peak_ = peak;
    void* p = block.memory.get();
    in_use_.push_back(std::move(block));
    ReleaseOverBound();
    return p;
  }

  bool Return(void* p) {
    // The last block handed out is the one normally returned; search further back for the others.
    for (auto it = in_use_.rbegin(); it != in_use_.rend(); ++it) {
      if (it->memory.get() == p) {
        live_ -= it->demand;
        free_.push_back(std::move(*it));
        in_use_.erase(std::next(it).base());
        ReleaseOverBound();
        return true;
      }
    }
    return false;
  }

  int InUse() const { return static_cast<int>(in_use_.size()); }
  uint64_t Held() const { return held_; }
  uint64_t Allocated() const { return allocated_; }

 private:
  // The smallest kept block of demand to max_capacity bytes.
  std::vector<Block>::iterator SmallestHolding(uint64_t demand, uint64_t max_capacity) {
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity >= demand && it->capacity <= max_capacity &&
          (best == free_.end() || it->capacity < best->capacity)) {
        best = it;
      }
    }
    return best;
  }

  // Kept blocks are in the order they were returned; the oldest are the ones recent requests have
  // not needed, so they go first.
  void ReleaseOverBound() {
    size_t released = 0;
    while (held_ > kMaxHeldToPeakDemand * peak_ && released < free_.size()) {
      held_ -= free_[released++].capacity;
    }
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(released));
  }

  std::vector<Block> in_use_;  // in the order handed out
  std::vector<Block> free_;    // in the order returned
  uint64_t held_ = 0;          // capacity of every block in either list
  uint64_t live_ = 0;          // demand of the blocks in use
  uint64_t peak_ = 0;          // the largest live_ so far
  uint64_t allocated_ = 0;
};

struct PoolSlot {
  alignas(WorkspacePool) unsigned char bytes[sizeof(WorkspacePool)];
  bool live;
};
thread_local PoolSlot t_pool;

void ReleaseThreadPool(void* pool) {
  static_cast<WorkspacePool*>(pool)->~WorkspacePool();
  t_pool.live = false;
}

// 0 once the key exists; pthread_key_create's error otherwise (then no thread gets a pool).
int PoolKeyStatus(pthread_key_t** key) {
  static pthread_key_t pool_key;
  static const int status = pthread_key_create(&pool_key, ReleaseThreadPool);
  *key = &pool_key;
  return status;
}

// The calling thread's pool, made on first use; nullptr when it cannot be made.
WorkspacePool* ThreadPoolOrNull(bool create) {
  auto* pool = reinterpret_cast<WorkspacePool*>(t_pool.bytes);
  if (t_pool.live || !create) return t_pool.live ? pool : nullptr;
  pthread_key_t* key = nullptr;
  if (PoolKeyStatus(&key) != 0) return nullptr;
  new (t_pool.bytes) WorkspacePool();
  if (pthread_setspecific(*key, pool) != 0) {  // no room to record it: try again next time
    pool->~WorkspacePool();
    return nullptr;
  }
  t_pool.live = true;
  return pool;
}

WorkspacePool& ThreadPool() {
  WorkspacePool* pool = ThreadPoolOrNull(true);
  if (pool == nullptr) throw std::bad_alloc();
  return *pool;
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

void* TakeThreadScratch(uint64_t nbytes) {
  try {
    return ThreadPool().Take(nbytes);
  } catch (...) {  // bad_alloc, or the allocation limit
    return nullptr;
  }
}

void ReturnThreadScratch(void* block) {
  if (block == nullptr) return;
  WorkspacePool* pool = ThreadPoolOrNull(false);
  if (pool != nullptr) pool->Return(block);
}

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
    WorkspacePool* pool = ThreadPoolOrNull(false);
    if (pool == nullptr || !pool->Return(ptr)) {
      throw RuntimeError("TVMBackendFreeWorkspace: pointer was not handed out by this thread's pool");
    }
  });
}

extern "C" void RuntimeTestFailWorkspaceRequest(int n) { g_fail_countdown.store(n > 0 ? n : 0); }

extern "C" int RuntimeTestWorkspaceBlocksInUse(void) {
  WorkspacePool* pool = ThreadPoolOrNull(false);
  return pool != nullptr ? pool->InUse() : 0;
}

extern "C" uint64_t RuntimeTestWorkspaceBytesHeld(void) {
  WorkspacePool* pool = ThreadPoolOrNull(false);
  return pool != nullptr ? pool->Held() : 0;
}

extern "C" uint64_t RuntimeTestWorkspaceBlocksAllocated(void) {
  WorkspacePool* pool = ThreadPoolOrNull(false);
  return pool != nullptr ? pool->Allocated() : 0;
}
