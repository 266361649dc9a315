#include "search/keyword_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/keyword_line.h"
#include "search/line_reader.h"
#include "search/search_alloc.h"
#include "search/text_scan.h"

namespace {

constexpr char kOpenKeywordFileFailed[] = "错误：无法打开关键词文件 %s\n";
constexpr char kReadKeywordFileFailed[] = "错误：读取关键词文件失败 %s\n";
constexpr char kOutOfMemory[] = "错误：内存分配失败\n";

// The result of one line. Because phrase refers to the reader's buffer or to a literal, the
// keyword must be stored before the next line is read.
struct ParsedKeyword {
  int32_t ids[kMaxKeywordTokens];
  size_t num_tokens;
  float score;
  float threshold;
  const char* phrase;  // points into the line
};

// The storage being filled; every array is zeroed, so entries not yet stored are none.
struct KeywordArrays {
  int32_t** token_ids;
  uint64_t* lens;
  char** phrases;
  float* scores;
  float* thresholds;
  // Both the number of complete entries and the index of the next free one.
  uint64_t stored;
};

// Also handles a partly reserved set: missing arrays are skipped, and entries are freed before the
// arrays that hold them. The reset at the end makes a second call harmless.
void ReleaseArrays(KeywordArrays* a) {
  for (uint64_t i = 0; i < a->stored; ++i) {
    if (a->token_ids != nullptr) std::free(a->token_ids[i]);
    if (a->phrases != nullptr) std::free(a->phrases[i]);
  }
  std::free(a->token_ids);
  std::free(a->lens);
  std::free(a->phrases);
  std::free(a->scores);
  std::free(a->thresholds);
  *a = KeywordArrays{};
}

// The last `marker` within the first len bytes that starts the line or follows a blank.
char* FindMarker(char* line, size_t len, char marker) {
  // i is one past the byte tested, so the unsigned index can count down without wrapping. In "a b
  // :1.5" the colon at index 4 is found at i = 5, since index 3 holds a blank.
  for (size_t i = len; i > 0; --i) {
    if (line[i - 1] == marker && (i == 1 || line[i - 2] == ' ')) return line + i - 1;
  }
  return nullptr;
}

// Parses one non-empty line in place. False when the keyword has too many tokens (after a message).
bool ParseKeywordLine(char* line, size_t line_number, bool with_markers, const TokenMapEntry* map,
                      uint64_t map_count, ParsedKeyword* out) {
  out->score = kDefaultKeywordScore;
  out->threshold = kDefaultKeywordThreshold;
  out->phrase = "";
  // The first '@' cuts the phrase off before markers are searched, so a ':' or '#' within the
  // phrase is not taken for one.
  char* at = std::strchr(line, '@');
  if (at != nullptr) {
    *at = '\0';
    out->phrase = at + 1;
  }
  if (with_markers) {
    // The threshold comes last, so it is cut first; a marker without a number stays in the line.
    size_t len = std::strlen(line);
    char* hash = FindMarker(line, len, '#');
    // For "n i :2.0 #0.4@ni" the phrase is "ni", the threshold 0.4 is cut to leave "n i :2.0 ",
    // the score 2.0 is cut to leave "n i ", and trimming gives two words. Cutting at '#' drops
    // whatever follows it, so a score is found only ahead of the threshold.
    if (hash != nullptr && ParseThresholdText(hash, &out->threshold) == 1) {
      *hash = '\0';
      len = static_cast<size_t>(hash - line);
    }
    char* colon = FindMarker(line, len, ':');
    if (colon != nullptr && ParseScoreText(colon, &out->score) == 1) *colon = '\0';
    size_t end = std::strlen(line);
    while (end > 0 && IsSpaceByte(line[end - 1])) --end;
    // Word splitting knows only the blank, so other trailing space bytes would otherwise become
    // part of a word.
    line[end] = '\0';
  }
  const char* words[kMaxKeywordTokens];
  size_t lens[kMaxKeywordTokens];
  size_t count = 0;
  size_t len = 0;
  const char* cursor = line;
  // count goes on rising past the limit so that the warning can give the real number of tokens,
  // while only the first kMaxKeywordTokens words are kept.
  for (const char* word; (word = NextBlankSeparatedWord(&cursor, &len)) != nullptr; ++count) {
    if (count < kMaxKeywordTokens) {
      words[count] = word;
      lens[count] = len;
    }
  }
  if (count > kMaxKeywordTokens) {
    std::fprintf(stderr, "[ZELKOR_W]：关键词文件第 %zu 行有 %zu 个token，超过上限 %zu 个，已跳过\n",
                 line_number, count, kMaxKeywordTokens);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    // An unknown symbol does not drop the keyword; its place is filled with kUnknownTokenId so the
    // other tokens keep their positions. The words are not terminated, hence the explicit length
    // in the message.
    if (!TokenMapLookup(map, map_count, words[i], lens[i], &out->ids[i])) {
      std::fprintf(stderr, "[ZELKOR_W]：关键词文件第 %zu 行的token \"%.*s\" 不在token表中，记为 %d\n",
                   line_number, static_cast<int>(lens[i]), words[i], kUnknownTokenId);
      out->ids[i] = kUnknownTokenId;
    }
  }
  // May be 0: a line holding only "@phrase" is still a keyword, with no tokens.
  out->num_tokens = count;
  return true;
}

// Both copies are made before the arrays are touched, so a failure leaves the entries and stored
// as they were. The caller must ensure that stored is below the reserved size.
bool StoreKeyword(KeywordArrays* a, const ParsedKeyword& k) {
  uint64_t i = a->stored;
  int32_t* ids = static_cast<int32_t*>(SearchMalloc(sizeof(int32_t) * k.num_tokens));
  char* phrase = SearchStrndup(k.phrase, SIZE_MAX);
  if (ids == nullptr || phrase == nullptr) {
    std::free(ids);
    std::free(phrase);
    return false;
  }
  if (k.num_tokens > 0) std::memcpy(ids, k.ids, sizeof(int32_t) * k.num_tokens);
  a->token_ids[i] = ids;
  a->lens[i] = k.num_tokens;
  a->phrases[i] = phrase;
  // These two arrays are null in the plain form, where the parsed defaults are simply not kept.
  if (a->scores != nullptr) a->scores[i] = k.score;
  if (a->thresholds != nullptr) a->thresholds[i] = k.threshold;
  // Raised last, so that ReleaseArrays sees only entries that are complete.
  a->stored = i + 1;
  return true;
}

// On failure the arrays that were reserved remain in a, and the caller has to pass it to
// ReleaseArrays.
bool ReserveArrays(KeywordArrays* a, uint64_t n, bool with_markers) {
  *a = KeywordArrays{};
  a->token_ids = static_cast<int32_t**>(SearchCalloc(n, sizeof(int32_t*)));
  a->lens = static_cast<uint64_t*>(SearchCalloc(n, sizeof(uint64_t)));
  a->phrases = static_cast<char**>(SearchCalloc(n, sizeof(char*)));
  if (with_markers) {
    a->scores = static_cast<float*>(SearchCalloc(n, sizeof(float)));
    a->thresholds = static_cast<float*>(SearchCalloc(n, sizeof(float)));
  }
  return a->token_ids != nullptr && a->lens != nullptr && a->phrases != nullptr &&
         (!with_markers || (a->scores != nullptr && a->thresholds != nullptr));
}

// Parses up to `capacity` keywords of the file into a; false after a message on any failure.
bool ParseKeywordFile(const char* path, bool with_markers, const TokenMapEntry* map, uint64_t map_count,
                      uint64_t capacity, KeywordArrays* a) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::printf("错误：无法打开文件 %s\n", path);
    return false;
  }
  LineReader reader;
  LineReaderInit(&reader, file);
  bool ok = true;
  size_t line_number = 0;
  // The file may have changed since it was counted: never store more than was reserved.
  while (a->stored < capacity) {
    LineStatus status = LineReaderNext(&reader);
    if (status == LineStatus::kEnd) break;
    if (status == LineStatus::kError) {
      std::printf(kReadKeywordFileFailed, path);
      ok = false;
      break;
    }
    // Empty lines are counted too, so the number in a warning matches the line in the file.
    ++line_number;
    if (reader.buffer[0] == '\0') continue;
    ParsedKeyword keyword;
    // A refused keyword takes no slot; the next good one is stored in its place, leaving no gaps
    // in the arrays.
    if (!ParseKeywordLine(reader.buffer, line_number, with_markers, map, map_count, &keyword)) continue;
    // Copies the phrase out of the buffer before the next LineReaderNext overwrites it.
    if (!StoreKeyword(a, keyword)) {
      std::fputs(kOutOfMemory, stdout);
      ok = false;
      break;
    }
  }
  LineReaderFree(&reader);
  std::fclose(file);
  return ok;
}

}  // namespace

