/*
 * Collects bytes up to a line end in one buffer that grows by doubling and is reused for each
 * line. A returned line is therefore valid only until the next read or the release.
 */
#include "search/line_reader.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kInitialCapacity = 128;

// Room for a byte at index len; false when the buffer cannot grow.
bool MakeRoom(LineReader* reader, size_t len) {
  if (len < reader->capacity) return true;
  // Checked before doubling so that the new size cannot overflow. Sizes run 128, 256, 512 and so
  // on.
  if (reader->capacity > SIZE_MAX / 2) return false;
  size_t capacity = reader->capacity == 0 ? kInitialCapacity : reader->capacity * 2;
  void* grown = std::realloc(reader->buffer, capacity);
  // A failed realloc keeps the old block, which stays in the reader for LineReaderFree.
  if (grown == nullptr) return false;
  reader->buffer = static_cast<char*>(grown);
  reader->capacity = capacity;
  return true;
}

}  // namespace

void LineReaderInit(LineReader* reader, FILE* file) {
  reader->file = file;
  reader->buffer = nullptr;
  reader->capacity = 0;
}

LineStatus LineReaderNext(LineReader* reader) {
  FILE* file = reader->file;
  size_t len = 0;
  int c;
  while ((c = std::getc(file)) != EOF && c != '\n' && c != '\r') {
    if (!MakeRoom(reader, len)) return LineStatus::kError;
    reader->buffer[len++] = static_cast<char>(c);
  }
  if (c == EOF) {
    if (std::ferror(file)) return LineStatus::kError;
    // A last line without a line end is still returned; the end is reported on the following call.
    if (len == 0) return LineStatus::kEnd;
  }
  // A carriage return and the newline after it end one line, not two.
  if (c == '\r') {
    int next = std::getc(file);
    // In "a\rb" the b belongs to the next line and is put back.
    if (next != '\n' && next != EOF) std::ungetc(next, file);
    if (next == EOF && std::ferror(file)) return LineStatus::kError;
  }
  // Needed for an empty line too, where nothing has been reserved yet and buffer[0] must still be
  // readable.
  if (!MakeRoom(reader, len)) return LineStatus::kError;
  reader->buffer[len] = '\0';
  return LineStatus::kLine;
}

void LineReaderFree(LineReader* reader) {
  std::free(reader->buffer);
  reader->buffer = nullptr;
  reader->capacity = 0;
}
