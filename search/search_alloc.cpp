/*
 * Thin wrappers over the C heap that first spend one tick of a per-thread countdown, so an armed
 * request returns null before the heap is touched.
 */
#include "search/search_alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

thread_local int64_t g_fail_countdown = 0;

// True when the armed request has come; disarms itself.
bool RequestFails() {
  if (g_fail_countdown <= 0) return false;
  // Armed with 3, the counter goes 2, 1, 0 and the third request fails; at 0 later requests pass.
  return --g_fail_countdown == 0;
}

}  // namespace

void SearchFailNthAllocation(int64_t n) { g_fail_countdown = n > 0 ? n : 0; }

void* SearchMalloc(size_t bytes) {
  if (RequestFails()) return nullptr;
  // Asking for at least one byte keeps null a sign of failure, even for zero bytes.
  return std::malloc(bytes > 0 ? bytes : 1);
}

void* SearchCalloc(size_t count, size_t size) {
  if (RequestFails()) return nullptr;
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void* SearchRealloc(void* block, size_t bytes) {
  if (RequestFails()) return nullptr;
  return std::realloc(block, bytes > 0 ? bytes : 1);
}

char* SearchStrndup(const char* text, size_t max_bytes) {
  size_t len = strnlen(text, max_bytes);
  char* copy = static_cast<char*>(SearchMalloc(len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}