void LoadKeywordFile(const char* path, bool with_markers, int32_t*** token_ids,
                     uint64_t** phrase_token_lens, char*** phrases, float** scores,
                     float** ac_thresholds, uint64_t* num_phrases, const TokenMapEntry* map,
                     uint64_t map_count) {
  *token_ids = nullptr;
  *phrase_token_lens = nullptr;
  *phrases = nullptr;
  if (scores != nullptr) *scores = nullptr;
  if (ac_thresholds != nullptr) *ac_thresholds = nullptr;
  *num_phrases = 0;
  // Zero stands for an unreadable file as well as one without keywords; the outputs cleared above
  // are then already the right answer.
  uint64_t counted = CountKeywordLines(path);
  if (counted == 0) return;
  KeywordArrays a;
  if (!ReserveArrays(&a, counted, with_markers)) {
    std::fputs(kOutOfMemory, stdout);
    ReleaseArrays(&a);
    return;
  }
  // A failure midway discards the keywords already stored, so the caller gets either a full load
  // or none.
  if (!ParseKeywordFile(path, with_markers, map, map_count, counted, &a) || a.stored == 0) {
    ReleaseArrays(&a);
    return;
  }
  *token_ids = a.token_ids;
  *phrase_token_lens = a.lens;
  *phrases = a.phrases;
  if (scores != nullptr) *scores = a.scores;
  if (ac_thresholds != nullptr) *ac_thresholds = a.thresholds;
  *num_phrases = a.stored;
}

