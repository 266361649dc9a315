// Headerless tensor files: the elements in memory order, native little-endian, nothing else.
// Messages go to standard output, except those of get_file_size (the C library's error printer).
#ifndef ORVEL_ZELKOR_TOOLS_RAW_FILE_H
#define ORVEL_ZELKOR_TOOLS_RAW_FILE_H

#include <cstddef>
#include <cstdint>

// Reads byte_count bytes from the file into buffer. 0; or -1 after a message when the count is
// negative, the file cannot be opened, or it holds fewer bytes.
int32_t load_raw_file(void* buffer, int32_t byte_count, const char* path);

// Writes byte_count bytes to the file, replacing it. 0; or -1 after a message when the count is
// negative or the file cannot be opened, written or closed.
int32_t save_raw_file(const void* data, int32_t byte_count, const char* path);

// The file's size in bytes, or -1.
int64_t get_file_size(const char* path);

// load_raw_file and save_raw_file for byte counts of any size.
int32_t ReadRawBytes(const char* path, void* buffer, size_t bytes);
int32_t WriteRawBytes(const char* path, const void* data, size_t bytes);

#endif
