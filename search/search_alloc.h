// Allocation for the search's own objects, with a hook that lets tests make one request fail.
#ifndef ORVEL_ZELKOR_SEARCH_SEARCH_ALLOC_H
#define ORVEL_ZELKOR_SEARCH_SEARCH_ALLOC_H

#include <cstddef>
#include <cstdint>

void* SearchMalloc(size_t bytes);
// Zeroed; fails (none) when count * size overflows.
void* SearchCalloc(size_t count, size_t size);
void* SearchRealloc(void* block, size_t bytes);
// A NUL-terminated copy of at most max_bytes bytes of text.
char* SearchStrndup(const char* text, size_t max_bytes);

// Test hook: the n-th allocation request of this thread from now on (1 = the next) fails;
// 0 disarms. Only the search's own requests count.
void SearchFailNthAllocation(int64_t n);

#endif
