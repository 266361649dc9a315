/*
 * Takes the place of malloc and its relatives so that chosen requests fail. A request asks Fails,
 * which counts it while armed and decides; it then goes on to the matching __libc_ function or is
 * refused. Counter, mode and target are atomics shared by all threads, so a request from another
 * thread advances the same count.
 */
#include "failing_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<int> g_mode{static_cast<int>(FailureMode::kNone)};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_keep_freed{false};
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_fail_at{0};

// Counting starts at 1: with n = 3, kNth refuses the third request alone, kNthOnward the third and
// those after it, and kNone just counts.
bool Fails() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const int64_t n = g_count.fetch_add(1) + 1;
  switch (static_cast<FailureMode>(g_mode.load())) {
    case FailureMode::kNth: return n == g_fail_at.load();
    case FailureMode::kNthOnward: return n >= g_fail_at.load();
    case FailureMode::kNone: break;
  }
  return false;
}

void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

void ArmAllocator(FailureMode mode, int64_t n) {
  g_count.store(0);
  g_fail_at.store(n);
  g_mode.store(static_cast<int>(mode));
  // Set last: coming from the disarmed state, no request is counted against a half-set target.
  g_armed.store(true);
}

int64_t DisarmAllocator() {
  g_armed.store(false);
  return g_count.load();
}

void KeepFreedMemory(bool keep) { g_keep_freed.store(keep); }

extern "C" {

void* malloc(size_t size) { return Fails() ? Refused() : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return Fails() ? Refused() : __libc_calloc(count, size); }

void* realloc(void* p, size_t size) {
  if (p != nullptr && size == 0) return __libc_realloc(p, size);  // a release, never refused
  return Fails() ? Refused() : __libc_realloc(p, size);
}

void free(void* p) {
  if (!g_keep_freed.load(std::memory_order_relaxed)) __libc_free(p);
}

void* memalign(size_t alignment, size_t size) { return Fails() ? Refused() : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

// Reports failure through its return value, not errno, and then leaves *out untouched.
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (Fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return memalign(4096, size); }

}  // extern "C"
