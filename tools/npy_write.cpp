#include <cinttypes>
#include <cstdio>

#include "tools/npy_dtype.h"
#include "tools/npy_file.h"
#include "tools/npy_file_prefix.h"

namespace {

// Room for the longest shape text, "(" and 32 extents of 20 digits each followed by ",", and ")",
// and for the dictionary around it, so no record of at most 32 extents is cut.
constexpr size_t kShapeTextSize = 1024;
constexpr size_t kDictTextSize = 2048;
static_assert(2 + kNpyMaxDims * 21 < kShapeTextSize, "every shape text fits");
static_assert(kShapeTextSize + 128 < kDictTextSize, "every dictionary fits");
static_assert(kDictTextSize + 32 < 65536, "every header length fits the 16-bit field");

constexpr uint64_t kVersion1PrefixBytes = 10;  // magic, two version bytes, 16-bit header length
constexpr uint64_t kDataAlignment = 16;

// The data's byte count, when the record is one tensor of the dtype table whose element count and
// size agree with its extents, so that the file's header tells the truth about what follows it.
bool DataBytes(const NpyHeader& header, uint64_t* bytes) {
  const NpyDtypeInfo* info = NpyDtypeInfoFor(header.dtype);
  if (info == nullptr || header.element_size != info->size) return false;
  if (header.ndim > 0 && header.shape == nullptr) return false;
  uint64_t total_elements = 0;
  if (!NpyTensorSize(header.shape, header.ndim, info->size, &total_elements, bytes)) return false;
  return total_elements == header.total_elements;
}

bool BuildDictionary(const NpyHeader& header, char* dict, size_t* dict_len) {
  char shape_text[kShapeTextSize];
  size_t used = static_cast<size_t>(std::snprintf(shape_text, sizeof(shape_text), "("));
  for (int32_t i = 0; i < header.ndim; ++i) {
    used += static_cast<size_t>(
        std::snprintf(shape_text + used, sizeof(shape_text) - used, "%" PRIu64 ",", header.shape[i]));
  }
  std::snprintf(shape_text + used, sizeof(shape_text) - used, ")");
  // Data in Fortran order are said so: writing False over them would transpose the tensor.
  const int written = std::snprintf(dict, kDictTextSize, "{'descr': %s, 'fortran_order': %s, 'shape': %s, }",
                                    npy_dtype_descr(header.dtype), header.fortran_order ? "True" : "False", shape_text);
  if (written < 0 || static_cast<size_t>(written) >= kDictTextSize) return false;
  *dict_len = static_cast<size_t>(written);
  return true;
}

bool WriteBytes(FILE* file, const void* bytes, size_t count) {
  return count == 0 || std::fwrite(bytes, 1, count, file) == count;
}

}  // namespace

int32_t npy_save(const char* path, const void* data, const NpyHeader* header) {
  if (path == nullptr || data == nullptr || header == nullptr) return -1;
  uint64_t data_bytes = 0;
  if (!DataBytes(*header, &data_bytes)) return -1;
  char dict[kDictTextSize];
  size_t dict_len = 0;
  if (!BuildDictionary(*header, dict, &dict_len)) return -1;
  // The smallest length that holds the dictionary and its newline and starts the data on a multiple
  // of 16 bytes.
  const uint64_t unaligned_end = kVersion1PrefixBytes + dict_len + 1;
  const uint64_t header_len =
      (unaligned_end + kDataAlignment - 1) / kDataAlignment * kDataAlignment - kVersion1PrefixBytes;
  const unsigned char version[2] = {1, 0};
  const unsigned char length_field[2] = {static_cast<unsigned char>(header_len & 0xff),
                                         static_cast<unsigned char>(header_len >> 8)};
  static const char kSpaces[kDataAlignment] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return -1;
  bool ok = WriteBytes(file, kNpyMagic, sizeof(kNpyMagic)) && WriteBytes(file, version, sizeof(version)) &&
            WriteBytes(file, length_field, sizeof(length_field)) && WriteBytes(file, dict, dict_len) &&
            WriteBytes(file, kSpaces, static_cast<size_t>(header_len - dict_len - 1)) && WriteBytes(file, "\n", 1) &&
            WriteBytes(file, data, static_cast<size_t>(data_bytes));
  // Buffered bytes reach the file only at the close, which can fail as well (a full disk).
  ok = std::fclose(file) == 0 && ok;
  return ok ? 0 : -1;
}
