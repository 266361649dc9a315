/*
 * Loads an NPY file in two steps: NpyReadPrefix checks what precedes the data and fills an
 * NpyFilePrefix, then NpyReadDataSection uses its offset and sizes to fetch the data. The prefix
 * is read in file order through the shared file position, so each read relies on the one before
 * having consumed exactly its bytes. On success the header passes to the caller through the
 * prefix; on failure the prefix is left unwritten.
 */
#include "tools/npy_file_prefix.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

const unsigned char kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

namespace {

// Measures by seeking to the end, then rewinds, because the magic is read from the current
// position next.
bool FileSize(FILE* file, uint64_t* size) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

// The header length in its little-endian field of 2 (major version 1) or 4 (major version 2) bytes.
bool ReadHeaderLength(FILE* file, int major, uint64_t* length) {
  const size_t field = major == 1 ? 2 : 4;
  unsigned char bytes[4] = {};
  if (std::fread(bytes, 1, field, file) != field) return false;
  *length = 0;
  // Runs from the last byte, the most significant, down to the first: bytes 0x76 0x00 give 0, then
  // 0x76, which is 118.
  for (size_t i = field; i > 0; --i) *length = (*length << 8) | bytes[i - 1];
  return true;
}

// The header text as a NUL-ended string, or NULL after a message.
char* ReadHeaderText(FILE* file, const char* path, uint64_t length, uint64_t room) {
  // Checked before malloc, so a tiny file whose 4-byte field claims nearly 4 GiB is refused
  // without asking for that memory.
  if (length > room) {
    std::fprintf(stderr, "[!] Header length %" PRIu64 " runs past the end of the file (%" PRIu64 " bytes left): %s\n",
                 length, room, path);
    return nullptr;
  }
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    std::fprintf(stderr, "[!] Memory allocation failed for header\n");
    return nullptr;
  }
  if (std::fread(text, 1, static_cast<size_t>(length), file) != length) {
    std::fprintf(stderr, "[!] Failed to read header dict\n");
    std::free(text);
    return nullptr;
  }
  text[length] = '\0';
  // The parser gets only a char pointer, so text behind an embedded NUL would go unseen while
  // still counting towards the data offset.
  if (std::strlen(text) != length) {
    std::fprintf(stderr, "[!] Header dict holds a NUL byte: %s\n", path);
    std::free(text);
    return nullptr;
  }
  return text;
}

// A parse failure frees just the record, so npy_parse_header must leave no shape array behind when
// it fails. Once it has succeeded, npy_header_free has to release both.
NpyHeader* ParseHeaderText(const char* text, const char* path) {
  NpyHeader* header = static_cast<NpyHeader*>(std::calloc(1, sizeof(NpyHeader)));
  if (header == nullptr) return nullptr;
  if (npy_parse_header(text, header) != 0) {
    std::fprintf(stderr, "[!] Failed to parse header\n");
    std::free(header);
    return nullptr;
  }
  if (header->fortran_order) {
    std::fprintf(stderr, "[!] Fortran-order data are not supported: %s\n", path);
    npy_header_free(header);
    return nullptr;
  }
  return header;
}

}  // namespace

bool NpyReadPrefix(FILE* file, const char* path, NpyFilePrefix* prefix) {
  uint64_t file_size = 0;
  if (!FileSize(file, &file_size)) {
    std::fprintf(stderr, "[!] Cannot determine the size of %s\n", path);
    return false;
  }
  unsigned char magic[sizeof(kNpyMagic)];
  if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic) || std::memcmp(magic, kNpyMagic, sizeof(magic)) != 0) {
    std::fprintf(stderr, "[!] Not a valid NPY file: %s\n", path);
    return false;
  }
  unsigned char version[2];
  if (std::fread(version, 1, 2, file) != 2) {
    std::fprintf(stderr, "[!] Failed to read version\n");
    return false;
  }
  const int major = version[0];
  if (major != 1 && major != 2) {
    std::fprintf(stderr, "[!] Unsupported NPY version: %d.%d\n", major, version[1]);
    return false;
  }
  uint64_t length = 0;
  if (!ReadHeaderLength(file, major, &length)) {
    std::fprintf(stderr, major == 1 ? "[!] Failed to read header length (v1.0)\n"
                                    : "[!] Failed to read header length (v2.0+)\n");
    return false;
  }
  // 6 magic bytes, 2 version bytes and the length field: 6 + 2 + 2 = 10 for version 1, 6 + 2 + 4 =
  // 12 for version 2.
  const uint64_t text_offset = major == 1 ? 10 : 12;
  // A size that disagrees with what was just read (a file that changed, a special file) leaves no room.
  const uint64_t room = file_size > text_offset ? file_size - text_offset : 0;
  char* text = ReadHeaderText(file, path, length, room);
  if (text == nullptr) return false;
  NpyHeader* header = ParseHeaderText(text, path);
  // Freed whether or not parsing worked, so the header must not point into the text.
  std::free(text);
  if (header == nullptr) return false;
  prefix->header = header;
  prefix->file_size = file_size;
  prefix->data_offset = text_offset + length;
  prefix->data_bytes = header->total_elements * header->element_size;  // checked by the parser
  return true;
}

void* NpyReadDataSection(FILE* file, const char* path, const NpyFilePrefix& prefix) {
  const uint64_t held = prefix.file_size - prefix.data_offset;
  // Only a shortfall is refused: a float32 tensor of shape (2, 3) needs 24 bytes, and any bytes
  // after those are ignored.
  if (prefix.data_bytes > held) {
    std::fprintf(stderr, "[!] Data section holds %" PRIu64 " bytes, the shape needs %" PRIu64 ": %s\n", held,
                 prefix.data_bytes, path);
    return nullptr;
  }
  if (std::fseek(file, static_cast<long>(prefix.data_offset), SEEK_SET) != 0) {
    std::fprintf(stderr, "[!] Failed to read data\n");
    return nullptr;
  }
  // One byte at least, so that an empty tensor is told apart from a failure.
  const size_t bytes = static_cast<size_t>(prefix.data_bytes);
  void* data = std::malloc(bytes > 0 ? bytes : 1);
  if (data == nullptr) {
    std::fprintf(stderr, "[!] Memory allocation failed for data\n");
    return nullptr;
  }
  // For an empty tensor this asks for 0 bytes and gets 0, so the one-byte buffer is returned as a
  // success.
  if (std::fread(data, 1, bytes, file) != bytes) {
    std::fprintf(stderr, "[!] Failed to read data\n");
    std::free(data);
    return nullptr;
  }
  return data;
}
