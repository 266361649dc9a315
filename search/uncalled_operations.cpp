#include "search/uncalled_operations.h"

#include "search/keyword_list.h"

void LoadKeywordsPlain(const char* path, int32_t*** token_ids, uint64_t** phrase_token_lens,
                       char*** phrases, uint64_t* num_phrases, const TokenMapEntry* token_map,
                       uint64_t token_map_count) {
  LoadKeywordFile(path, false, token_ids, phrase_token_lens, phrases, nullptr, nullptr, num_phrases,
                  token_map, token_map_count);
}
