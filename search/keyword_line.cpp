/*
 * Breaks keyword text into words, resolves symbols to token ids and reads the numbers behind ':'
 * and '#'. Words are found as a start and a length in the caller's text, which is why the lookup
 * takes a length instead of relying on a terminator.
 */
#include "search/keyword_line.h"

#include <cstdlib>
#include <cstring>

#include "search/search_alloc.h"

namespace {

int ParseMarkedNumber(const char* text, char marker, float* value) {
  if (text == nullptr || text[0] != marker) return 0;
  char* end = nullptr;
  float parsed = std::strtof(text + 1, &end);
  // strtof leaves end at its start when it converts nothing. Text after a number is ignored, so
  // ":1.5x" gives 1.5.
  if (end == text + 1) return 0;
  *value = parsed;
  return 1;
}

}  // namespace

bool TokenMapLookup(const TokenMapEntry* entries, uint64_t count, const char* symbol, size_t len,
                    int32_t* id) {
  if (entries == nullptr || len >= kTokenNameSize) return false;
  for (uint64_t i = 0; i < count && i < kTokenMapCapacity; ++i) {
    const char* name = entries[i].name;
    // The terminator test rejects mere prefixes: symbol "ab" of length 2 does not match the name
    // "abc".
    if (std::memcmp(name, symbol, len) == 0 && name[len] == '\0') {
      *id = entries[i].id;
      return true;
    }
  }
  return false;
}

int32_t TokenMapFindId(const TokenMapEntry* entries, uint64_t count, const char* symbol) {
  int32_t id = kUnknownTokenId;
  // A failed lookup leaves id untouched, so the unknown id set above survives.
  if (symbol != nullptr) TokenMapLookup(entries, count, symbol, std::strlen(symbol), &id);
  return id;
}

const char* NextBlankSeparatedWord(const char** cursor, size_t* len) {
  const char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  const char* start = p;
  while (*p != '\0' && *p != ' ') ++p;
  *len = static_cast<size_t>(p - start);
  *cursor = p;
  return start;
}

size_t SplitWords(const char* text, char** words, size_t max_words) {
  if (text == nullptr || words == nullptr) return 0;
  size_t n = 0;
  size_t len = 0;
  const char* word;
  // The limit is tested first, so no word is taken from text once words is full.
  while (n < max_words && (word = NextBlankSeparatedWord(&text, &len)) != nullptr) {
    words[n] = SearchStrndup(word, len);
    if (words[n] == nullptr) {
      while (n > 0) std::free(words[--n]);
      return 0;
    }
    ++n;
  }
  return n;
}

int ParseScoreText(const char* text, float* score) { return ParseMarkedNumber(text, ':', score); }

int ParseThresholdText(const char* text, float* threshold) {
  return ParseMarkedNumber(text, '#', threshold);
}
