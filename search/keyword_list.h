// The keywords read from the keyword file: token ids, token counts and phrase texts per keyword.
#ifndef ORVEL_ZELKOR_SEARCH_KEYWORD_LIST_H
#define ORVEL_ZELKOR_SEARCH_KEYWORD_LIST_H

#include <cstddef>
#include <cstdint>

#include "search/token_map.h"

// A detection reports 16 tokens, two of them the leading -1 and 0, so longer keywords are refused.
constexpr size_t kMaxKeywordTokens = 14;
constexpr float kDefaultKeywordScore = 1.0f;
constexpr float kDefaultKeywordThreshold = 0.25f;

struct KeywordList {
  int32_t** token_ids;          // per keyword, its token ids in line order; owned
  uint64_t* phrase_token_lens;  // per keyword, its number of tokens (0 to kMaxKeywordTokens); owned
  char** phrases;               // per keyword, its phrase text, empty without "@"; owned
  uint64_t num_phrases;
};

// Reads the keyword file at path. Each non-empty line is one keyword: blank-separated token symbols,
// then optionally " :score", " #threshold" and "@phrase". On success the five arrays hold num_phrases
// entries (scores and ac_thresholds belong to the caller); on every failure num_phrases is 0 and the
// arrays are none. Messages go to standard output, warnings about single lines to standard error.
void LoadKeywords(const char* path, int32_t*** token_ids, uint64_t** phrase_token_lens, char*** phrases,
                  float** scores, float** ac_thresholds, uint64_t* num_phrases,
                  const TokenMapEntry* token_map, uint64_t token_map_count);

// LoadKeywords, or with with_markers false the older form of the file: no score and no threshold
// (scores and ac_thresholds may then be NULL), the text before "@" split as it stands.
void LoadKeywordFile(const char* path, bool with_markers, int32_t*** token_ids,
                     uint64_t** phrase_token_lens, char*** phrases, float** scores,
                     float** ac_thresholds, uint64_t* num_phrases, const TokenMapEntry* token_map,
                     uint64_t token_map_count);

// Releases every keyword's ids and phrase and the three arrays; nothing when one array is missing.
void KeywordListFree(int32_t** token_ids, uint64_t* phrase_token_lens, char** phrases,
                     uint64_t num_phrases);
// The same, and then the score and threshold arrays.
void KeywordListFreeAll(int32_t** token_ids, uint64_t* phrase_token_lens, char** phrases, float* scores,
                        float* ac_thresholds, uint64_t num_phrases);

// The number of non-empty lines of the file; 0 after a message when it cannot be opened or read.
uint64_t CountKeywordLines(const char* path);

#endif
