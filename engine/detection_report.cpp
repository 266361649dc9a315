/*
 * Takes the first stream's search result, turns it into owned text and times, and copies these
 * into the caller's fixed-size record. ReportDetection drives the work: BuildKeywordResult
 * allocates and fills an intermediate KeywordResult, FillRecord copies out of it, and
 * KeywordResultFree releases it whether or not a record was filled. Empty text means no keyword,
 * so a failed allocation and an empty result end alike, with the record untouched.
 */
#include "engine/detection_report.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "search/online_stream.h"
#include "search/symbol_table.h"

namespace {

constexpr int32_t kMaxUtf8Continuation = 3;
constexpr uint32_t kQuietNanBits = 0x7fc00000u;

float QuietNan() {
  float value;
  std::memcpy(&value, &kQuietNanBits, sizeof(value));
  return value;
}

// Appends the symbols of the result's own tokens, whole symbols only while they fit.
void SpellTokens(const SymbolTable* id2token, const TransducerResult* result, char* text) {
  size_t length = 0;
  const int32_t count = TransducerResultEntries(result->num_tokens);
  for (int32_t i = kTransducerResultLeading; i < count; ++i) {
    const int64_t id = result->tokens[i];
    // Ids outside int32 are skipped before the cast, since narrowing could turn one into another
    // token's id: 4294967301 would become 5.
    if (id < INT32_MIN || id > INT32_MAX) continue;
    const SymbolTableEntry* entry = SymbolTableFindById(id2token, static_cast<int32_t>(id));
    if (entry == nullptr || entry->symbol[0] == '\0') continue;
    const size_t symbol_length = strnlen(entry->symbol, sizeof(entry->symbol));
    // Stops at the first symbol that does not fit, so no later, shorter one is joined on after a
    // gap. With 125 bytes written, a 2-byte symbol still fits the 127, while a 3-byte one ends the
    // loop.
    if (length + symbol_length > static_cast<size_t>(kKeywordTextBytes - 1)) break;
    std::memcpy(text + length, entry->symbol, symbol_length);
    length += symbol_length;
  }
  text[length] = '\0';
}

void FillRecord(DetectionRecord* record, const KeywordResult& keyword, float score) {
  const int32_t n = TransducerResultKeywordTimes(keyword.num_times);
  std::memset(record->timestamps, 0, sizeof(record->timestamps));
  record->detected = 1;
  record->token_count = n;
  record->begin_time = n > 0 ? static_cast<int64_t>(keyword.times[0]) : 0;
  record->end_time = n > 0 ? static_cast<int64_t>(keyword.times[n - 1]) : 0;
  constexpr int32_t kRecordTimes = sizeof(record->timestamps) / sizeof(record->timestamps[0]);
  for (int32_t i = 0; i < n && i < kRecordTimes; ++i) record->timestamps[i] = keyword.times[i];
  record->score = score;
  record->reserved = QuietNan();
  // Zeroing the whole field first supplies the terminator, because the copy below brings none.
  std::memset(record->keyword, 0, sizeof(record->keyword));
  std::memcpy(record->keyword, keyword.text, static_cast<size_t>(Utf8PrefixLength(keyword.text, kRecordKeywordBytes)));
}

}  // namespace

int32_t Utf8PrefixLength(const char* text, int32_t limit) {
  if (text == nullptr || limit <= 0) return 0;
  // Looking one byte past limit tells a text that fits exactly from a longer one.
  const int32_t length = static_cast<int32_t>(strnlen(text, static_cast<size_t>(limit) + 1));
  if (length <= limit) return length;
  // text[limit] is the first byte left out: back off while it continues a character.
  int32_t cut = limit;
  auto continues = [&](int32_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u; };
  while (cut > 0 && limit - cut < kMaxUtf8Continuation && continues(cut)) --cut;
  // With limit 29 and a three-byte character at bytes 27 to 29, bytes 29 and 28 are continuations,
  // so cut stops at 27. If cut still rests on a continuation byte, the text is not valid UTF-8
  // there and is cut at limit.
  return continues(cut) ? limit : cut;
}

KeywordResult BuildKeywordResult(const ZelkorTransducer* transducer, const TransducerResult* result,
                                 int32_t subsampling, int32_t start_frame, float frame_period_ms) {
  KeywordResult keyword;
  KeywordResultInit(&keyword);
  const int32_t n = TransducerResultEntries(result->num_timestamps);
  keyword.text = static_cast<char*>(std::malloc(kKeywordTextBytes));
  // At least one element is requested, since calloc may return null for zero, which would read as
  // a failed allocation.
  keyword.times = static_cast<float*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(float)));
  if (keyword.text == nullptr || keyword.times == nullptr) {
    KeywordResultFree(&keyword);
    return keyword;
  }
  const size_t phrase_length = strnlen(result->phrase, kKeywordTextBytes - 1);
  std::memcpy(keyword.text, result->phrase, phrase_length);
  keyword.text[phrase_length] = '\0';
  if (keyword.text[0] == '\0') SpellTokens(transducer->id2token, result, keyword.text);

  // With the 10 ms and 4 that ReportDetection passes, factor is 0.04, so timestamp 25 becomes 1
  // second.
  const float factor = (frame_period_ms / 1000.0f) * static_cast<float>(subsampling);
  for (int32_t i = 0; i < n; ++i) keyword.times[i] = static_cast<float>(result->timestamps[i]) * factor;
  keyword.num_times = n;
  keyword.start_time = static_cast<float>(start_frame) * frame_period_ms / 1000.0f;
  keyword.text_len = static_cast<int64_t>(std::strlen(keyword.text));
  return keyword;
}

bool ReportDetection(ZelkorTransducer* transducer, DetectionRecord* record) {
  OnlineStream* stream = transducer->streams[0];
  const TransducerResult taken = OnlineStreamGetResult(stream, true);
  KeywordResult keyword = BuildKeywordResult(transducer, &taken, kReportSubsampling,
                                             OnlineStreamGetStartFrame(stream), kReportFramePeriodMs);
  const bool filled = keyword.text_len != 0;
  // The record receives copies, so it must be filled before the keyword's buffers are freed.
  if (filled) FillRecord(record, keyword, taken.score);
  KeywordResultFree(&keyword);
  return filled;
}

void KeywordResultInit(KeywordResult* result) { std::memset(result, 0, sizeof(*result)); }

void KeywordResultFree(KeywordResult* result) {
  std::free(result->text);
  std::free(result->times);
  KeywordResultInit(result);
}
