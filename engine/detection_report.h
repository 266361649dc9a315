// Turns the stream's search result into the DetectionRecord the host receives.
#ifndef ORVEL_ZELKOR_ENGINE_DETECTION_REPORT_H
#define ORVEL_ZELKOR_ENGINE_DETECTION_REPORT_H

#include <cstdint>

#include "include/orvel_zelkor.h"
#include "search/transducer.h"

// Bytes of the keyword text: 127 and a NUL, as the result's phrase.
constexpr int32_t kKeywordTextBytes = kTransducerResultPhraseBytes;
// Bytes of the record's keyword field the text may fill; the last of the 30 stays NUL.
constexpr int32_t kRecordKeywordBytes = 29;
constexpr int32_t kReportSubsampling = 4;
constexpr float kReportFramePeriodMs = 10.0f;

// A stream result as text and times.
struct KeywordResult {
  char* text;         // owned; kKeywordTextBytes
  int64_t text_len;   // 0: the result holds no keyword
  float* times;       // owned; token times in seconds
  int64_t num_times;
  float start_time;   // start frame in seconds; nothing reads it
};

// Spells the result's keyword (its phrase, or the symbols of its own tokens from entry 2 on, whole
// symbols only while they fit) and converts its timestamps to seconds. On a failed reservation the
// result holds no keyword.
KeywordResult BuildKeywordResult(const ZelkorTransducer* transducer, const TransducerResult* result,
                                 int32_t subsampling, int32_t start_frame, float frame_period_ms);

// Takes the stream's result and, when it holds a keyword, fills record (detected 1). Returns whether
// it did; the caller then restarts the stream.
bool ReportDetection(ZelkorTransducer* transducer, DetectionRecord* record);

void KeywordResultInit(KeywordResult* result);
void KeywordResultFree(KeywordResult* result);

// The length of the longest prefix of text, at most limit bytes, that ends on a UTF-8 character
// boundary.
int32_t Utf8PrefixLength(const char* text, int32_t limit);

#endif
