// Scratch for kernels and operators: a pool serves blocks from one area as a stack (requests come and
// go in LIFO order), so a thread's pool holds exactly the most it has needed at once. A request that
// does not fit the area gets a block of its own; once every block is back, the area is remade at the
// largest demand seen, so a steady pattern of requests is served from the area alone. A block returned
// out of order is taken back when the blocks above it are.
//
// Pools are leased, not owned by threads: a thread takes one from a process-wide shelf at its first
// request and puts it back when its last block is returned (a run holds its pool for the whole run,
// see ScratchHold). The shelf keeps one idle pool for the next thread and releases any further one,
// so threads that ran at the same time leave no pool each behind them, and a thread that finds no idle
// pool gets its own: runs never wait for one another.
//
// The lease sits in trivially destructible thread-local storage and is handed back at thread exit
// through a key created once: a thread_local object with a destructor would register that destructor
// on first use, which needs memory, and glibc ends the process when it cannot have it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/idle_shelf.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/thread_scratch.h"

namespace zelkor::runtime {
namespace {

class WorkspacePool {
 public:
  void* Take(uint64_t nbytes) {
    const uint64_t demand = AlignedCapacity(nbytes);
    out_.reserve(out_.size() + 1);  // so that recording the block cannot fail after it is made
    Out block{nullptr, top_, demand, false, PageBuffer()};
    if (demand <= capacity_ - top_) {
      block.data = static_cast<char*>(area_.get()) + top_;
      top_ += demand;
    } else {
      block.own = PageBuffer(demand);
      block.data = block.own.get();
      own_bytes_ += demand;
      ++allocated_;
    }
    live_ += demand;
    peak_ = std::max(peak_, live_);
    out_.push_back(std::move(block));
    return out_.back().data;
  }

  bool Return(void* p) {
    // The last block handed out is the one normally returned; search further back for the others.
    auto it = std::find_if(out_.rbegin(), out_.rend(), [p](const Out& b) { return b.data == p && !b.returned; });
    if (it == out_.rend()) return false;
    it->returned = true;
    live_ -= it->demand;
    while (!out_.empty() && out_.back().returned) {
      if (out_.back().own) {
        own_bytes_ -= out_.back().demand;
      } else {
        top_ = out_.back().start;
      }
      out_.pop_back();
    }
    if (out_.empty() && peak_ > capacity_) Regrow();
    return true;
  }

  bool Idle() const { return out_.empty(); }
  int InUse() const {
    return static_cast<int>(std::count_if(out_.begin(), out_.end(), [](const Out& b) { return !b.returned; }));
  }
  uint64_t Held() const { return capacity_ + own_bytes_; }
  uint64_t Allocated() const { return allocated_; }

 private:
  struct Out {
    void* data;
    uint64_t start;  // in the area, when the block lies there
    uint64_t demand;
    bool returned;
    PageBuffer own;  // a block of its own, when the area had no room
  };

  // The area is made anew at the peak demand while nothing is out; when memory is short it stays as
  // it was and requests beyond it keep getting blocks of their own.
  void Regrow() {
    try {
      PageBuffer larger(peak_);
      area_ = std::move(larger);
      capacity_ = peak_;
      ++allocated_;
    } catch (...) {  // bad_alloc, or the allocation limit
    }
  }

