// Growable table of token symbols and ids read from the token table; the engine spells detected
// keywords from it.
#ifndef ORVEL_ZELKOR_SEARCH_SYMBOL_TABLE_H
#define ORVEL_ZELKOR_SEARCH_SYMBOL_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kSymbolSize = 256;  // 255 bytes of symbol and a NUL

struct SymbolTableEntry {
  char symbol[kSymbolSize];
  int32_t id;
};

struct SymbolTable {
  SymbolTableEntry* entries;  // owned
  int32_t count;              // entries in use, in file order
  int32_t capacity;           // entries reserved; doubles when an entry is added to a full table
};

// A new empty table with room for capacity entries; none when capacity is negative or memory is short.
SymbolTable* SymbolTableCreate(int32_t capacity);
void SymbolTableDestroy(SymbolTable* table);

// Reads every line of file into first (and second, when given). 0 on success; -1 with a message on
// standard error on the first failure, or when the file held no token at all. Entries appended before
// a failure stay. The caller opens and closes the file.
int32_t LoadSymbolTable(FILE* file, SymbolTable* first, SymbolTable* second);

// Appends (symbol, id) as the loader does; -1 when table or symbol is missing or the table cannot grow.
int32_t SymbolTableAdd(SymbolTable* table, const char* symbol, int32_t id);

// The first entry in table order with this id; none when there is none.
const SymbolTableEntry* SymbolTableFindById(const SymbolTable* table, int32_t id);
// The id of the first entry whose symbol equals text; -1 when there is none.
int32_t SymbolTableFindBySymbol(const SymbolTable* table, const char* text);

// Removes leading and trailing white space in place; nothing for a missing text.
void TrimWhitespace(char* text);
// The same, for callers that may pass a missing or empty text.
void TrimWhitespaceChecked(char* text);

#endif
