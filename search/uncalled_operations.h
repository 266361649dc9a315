// Operations of the keyword file's interface that nothing in the library calls, kept apart so that
// the files the search runs through hold only what runs.
#ifndef ORVEL_ZELKOR_SEARCH_UNCALLED_OPERATIONS_H
#define ORVEL_ZELKOR_SEARCH_UNCALLED_OPERATIONS_H

#include <cstdint>

#include "search/token_map.h"

// The older reader of the keyword file: no score and no threshold; the text before "@" is split as
// it stands.
void LoadKeywordsPlain(const char* path, int32_t*** token_ids, uint64_t** phrase_token_lens,
                       char*** phrases, uint64_t* num_phrases, const TokenMapEntry* token_map,
                       uint64_t token_map_count);

#endif