  PageBuffer area_;
  uint64_t capacity_ = 0;   // of the area
  uint64_t top_ = 0;        // bytes of the area below the newest block in it
  uint64_t live_ = 0;       // demand of the blocks not yet returned
  uint64_t peak_ = 0;       // the largest live_ so far
  uint64_t own_bytes_ = 0;  // blocks of their own still out
  uint64_t allocated_ = 0;  // areas and blocks of their own made
  std::vector<Out> out_;    // in the order handed out
};

using PoolShelf = IdleShelf<std::unique_ptr<WorkspacePool>>;

PoolShelf& Shelf() {
  static auto* shelf = new PoolShelf();  // never destroyed: threads may give pools back at exit
  return *shelf;
}

thread_local WorkspacePool* t_pool = nullptr;
thread_local int t_holds = 0;

void ReleaseAtThreadExit(void* pool) {
  Shelf().Give(std::unique_ptr<WorkspacePool>(static_cast<WorkspacePool*>(pool)));
  t_pool = nullptr;
}

// 0 once the key exists; pthread_key_create's error otherwise (then no thread gets a pool).
int PoolKeyStatus(pthread_key_t** key) {
  static pthread_key_t pool_key;
  static const int status = pthread_key_create(&pool_key, ReleaseAtThreadExit);
  *key = &pool_key;
  return status;
}

// The calling thread's leased pool, leased now when `lease` is set; nullptr when there is none.
WorkspacePool* ThreadPoolOrNull(bool lease) {
  if (t_pool != nullptr || !lease) return t_pool;
  pthread_key_t* key = nullptr;
  if (PoolKeyStatus(&key) != 0) return nullptr;
  std::unique_ptr<WorkspacePool> pool = Shelf().Take();
  if (pool == nullptr) pool = std::make_unique<WorkspacePool>();
  if (pthread_setspecific(*key, pool.get()) != 0) {  // no room to record it: try again next time
    Shelf().Give(std::move(pool));
    return nullptr;
  }
  t_pool = pool.release();
  return t_pool;
}

WorkspacePool& ThreadPool() {
  WorkspacePool* pool = ThreadPoolOrNull(true);
  if (pool == nullptr) throw std::bad_alloc();
  return *pool;
}

// Puts the thread's pool back on the shelf once it has nothing out and no hold keeps it.
void GiveBackWhenIdle() {
  if (t_pool == nullptr || t_holds > 0 || !t_pool->Idle()) return;
  pthread_key_t* key = nullptr;
  if (PoolKeyStatus(&key) == 0) pthread_setspecific(*key, nullptr);
  WorkspacePool* pool = t_pool;
  t_pool = nullptr;
  Shelf().Give(std::unique_ptr<WorkspacePool>(pool));
}

bool ReturnToThreadPool(void* block) {
  WorkspacePool* pool = ThreadPoolOrNull(false);
  if (pool == nullptr || !pool->Return(block)) return false;
  GiveBackWhenIdle();
  return true;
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

ScratchHold::ScratchHold() { ++t_holds; }

ScratchHold::~ScratchHold() {
  --t_holds;
  GiveBackWhenIdle();
}

void* TakeThreadScratch(uint64_t nbytes) {
  try {
    return ThreadPool().Take(nbytes);
  } catch (...) {  // bad_alloc, or the allocation limit
    GiveBackWhenIdle();
    return nullptr;
  }
}

void ReturnThreadScratch(void* block) {
  if (block != nullptr) ReturnToThreadPool(block);
}

}  // namespace zelkor::runtime

using namespace zelkor::runtime;

extern "C" void* TVMBackendAllocWorkspace(int device_type, int device_id, uint64_t nbytes,
                                          int dtype_code_hint, int dtype_bits_hint) {
  (void)device_id;
  (void)dtype_code_hint;
  (void)dtype_bits_hint;
  void* result = nullptr;
  const int status = GuardCall([&] {
    ExpectCpu(device_type, "TVMBackendAllocWorkspace");
    if (InjectedFailure()) throw RuntimeError("TVMBackendAllocWorkspace: injected failure");
    result = ThreadPool().Take(nbytes);
  });
  if (status != 0) GiveBackWhenIdle();
  return result;
}

extern "C" int TVMBackendFreeWorkspace(int device_type, int device_id, void* ptr) {
  (void)device_id;
  return GuardCall([&] {
    ExpectCpu(device_type, "TVMBackendFreeWorkspace");
    if (!ReturnToThreadPool(ptr)) {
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
