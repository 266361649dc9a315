// What a keyword-file line is made of: token lookup, blank-separated words and the score/threshold markers.
#ifndef ORVEL_ZELKOR_SEARCH_KEYWORD_LINE_H
#define ORVEL_ZELKOR_SEARCH_KEYWORD_LINE_H

#include <cstddef>
#include <cstdint>

#include "search/token_map.h"

// The id of keyword symbols that the token map does not know; the search treats it as blank.
constexpr int32_t kUnknownTokenId = 2;

// The id of the first entry whose name is exactly the len bytes at symbol; false when none matches.
bool TokenMapLookup(const TokenMapEntry* entries, uint64_t count, const char* symbol, size_t len,
                    int32_t* id);
// The id of the first entry named symbol, or kUnknownTokenId.
int32_t TokenMapFindId(const TokenMapEntry* entries, uint64_t count, const char* symbol);

// The next word of text separated by blanks (runs of blanks count as one; tabs do not separate):
// its start and length, advancing *cursor past it; none at the end of the text.
const char* NextBlankSeparatedWord(const char** cursor, size_t* len);
// Copies at most max_words words of text into new strings (released with free) and returns their
// number; 0 with nothing reserved when a copy cannot be reserved.
size_t SplitWords(const char* text, char** words, size_t max_words);

// A number (as "%f" reads it, leading white space skipped) after a leading ':' or '#' of text:
// 1 with the number stored, or 0 (nothing stored) when text does not start with the marker or holds
// no number.
int ParseScoreText(const char* text, float* score);
int ParseThresholdText(const char* text, float* threshold);

#endif
