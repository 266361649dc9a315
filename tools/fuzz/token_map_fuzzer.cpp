// The token map reader over any token-table file: it keeps at most 512 entries, each name a NUL-
// terminated word of at most 15 bytes, and reports a file without a valid line as a failure.
#include <cstdint>
#include <cstring>
#include <memory>

#include "search/text_scan.h"
#include "search/token_map.h"
#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"

namespace {

constexpr uint64_t kUntouched = UINT64_MAX;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = WriteScratchFile("tokens.txt", data, size);
  // On the heap and exactly its size, so the sanitizer sees any write past the 512 entries.
  auto map = std::make_unique<TokenMap>();
  map->count = kUntouched;
  int32_t status = LoadTokenMap(path, map->entries, &map->count);
  FUZZ_CHECK(status == 0 || status == -1);
  if (status != 0) return 0;
  FUZZ_CHECK(map->count >= 1 && map->count <= kTokenMapCapacity);
  for (uint64_t i = 0; i < map->count; ++i) {
    const char* name = map->entries[i].name;
    size_t len = strnlen(name, kTokenNameSize);
    FUZZ_CHECK(len >= 1 && len < kTokenNameSize);
    FUZZ_CHECK(WordLength(name) == len);  // one word: no white space inside, none around it
  }
  return 0;
}
