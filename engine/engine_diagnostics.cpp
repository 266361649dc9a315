/*
 * Prints one line of statistics for an array through a shared template and, for floats, also dumps
 * the raw values to a numbered file. NULL values or a negative count are treated as an empty
 * array.
 */
#include "engine/engine_diagnostics.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr size_t kDumpNameBytes = 256;  // the file name is cut to 255 characters

std::atomic<int32_t> g_dump_counter{0};

template <typename T>
void PrintStats(const T* values, int32_t count, const char* name) {
  // Summed in single precision in array order. With no values the mean is 0/0 and prints as NaN.
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) sum += static_cast<float>(values[i]);
  const float mean = sum / static_cast<float>(count);
  std::printf("\tname: %-30s\tlen:%5d\t(sum:%f mean:%f)\tptr: %p\n", name, count, sum, mean,
              static_cast<const void*>(values));
}

// Nothing to read without values; a negative count reads nothing.
int32_t Readable(const void* values, int32_t count) { return values == nullptr || count < 0 ? 0 : count; }

}  // namespace

int32_t DumpFloatTensor(const float* values, int32_t count, const char* name) {
  if (name == nullptr) name = "";
  count = Readable(values, count);
  PrintStats(values, count, name);
  char file_name[kDumpNameBytes];
  // The atomic counter gives concurrent calls different numbers; a call that fails to write uses
  // one up too.
  std::snprintf(file_name, sizeof(file_name), "%s_%d_data.raw", name, g_dump_counter.fetch_add(1));
  FILE* file = std::fopen(file_name, "wb");
  bool written = file != nullptr &&
                 (count == 0 || std::fwrite(values, sizeof(float), static_cast<size_t>(count), file) ==
                                    static_cast<size_t>(count));
  // fclose flushes what is still buffered, so the write counts as done only once it succeeds.
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "writing file [%s] error.\n", file_name);
    return -1;
  }
  return 0;
}

void PrintInt16Stats(const int16_t* values, int32_t count, const char* name) {
  PrintStats(values, Readable(values, count), name == nullptr ? "" : name);
}
