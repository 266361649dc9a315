// Byte-level scanning shared by the token-table and keyword-file readers. White space is the blank,
// tab, newline, vertical tab, form feed and carriage return; bytes from 0x80 up never are.
#ifndef ORVEL_ZELKOR_SEARCH_TEXT_SCAN_H
#define ORVEL_ZELKOR_SEARCH_TEXT_SCAN_H

#include <cstddef>
#include <cstdint>

bool IsSpaceByte(char c);
const char* SkipSpace(const char* text);
// Length of the run of non-white-space bytes at text.
size_t WordLength(const char* text);

enum class IntScan { kNone, kValue, kOutOfRange };
// A decimal integer at text after leading white space: optional sign, then digits. kNone when no digit
// follows (value 0); kOutOfRange when it does not fit in int32. *end (when given) is set past the digits.
IntScan ScanInt32(const char* text, int32_t* value, const char** end);

// Copies at most dest_size - 1 bytes of the len bytes at src and a NUL.
void CopyBounded(char* dest, size_t dest_size, const char* src, size_t len);

#endif
