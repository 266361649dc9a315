// The header dictionary is read as the small Python literal it is, token by token, so that a
// stray quote, a nested value or a key in the wrong place is refused rather than half-matched.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/npy_dtype.h"
#include "tools/npy_header.h"

namespace {

constexpr int kShownTextMax = 31;  // longest piece of header text quoted in a message

// The reading position in the header text. Readers move at forward from begin and compare it with
// end before looking at a character. reason holds the message of a failure, cut to the array's
// size when it is longer, until npy_parse_header prints it.
struct DictScan {
  const char* begin;
  const char* at;
  const char* end;
  char reason[192];
};

// Values gather here rather than in the caller's record, so a dictionary that fails halfway leaves
// that record as it was. The has_ flags let ReadEntry refuse a key that comes twice.
struct ParsedHeader {
  int32_t dtype = kNpyDtypeUnknown;
  int32_t ndim = 0;
  uint64_t shape[kNpyMaxDims] = {};
  int32_t fortran_order = 0;
  bool has_descr = false;
  bool has_shape = false;
  bool has_fortran_order = false;
};

// Returns false in every case, so a reader can record its reason and give up in one return
// statement. The attribute has the compiler check the values against the format string, as it does
// for printf.
__attribute__((format(printf, 2, 3))) bool Fail(DictScan* scan, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(scan->reason, sizeof(scan->reason), format, args);
  va_end(args);
  return false;
}

size_t Offset(const DictScan* scan) { return static_cast<size_t>(scan->at - scan->begin); }

// Plain comparisons do not depend on the locale and are defined for negative char values, unlike
// the <cctype> functions.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void SkipSpace(DictScan* scan) {
  while (scan->at < scan->end && IsSpace(*scan->at)) ++scan->at;
}

// Skips white space; true (and consumes it) when the next character is c.
bool TakeChar(DictScan* scan, char c) {
  SkipSpace(scan);
  if (scan->at < scan->end && *scan->at == c) {
    ++scan->at;
    return true;
  }
  return false;
}

// The offset in the message is that of the offending character, because TakeChar has already moved
// past the white space before it.
bool ExpectChar(DictScan* scan, char c, const char* where) {
  if (TakeChar(scan, c)) return true;
  return Fail(scan, "expected '%c' %s at offset %zu", c, where, Offset(scan));
}

// Only looks: white space is consumed, but a matching character stays for the next reader. At the
// end of the text the answer is false.
bool AtAny(DictScan* scan, const char* chars) {
  SkipSpace(scan);
  // strchr would also match a NUL, but none can lie before end, which npy_parse_header sets with
  // strlen.
  return scan->at < scan->end && std::strchr(chars, *scan->at) != nullptr;
}

// A quoted string without escapes: its text between the quotes.
bool ReadString(DictScan* scan, const char** text, size_t* len) {
  SkipSpace(scan);
  if (scan->at >= scan->end || (*scan->at != '\'' && *scan->at != '"')) {
    return Fail(scan, "expected a quoted string at offset %zu", Offset(scan));
  }
  const char quote = *scan->at++;
  const char* start = scan->at;
  while (scan->at < scan->end && *scan->at != quote) {
    // With backslashes refused, the first matching quote is certain to be the closing one, and the
    // text can be used in place without decoding.
    if (*scan->at == '\\') return Fail(scan, "escape sequence in a string at offset %zu", Offset(scan));
    ++scan->at;
  }
  if (scan->at >= scan->end)
    return Fail(scan, "unterminated string at offset %zu", static_cast<size_t>(start - 1 - scan->begin));
  *text = start;
  *len = static_cast<size_t>(scan->at - start);
  // Steps over the closing quote, which is not part of the returned length.
  ++scan->at;
  return true;
}

// A precision for %.*s, which must be an int. The quoted text has no NUL at its end, so this bound
// stops the printing; a length of 5000 becomes 31.
int ShownLength(size_t len) { return len > kShownTextMax ? kShownTextMax : static_cast<int>(len); }

