// Reads a text file line by line, each line whole whatever its length. A line ends at a newline, a
// carriage return, or a carriage return and newline together, so files saved on any system read the
// same and no line keeps a carriage return.
#ifndef ORVEL_ZELKOR_SEARCH_LINE_READER_H
#define ORVEL_ZELKOR_SEARCH_LINE_READER_H

#include <cstddef>
#include <cstdio>

enum class LineStatus { kLine, kEnd, kError };

struct LineReader {
  FILE* file;
  char* buffer;      // the current line, line end removed, NUL-terminated; owned
  size_t capacity;
};

void LineReaderInit(LineReader* reader, FILE* file);
// kLine with reader->buffer holding the next line; kEnd at the end of the file; kError when the file
// reports a read error or the line does not fit in memory.
LineStatus LineReaderNext(LineReader* reader);
// Releases the buffer; the file stays open.
void LineReaderFree(LineReader* reader);

#endif
