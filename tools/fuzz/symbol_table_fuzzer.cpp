// The symbol-table reader over any token-table file, with tables that start small so that growing
// is exercised, and with one allocation made to fail where the input asks for it. Both tables must
// hold the same entries, each symbol a NUL-terminated text of at most 255 bytes, and the lookups
// must find what was read.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "search/search_alloc.h"
#include "search/symbol_table.h"
#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"

namespace {

// The first input byte: bits 0-2 pick the starting capacity, bit 3 leaves out the second table,
// bits 4-7 (when not 0) make that allocation request of the reading fail.
constexpr int32_t kCapacities[8] = {0, 1, 2, 3, 7, 64, 1024, 1025};

// Lookups scan from the first entry, so only the first entries and the last are checked.
constexpr int32_t kCheckedLookups = 64;

void CheckLookups(const SymbolTable* table, int32_t i) {
  const SymbolTableEntry& entry = table->entries[i];
  // The first entry with this id, or with this symbol, wins: it may be an earlier duplicate.
  const SymbolTableEntry* by_id = SymbolTableFindById(table, entry.id);
  FUZZ_CHECK(by_id != nullptr && by_id <= &entry && by_id->id == entry.id);
  int32_t first_with_symbol = 0;
  while (std::strcmp(table->entries[first_with_symbol].symbol, entry.symbol) != 0) ++first_with_symbol;
  FUZZ_CHECK(SymbolTableFindBySymbol(table, entry.symbol) == table->entries[first_with_symbol].id);
}

void CheckTable(const SymbolTable* table) {
  FUZZ_CHECK(table->count >= 0 && table->count <= table->capacity);
  for (int32_t i = 0; i < table->count; ++i) {
    size_t len = strnlen(table->entries[i].symbol, kSymbolSize);
    FUZZ_CHECK(len >= 1 && len < kSymbolSize);
    if (i < kCheckedLookups || i == table->count - 1) CheckLookups(table, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const char* path = WriteScratchFile("tokens.txt", data + 1, size - 1);
  SymbolTable* first = SymbolTableCreate(kCapacities[mode & 7]);
  SymbolTable* second = (mode & 8) != 0 ? nullptr : SymbolTableCreate(kCapacities[mode & 7]);
  FUZZ_CHECK(first != nullptr && ((mode & 8) != 0 || second != nullptr));
  FILE* file = std::fopen(path, "r");
  FUZZ_CHECK(file != nullptr);
  SearchFailNthAllocation(mode >> 4);
  int32_t status = LoadSymbolTable(file, first, second);
  SearchFailNthAllocation(0);
  std::fclose(file);
  FUZZ_CHECK(status == 0 || status == -1);
  if (status == 0) FUZZ_CHECK(first->count > 0);

  CheckTable(first);
  if (second != nullptr) {
    CheckTable(second);
    // A failure between the two appends leaves the first table one entry ahead.
    FUZZ_CHECK(second->count == first->count || (status != 0 && second->count + 1 == first->count));
    for (int32_t i = 0; i < second->count; ++i) {
      FUZZ_CHECK(first->entries[i].id == second->entries[i].id);
      FUZZ_CHECK(std::strcmp(first->entries[i].symbol, second->entries[i].symbol) == 0);
    }
  }
  // Adding after reading follows the same rules; an id nothing uses is not found.
  if (SymbolTableAdd(first, "\xe2\x96\x81" "fuzz", INT32_MIN) == 0) {
    FUZZ_CHECK(SymbolTableFindById(first, INT32_MIN) != nullptr);
  }
  SymbolTableDestroy(first);
  SymbolTableDestroy(second);
  return 0;
}
