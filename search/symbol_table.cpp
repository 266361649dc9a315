/*
 * Reads token lines into growable arrays and searches them linearly. The loader trims a line in
 * place, splits it into a symbol and an id, and appends the pair to one or two tables, growing
 * each when full. Duplicates are kept, so a lookup, which scans from the front, answers with the
 * earliest entry. Growth can move the array, so an entry pointer from an id lookup holds only
 * until the next append to that table.
 */
#include "search/symbol_table.h"

#include <cstdlib>
#include <cstring>

#include "search/line_reader.h"
#include "search/search_alloc.h"
#include "search/text_scan.h"

namespace {

bool GrowIfFull(SymbolTable* table) {
  if (table->count < table->capacity) return true;
  // Past this point doubling would overflow int32. Otherwise 1024 becomes 2048, and 0 becomes 1.
  if (table->capacity > INT32_MAX / 2) return false;
  int32_t capacity = table->capacity > 0 ? table->capacity * 2 : 1;
  void* grown = SearchRealloc(table->entries, sizeof(SymbolTableEntry) * static_cast<size_t>(capacity));
  // A failed realloc leaves the old block valid, so the table keeps its entries and capacity.
  if (grown == nullptr) return false;
  table->entries = static_cast<SymbolTableEntry*>(grown);
  table->capacity = capacity;
  return true;
}

bool AppendEntry(SymbolTable* table, const char* symbol, size_t len, int32_t id) {
  if (!GrowIfFull(table)) return false;
  SymbolTableEntry* entry = &table->entries[table->count];
  // A symbol over 255 bytes is cut here, so looking it up by its full text finds nothing.
  CopyBounded(entry->symbol, sizeof(entry->symbol), symbol, len);
  entry->id = id;
  ++table->count;
  return true;
}

// A trimmed non-empty line as (symbol, id): "symbol id", or a lone word, which defines the blank symbol
// with the word read as a number (0 without leading digits). False when a number does not fit in int32.
bool ParseSymbolLine(const char* line, const char** symbol, size_t* len, int32_t* id) {
  size_t word = WordLength(line);
  // For "ab 12" the word is 2 bytes long and the scan from there gives 12. For "7" nothing follows
  // the word, so the line itself is read and the blank symbol gets id 7.
  IntScan second = ScanInt32(line + word, id, nullptr);
  if (second == IntScan::kValue) {
    *symbol = line;
    *len = word;
    return true;
  }
  if (second == IntScan::kOutOfRange) return false;
  if (ScanInt32(line, id, nullptr) == IntScan::kOutOfRange) return false;
  *symbol = " ";
  *len = 1;
  return true;
}

}  // namespace

SymbolTable* SymbolTableCreate(int32_t capacity) {
  if (capacity < 0) return nullptr;
  SymbolTable* table = static_cast<SymbolTable*>(SearchMalloc(sizeof(SymbolTable)));
  if (table == nullptr) return nullptr;
  // Capacity 0 still yields a non-null block, so such a table is usable and its first append grows
  // it to 1.
  table->entries =
      static_cast<SymbolTableEntry*>(SearchMalloc(sizeof(SymbolTableEntry) * static_cast<size_t>(capacity)));
  if (table->entries == nullptr) {
    std::free(table);
    return nullptr;
  }
  table->count = 0;
  table->capacity = capacity;
  return table;
}

void SymbolTableDestroy(SymbolTable* table) {
  if (table == nullptr) return;
  std::free(table->entries);
  std::free(table);
}

int32_t LoadSymbolTable(FILE* file, SymbolTable* first, SymbolTable* second) {
  if (file == nullptr || first == nullptr) {
    std::fprintf(stderr, "Error: invalid parameters\n");
    return -1;
  }
  LineReader reader;
  LineReaderInit(&reader, file);
  int32_t result = 0;
  size_t loaded = 0;
  for (;;) {
    LineStatus status = LineReaderNext(&reader);
    if (status == LineStatus::kEnd) break;
    if (status == LineStatus::kError) {
      std::fprintf(stderr, "Error: file read error\n");
      result = -1;
      break;
    }
    char* line = reader.buffer;
    if (line[0] == '\0') continue;
    TrimWhitespace(line);
    if (line[0] == '\0') continue;
    const char* symbol = nullptr;
    size_t len = 0;
    int32_t id = 0;
    if (!ParseSymbolLine(line, &symbol, &len, &id)) {
      std::fprintf(stderr, "Error: %s\n", line);
      result = -1;
      break;
    }
    // symbol points into the reader's buffer; the append copies the bytes before the next line is
    // read.
    if (!AppendEntry(first, symbol, len, id)) {
      std::fprintf(stderr, "Error: failed to insert token '%.*s'\n", static_cast<int>(len), symbol);
      result = -1;
      break;
    }
    // The first table already holds this entry, so a failure here leaves it one entry longer than
    // the second.
    if (second != nullptr && !AppendEntry(second, symbol, len, id)) {
      std::fprintf(stderr, "Error: failed to insert to id2token\n");
      result = -1;
      break;
    }
    ++loaded;
  }
  // Failures leave the loop by break instead of returning, so the reader is released on every
  // path.
  LineReaderFree(&reader);
  // The result is tested too, so an earlier failure is not followed by a second message.
  if (result == 0 && loaded == 0) {
    std::fprintf(stderr, "Error: the token table holds no token\n");
    result = -1;
  }
  return result;
}

int32_t SymbolTableAdd(SymbolTable* table, const char* symbol, int32_t id) {
  if (table == nullptr || symbol == nullptr) return -1;
  return AppendEntry(table, symbol, std::strlen(symbol), id) ? 0 : -1;
}

const SymbolTableEntry* SymbolTableFindById(const SymbolTable* table, int32_t id) {
  if (table == nullptr || table->entries == nullptr) return nullptr;
  for (int32_t i = 0; i < table->count; ++i) {
    if (table->entries[i].id == id) return &table->entries[i];
  }
  return nullptr;
}

int32_t SymbolTableFindBySymbol(const SymbolTable* table, const char* text) {
  if (table == nullptr || table->entries == nullptr || text == nullptr) return -1;
  for (int32_t i = 0; i < table->count; ++i) {
    if (std::strcmp(table->entries[i].symbol, text) == 0) return table->entries[i].id;
  }
  return -1;
}

void TrimWhitespace(char* text) {
  if (text == nullptr) return;
  const char* start = SkipSpace(text);
  size_t len = std::strlen(start);
  while (len > 0 && IsSpaceByte(start[len - 1])) --len;
  // The ranges may overlap, hence memmove. For "  ab " two bytes move to the front and the NUL
  // lands at index 2; text of white space alone becomes empty.
  std::memmove(text, start, len);
  text[len] = '\0';
}

void TrimWhitespaceChecked(char* text) {
  if (text == nullptr || text[0] == '\0') return;
  TrimWhitespace(text);
}
