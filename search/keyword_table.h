// The keyword table printed when the stream is created, and the check against the keyword sets the
// model was verified with.
#ifndef ORVEL_ZELKOR_SEARCH_KEYWORD_TABLE_H
#define ORVEL_ZELKOR_SEARCH_KEYWORD_TABLE_H

#include <cstdint>

#include "search/keyword_list.h"

// Token-id sums of the verified keyword sets: the shipped model/keywords.txt and the main test fixture.
constexpr int32_t kVerifiedKeywordIdSums[2] = {822, 67};

// The sum of all token ids of all keywords, wrapped to 32 bits.
int32_t KeywordTokenIdSum(const KeywordList* keywords);
bool IsVerifiedKeywordSet(int32_t token_id_sum);

// Prints the table and the token-id sum to standard output, and warns on standard error when the
// sum is not that of a verified set. scores and ac_thresholds may be none (shown as "-").
void PrintKeywordTable(const KeywordList* keywords, const float* scores, const float* ac_thresholds);

#endif
