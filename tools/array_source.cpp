/*
 * Turns floats into the text of a constant array and appends it to an output file.
 * raw_file_to_array_source loads the whole input into memory and passes it to dump_array_source,
 * which checks the remaining arguments and does the writing. Both return 0 on success and -1 on
 * failure, and the buffer and input stream are released on either path.
 */
#include "tools/array_source.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void PrintValue(FILE* file, float value, bool hexadecimal, bool last) {
  if (hexadecimal) {
    uint32_t bits = 0;
    // Copying the bytes keeps the exact bit pattern without breaking aliasing rules: 1.0f prints
    // as 0x3f800000.
    std::memcpy(&bits, &value, sizeof(bits));
    std::fprintf(file, last ? "0x%08" PRIx32 : "0x%08" PRIx32 ", ", bits);
  } else {
    std::fprintf(file, last ? "%f" : "%f, ", value);
  }
}

// The file's size, the file left at its start; -1 when it cannot be had.
long FileSize(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

}  // namespace

int32_t dump_array_source(const char* output_path, const float* values, int32_t count, const char* array_name,
                          int32_t hexadecimal) {
  // A null values pointer is accepted with a count of 0, which writes empty braces.
  if (output_path == nullptr || array_name == nullptr || count < 0 || (values == nullptr && count > 0)) {
    std::printf("invalid array to dump\n");
    return -1;
  }
  FILE* file = std::fopen(output_path, "a+");
  if (file == nullptr) {
    std::printf("open file failed\n");
    return -1;
  }
  std::fprintf(file, hexadecimal ? "const uint32_t %s[%d] = {" : "const float %s[%d] = {", array_name, count);
  for (int32_t i = 0; i < count; ++i) PrintValue(file, values[i], hexadecimal != 0, i + 1 == count);
  std::fprintf(file, "};\n\n");
  // A write error sticks to the stream; the close flushes what is still buffered.
  const bool written = std::ferror(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::printf("write file failed\n");
    return -1;
  }
  return 0;
}

int32_t raw_file_to_array_source(const char* output_path, const char* input_path, const char* array_name,
                                 int32_t hexadecimal) {
  if (input_path == nullptr) return -1;
  FILE* input = std::fopen(input_path, "rb");
  if (input == nullptr) {
    std::perror("open file failed\n");
    return -1;
  }
  const long size = FileSize(input);
  // Division drops a partial value: 10 bytes give 2 floats. A size of -1 gives 0 here and is
  // caught by the next test.
  const long count = size / static_cast<long>(sizeof(float));
  if (size < 0 || count > INT32_MAX) {
    std::printf("cannot size %s as one array\n", input_path);
    std::fclose(input);
    return -1;
  }
  const size_t bytes = static_cast<size_t>(count) * sizeof(float);
  // Asks for at least one byte because malloc(0) may return null, which would make an empty file
  // look like a failed allocation.
  float* values = static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1));
  const bool read = values != nullptr && std::fread(values, 1, bytes, input) == bytes;
  std::fclose(input);
  int32_t result = -1;
  if (read) {
    result = dump_array_source(output_path, values, static_cast<int32_t>(count), array_name, hexadecimal);
  } else {
    std::printf("read file failed: %s\n", input_path);
  }
  std::free(values);
  return result;
}
