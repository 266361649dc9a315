/*
 * Moves whole buffers between memory and headerless files, and measures a file's length.
 * load_raw_file and save_raw_file check their signed 32-bit count, then leave the work to
 * ReadRawBytes and WriteRawBytes. Each call opens and closes its own stream, and a transfer
 * succeeds only when the full count went through.
 */
#include "tools/raw_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool ValidCount(int32_t byte_count, const char* path) {
  if (byte_count >= 0) return true;
  std::printf("Invalid byte count %d for file %s\n", byte_count, path);
  return false;
}

FILE* OpenRaw(const char* path, const char* mode) {
  FILE* file = std::fopen(path, mode);
  if (file == nullptr) std::printf("Error opening file %s\n", path);
  return file;
}

}  // namespace

int32_t ReadRawBytes(const char* path, void* buffer, size_t bytes) {
  // A null buffer is allowed for zero bytes; the file must still open.
  if (path == nullptr || (buffer == nullptr && bytes > 0)) return -1;
  FILE* file = OpenRaw(path, "rb");
  if (file == nullptr) return -1;
  const size_t got = bytes > 0 ? std::fread(buffer, 1, bytes, file) : 0;
  std::fclose(file);
  // Only a short file is an error; bytes beyond the requested count are ignored.
  if (got != bytes) {
    std::printf("Error reading file %s: %zu of %zu bytes\n", path, got, bytes);
    return -1;
  }
  return 0;
}

int32_t WriteRawBytes(const char* path, const void* data, size_t bytes) {
  if (path == nullptr || (data == nullptr && bytes > 0)) return -1;
  // Opening with "wb" empties an existing file at once, so a write that fails later does not leave
  // the old contents.
  FILE* file = OpenRaw(path, "wb");
  if (file == nullptr) return -1;
  const size_t put = bytes > 0 ? std::fwrite(data, 1, bytes, file) : 0;
  // The close writes what is still buffered, so it can fail when the writes seemed not to.
  const bool closed = std::fclose(file) == 0;
  if (put != bytes) {
    std::printf("Error writing file %s: %zu of %zu bytes\n", path, put, bytes);
    return -1;
  }
  if (!closed) {
    // errno is still the one set by fclose, as no other library call has run since.
    std::printf("Error writing file %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

int32_t load_raw_file(void* buffer, int32_t byte_count, const char* path) {
  if (path == nullptr || !ValidCount(byte_count, path)) return -1;
  return ReadRawBytes(path, buffer, static_cast<size_t>(byte_count));
}

int32_t save_raw_file(const void* data, int32_t byte_count, const char* path) {
  if (path == nullptr || !ValidCount(byte_count, path)) return -1;
  return WriteRawBytes(path, data, static_cast<size_t>(byte_count));
}

int64_t get_file_size(const char* path) {
  if (path == nullptr) return -1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror("fopen failed");
    return -1;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) {
    std::perror("fseek failed");
    std::fclose(file);
    return -1;
  }
  // In a binary stream the position at the end is the byte count.
  const long size = std::ftell(file);
  if (size < 0) {
    std::perror("ftell failed");
    std::fclose(file);
    return -1;
  }
  std::rewind(file);
  std::fclose(file);
  return size;
}
