/*
 * Opens an NPY file by path and hands out its header, its data or both. NpyReadPrefix first fills
 * a prefix from the open stream, and NpyReadDataSection then takes that prefix to read the
 * elements. Each entry point closes the stream it opened before returning. The header in a
 * successful prefix either passes to the caller or is freed here.
 */
#include <cstdio>
#include <cstdlib>

#include "tools/npy_file.h"
#include "tools/npy_file_prefix.h"

namespace {

bool SameTensor(const NpyHeader& file, const NpyHeader& given) {
  if (file.dtype != given.dtype || file.ndim != given.ndim || file.element_size != given.element_size ||
      file.total_elements != given.total_elements || file.fortran_order != given.fortran_order) {
    return false;
  }
  // Only a record with no dimensions may lack a shape array; for others the loop below reads it.
  if (file.ndim > 0 && given.shape == nullptr) return false;
  for (int32_t i = 0; i < file.ndim; ++i) {
    if (file.shape[i] != given.shape[i]) return false;
  }
  return true;
}

}  // namespace

NpyHeader* npy_read_header(const char* path) {
  if (path == nullptr) return nullptr;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "[!] Cannot open file: %s\n", path);
    return nullptr;
  }
  NpyFilePrefix prefix;
  const bool ok = NpyReadPrefix(file, path, &prefix);
  std::fclose(file);
  return ok ? prefix.header : nullptr;
}

void* npy_read_data(const char* path, const NpyHeader* header) {
  if (path == nullptr || header == nullptr) return nullptr;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  NpyFilePrefix prefix;
  void* data = nullptr;
  if (NpyReadPrefix(file, path, &prefix)) {
    // The byte count comes from the file's own checked header, never from the caller's record alone.
    if (SameTensor(*prefix.header, *header)) {
      data = NpyReadDataSection(file, path, prefix);
    } else {
      std::fprintf(stderr, "[!] Header does not match the file: %s\n", path);
    }
    npy_header_free(prefix.header);
  }
  std::fclose(file);
  return data;
}

// Writes *out only when the data were read too, so a failed load leaves the caller's pointer
// unchanged and nothing to release.
void* npy_load(const char* path, NpyHeader** out) {
  if (path == nullptr || out == nullptr) return nullptr;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "[!] Cannot open file: %s\n", path);
    return nullptr;
  }
  NpyFilePrefix prefix;
  void* data = nullptr;
  if (NpyReadPrefix(file, path, &prefix)) {
    data = NpyReadDataSection(file, path, prefix);
    if (data != nullptr) {
      *out = prefix.header;
    } else {
      npy_header_free(prefix.header);
    }
  }
  std::fclose(file);
  return data;
}
