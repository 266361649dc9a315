#include "search/line_reader.h"

#include <sys/types.h>

#include <cstdlib>

void LineReaderInit(LineReader* reader, FILE* file) {
  reader->file = file;
  reader->buffer = nullptr;
  reader->capacity = 0;
}

LineStatus LineReaderNext(LineReader* reader) {
  ssize_t len = getline(&reader->buffer, &reader->capacity, reader->file);
  // Running out of memory sets neither flag, so only a clean end of file counts as the end.
  if (len < 0) return feof(reader->file) && !ferror(reader->file) ? LineStatus::kEnd : LineStatus::kError;
  if (len > 0 && reader->buffer[len - 1] == '\n') reader->buffer[len - 1] = '\0';
  return LineStatus::kLine;
}

void LineReaderFree(LineReader* reader) {
  std::free(reader->buffer);
  reader->buffer = nullptr;
  reader->capacity = 0;
}