// Splits '<f4' into the mark '<' and the code 'f4'. For types wider than one byte only '<' passes:
// '>f4' is refused as big-endian, '|f4' and '=f4' as an unsupported order. Single-byte types take
// any of the four marks, since byte order means nothing to them.
bool ReadDescr(DictScan* scan, ParsedHeader* parsed) {
  if (AtAny(scan, "[({")) return Fail(scan, "'descr' holds a nested type; only plain numeric types are read");
  const char* text = nullptr;
  size_t len = 0;
  if (!ReadString(scan, &text, &len)) return false;
  // A byte-order mark, then the kind letter and byte count of the dtype table.
  const int32_t code = len >= 2 ? NpyDtypeFromTypeCode(text + 1, len - 1) : kNpyDtypeUnknown;
  const char order = len > 0 ? text[0] : '\0';
  if (code == kNpyDtypeUnknown || std::strchr("<>|=", order) == nullptr || order == '\0') {
    return Fail(scan, "unsupported descr '%.*s'", ShownLength(len), text);
  }
  const bool single_byte = NpyDtypeInfoFor(code)->size == 1;
  if (!single_byte && order == '>')
    return Fail(scan, "big-endian data (descr '%.*s') are not supported", ShownLength(len), text);
  if (!single_byte && order != '<') return Fail(scan, "unsupported byte order in descr '%.*s'", ShownLength(len), text);
  parsed->dtype = code;
  return true;
}

// The whole word is consumed before it is compared, so 'Trueish' is refused instead of being read
// as True with text left over.
bool ReadFortranOrder(DictScan* scan, ParsedHeader* parsed) {
  SkipSpace(scan);
  const char* word = scan->at;
  while (scan->at < scan->end && IsWordChar(*scan->at)) ++scan->at;
  const size_t len = static_cast<size_t>(scan->at - word);
  if (len == 4 && std::memcmp(word, "True", 4) == 0) {
    parsed->fortran_order = 1;
  } else if (len == 5 && std::memcmp(word, "False", 5) == 0) {
    parsed->fortran_order = 0;
  } else {
    return Fail(scan, "'fortran_order' must be True or False (offset %zu)", static_cast<size_t>(word - scan->begin));
  }
  return true;
}