void LoadKeywords(const char* path, int32_t*** token_ids, uint64_t** phrase_token_lens, char*** phrases,
                  float** scores, float** ac_thresholds, uint64_t* num_phrases,
                  const TokenMapEntry* token_map, uint64_t token_map_count) {
  LoadKeywordFile(path, true, token_ids, phrase_token_lens, phrases, scores, ac_thresholds, num_phrases,
                  token_map, token_map_count);
}

// The pointers come by value, so the caller's own copies are left dangling and must not be used
// again.
void KeywordListFree(int32_t** token_ids, uint64_t* phrase_token_lens, char** phrases,
                     uint64_t num_phrases) {
  if (token_ids == nullptr || phrase_token_lens == nullptr || phrases == nullptr) return;
  // The score and threshold slots are null here, so ReleaseArrays leaves those arrays to their
  // owner.
  KeywordArrays a{token_ids, phrase_token_lens, phrases, nullptr, nullptr, num_phrases};
  ReleaseArrays(&a);
}

// The scores and thresholds are freed even when KeywordListFree returns early over a missing
// array.
void KeywordListFreeAll(int32_t** token_ids, uint64_t* phrase_token_lens, char** phrases, float* scores,
                        float* ac_thresholds, uint64_t num_phrases) {
  KeywordListFree(token_ids, phrase_token_lens, phrases, num_phrases);
  std::free(scores);
  std::free(ac_thresholds);
}

// An upper bound for the load: lines that parsing later refuses are counted as well. If 5 lines
// are counted and one has too many tokens, 5 slots are reserved and 4 used.
uint64_t CountKeywordLines(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::printf(kOpenKeywordFileFailed, path);
    return 0;
  }
  LineReader reader;
  LineReaderInit(&reader, file);
  uint64_t count = 0;
  LineStatus status;
  while ((status = LineReaderNext(&reader)) == LineStatus::kLine) {
    if (reader.buffer[0] != '\0') ++count;
  }
  LineReaderFree(&reader);
  std::fclose(file);
  // A count cut short by a read error is dropped instead of returned.
  if (status == LineStatus::kError) {
    std::printf(kReadKeywordFileFailed, path);
    return 0;
  }
  return count;
}
