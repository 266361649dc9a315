/*
 * Turns the first two numbers of a statm file, counts of pages, into kilobytes and prints them on
 * one line. PrintMemoryReport reads a single line and calls ReadCount twice with a shared cursor,
 * which each successful call moves past its number. Standard output gets a line only when both
 * counts and their products are valid.
 */
#include "tools/process_memory.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr long kFallbackPageSize = 4096;

// A non-negative decimal number followed by white space or the end; false for anything else.
bool ReadCount(const char** text, int64_t* value) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
  // mistaken for one of its own.
  errno = 0;
  const long long parsed = std::strtoll(*text, &end, 10);
  if (end == *text || errno == ERANGE || parsed < 0) return false;
  if (*end != '\0' && *end != ' ' && *end != '\n' && *end != '\t') return false;
  *value = parsed;
  *text = end;
  return true;
}

}  // namespace

void PrintMemoryReport(const char* statm_path, long page_size) {
  if (statm_path == nullptr) return;
  FILE* file = std::fopen(statm_path, "r");
  if (file == nullptr) {
    char what[300];
    std::snprintf(what, sizeof(what), "fopen %s failed", statm_path);
    std::perror(what);
    return;
  }
  char line[256];
  const bool got_line = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  const char* at = line;
  int64_t total_pages = 0;
  int64_t resident_pages = 0;
  if (!got_line || !ReadCount(&at, &total_pages) || !ReadCount(&at, &resident_pages)) {
    std::fputs("fscanf failed\n", stderr);
    return;
  }
  const int64_t page_bytes = page_size == -1 ? kFallbackPageSize : page_size;
  // The file is read as untrusted: the products must stay within 64 bits.
  if (page_bytes <= 0 || total_pages > INT64_MAX / page_bytes || resident_pages > INT64_MAX / page_bytes) {
    std::fputs("memory sizes out of range\n", stderr);
    return;
  }
  // 1000 pages of 4096 bytes print as 4000 KB.
  std::printf("进程内存：虚拟内存 = %" PRId64 " KB, 物理内存 = %" PRId64 " KB\n", total_pages * page_bytes / 1024,
              resident_pages * page_bytes / 1024);
}

void print_process_memory() { PrintMemoryReport("/proc/self/statm", sysconf(_SC_PAGESIZE)); }