bool ReadExtent(DictScan* scan, uint64_t* extent) {
  SkipSpace(scan);
  const char* digits = scan->at;
  uint64_t value = 0;
  while (scan->at < scan->end && IsDigit(*scan->at)) {
    const uint64_t digit = static_cast<uint64_t>(*scan->at - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return Fail(scan, "extent at offset %zu does not fit in 64 bits", static_cast<size_t>(digits - scan->begin));
    value = value * 10 + digit;
    ++scan->at;
  }
  const size_t len = static_cast<size_t>(scan->at - digits);
  // No digits covers a minus sign or a missing number; a word character straight after the digits
  // covers forms such as 3L or 0x10.
  if (len == 0 || (scan->at < scan->end && IsWordChar(*scan->at))) {
    return Fail(scan, "expected a non-negative whole extent in 'shape' at offset %zu",
                static_cast<size_t>(digits - scan->begin));
  }
  // A lone 0 is a valid extent; 03 is not.
  if (len > 1 && digits[0] == '0')
    return Fail(scan, "extent with a leading zero at offset %zu", static_cast<size_t>(digits - scan->begin));
  *extent = value;
  return true;
}

// A tuple of extents: (), (n,), (n, m), (n, m,) ...; (n) is a number, not a tuple.
bool ReadShape(DictScan* scan, ParsedHeader* parsed) {
  if (!AtAny(scan, "(")) return Fail(scan, "'shape' must be a tuple (offset %zu)", Offset(scan));
  TakeChar(scan, '(');
  parsed->ndim = 0;
  if (TakeChar(scan, ')')) return true;
  for (;;) {
    // Tested before the extent is read, so a 33rd one never reaches the array. A trailing comma
    // after the 32nd is still accepted, because the closing parenthesis returns first.
    if (parsed->ndim == kNpyMaxDims) return Fail(scan, "'shape' has more than %d extents", kNpyMaxDims);
    if (!ReadExtent(scan, &parsed->shape[parsed->ndim])) return false;
    ++parsed->ndim;
    if (TakeChar(scan, ',')) {
      if (TakeChar(scan, ')')) return true;
      continue;
    }
    if (AtAny(scan, ")")) {
      // Reached only when no comma followed the last extent: (5) is refused here, (5,) has
      // returned above and (5, 6) passes.
      if (parsed->ndim == 1) return Fail(scan, "'shape' (n) is not a tuple; one extent is written (n,)");
      return TakeChar(scan, ')');
    }
    return Fail(scan, "expected ',' or ')' in 'shape' at offset %zu", Offset(scan));
  }
}

// Ties a key to the flag that marks it as seen and to the function that reads its value. ReadEntry
// looks keys up here, so they may come in any order.
struct KeyReader {
  const char* key;
  bool ParsedHeader::*seen;
  bool (*read)(DictScan*, ParsedHeader*);
};

constexpr KeyReader kKeyReaders[] = {
    {"descr", &ParsedHeader::has_descr, ReadDescr},
    {"fortran_order", &ParsedHeader::has_fortran_order, ReadFortranOrder},
    {"shape", &ParsedHeader::has_shape, ReadShape},
};

bool ReadEntry(DictScan* scan, ParsedHeader* parsed) {
  const char* key = nullptr;
  size_t len = 0;
  if (!ReadString(scan, &key, &len)) return false;
  if (!ExpectChar(scan, ':', "after a key")) return false;
  for (const KeyReader& reader : kKeyReaders) {
    // The lengths must agree first: memcmp could otherwise run past the shorter key, or accept a
    // mere prefix.
    if (std::strlen(reader.key) != len || std::memcmp(reader.key, key, len) != 0) continue;
    if (parsed->*reader.seen) return Fail(scan, "key '%s' appears twice", reader.key);
    parsed->*reader.seen = true;
    return reader.read(scan, parsed);
  }
  return Fail(scan, "unknown key '%.*s'", ShownLength(len), key);
}

bool ReadDictionary(DictScan* scan, ParsedHeader* parsed) {
  if (!ExpectChar(scan, '{', "at the start of the header")) return false;
  // The brace is tried before each entry, which accepts both an empty dictionary and a comma
  // before the closing brace. An entry without a comma must be followed by the brace, which the
  // next pass consumes.
  while (!TakeChar(scan, '}')) {
    if (!ReadEntry(scan, parsed)) return false;
    if (TakeChar(scan, ',')) continue;
    if (!AtAny(scan, "}")) return Fail(scan, "expected ',' or '}' at offset %zu", Offset(scan));
  }
  SkipSpace(scan);
  if (scan->at != scan->end) return Fail(scan, "unexpected text after the dictionary at offset %zu", Offset(scan));
  if (!parsed->has_descr) return Fail(scan, "missing key 'descr'");
  if (!parsed->has_shape) return Fail(scan, "missing key 'shape'");
  return true;
}

}  // namespace

// Scans the dictionary, checks the sizes, then allocates; out is filled only once nothing more can
// fail. Null arguments return -1 without a message.
int32_t npy_parse_header(const char* header_text, NpyHeader* out) {
  if (header_text == nullptr || out == nullptr) return -1;
  DictScan scan = {header_text, header_text, header_text + std::strlen(header_text), {}};
  ParsedHeader parsed;
  uint64_t total_elements = 0;
  uint64_t bytes = 0;
  bool ok = ReadDictionary(&scan, &parsed);
  // The lookup cannot give null here: ReadDictionary insists on a descr, and ReadDescr stores only
  // codes it has found in the table.
  const uint64_t element_size = ok ? NpyDtypeInfoFor(parsed.dtype)->size : 0;
  if (ok && !NpyTensorSize(parsed.shape, parsed.ndim, element_size, &total_elements, &bytes)) {
    ok = Fail(&scan, "the element count or byte size of 'shape' overflows 64 bits");
  }
  uint64_t* shape = nullptr;
  if (ok) {
    // Always room for kNpyMaxDims extents, whatever ndim is, because the copy below takes the
    // whole parsed array with its trailing zeros.
    shape = static_cast<uint64_t*>(std::calloc(kNpyMaxDims, sizeof(uint64_t)));
    if (shape == nullptr) ok = Fail(&scan, "cannot allocate the shape array");
  }
  if (!ok) {
    std::fprintf(stderr, "[!] Bad NPY header: %s\n", scan.reason);
    return -1;
  }
  std::memcpy(shape, parsed.shape, sizeof(parsed.shape));
  out->dtype = parsed.dtype;
  out->ndim = parsed.ndim;
  out->shape = shape;
  out->total_elements = total_elements;
  out->element_size = element_size;
  out->fortran_order = parsed.fortran_order;
  return 0;
}
