// The token map: the token table's symbols (at most 15 bytes each) and ids, used to turn keyword
// symbols into ids.
#ifndef ORVEL_ZELKOR_SEARCH_TOKEN_MAP_H
#define ORVEL_ZELKOR_SEARCH_TOKEN_MAP_H

#include <cstddef>
#include <cstdint>

// The model scores the tokens 0 to kModelVocabSize - 1; a token table for it lists those ids.
constexpr int32_t kModelVocabSize = 197;
constexpr size_t kTokenMapCapacity = 512;
constexpr size_t kTokenNameSize = 16;  // 15 bytes of symbol and a NUL

struct TokenMapEntry {
  char name[kTokenNameSize];
  int32_t id;
};

struct TokenMap {
  TokenMapEntry entries[kTokenMapCapacity];
  uint64_t count;  // entries in use, in file order
};

// Reads the token table at path ("symbol id" per line) into at most 512 entries. Returns 0 when at
// least one entry was read; -1 when the file cannot be opened (count untouched), cannot be read, or
// holds no valid line. Messages go to standard output. A warning on standard error names the file and
// line of every entry whose id the model does not score (a keyword with it is never detected), and of
// the first valid line past the 512 kept (keywords cannot use it or any later line, though the symbol
// tables keep them).
int32_t LoadTokenMap(const char* path, TokenMapEntry* entries, uint64_t* count);

#endif
