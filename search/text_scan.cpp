/*
 * Scans NUL-terminated text byte by byte with a fixed white-space set, so results do not depend on
 * the locale.
 */
#include "search/text_scan.h"

#include <cstring>

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* SkipSpace(const char* text) {
  while (IsSpaceByte(*text)) ++text;
  return text;
}

size_t WordLength(const char* text) {
  size_t len = 0;
  while (text[len] != '\0' && !IsSpaceByte(text[len])) ++len;
  return len;
}

IntScan ScanInt32(const char* text, int32_t* value, const char** end) {
  const char* p = SkipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  *value = 0;
  if (*p < '0' || *p > '9') {
    // Without a digit, *end returns to the very start, before any space or sign that was skipped.
    if (end != nullptr) *end = text;
    return IntScan::kNone;
  }
  // Magnitudes are accumulated in 64 bits and stop growing once past the int32 range.
  const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
  int64_t magnitude = 0;
  bool overflow = false;
  // Digits are still consumed after an overflow, so *end passes the whole number. 2147483648 is
  // out of range and leaves *value at 0, while -2147483648 fits.
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (!overflow) {
      magnitude = magnitude * 10 + (*p - '0');
      overflow = magnitude > limit;
    }
  }
  if (end != nullptr) *end = p;
  if (overflow) return IntScan::kOutOfRange;
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return IntScan::kValue;
}

void CopyBounded(char* dest, size_t dest_size, const char* src, size_t len) {
  if (dest_size == 0) return;
  // Relies on the zero check above, since 0 - 1 would wrap.
  if (len > dest_size - 1) len = dest_size - 1;
  std::memcpy(dest, src, len);
  dest[len] = '\0';
}
