// What the search reports for one stream: the beam it carries from chunk to chunk and, after a
// detection, the keyword's tokens, frames, score and phrase.
#ifndef ORVEL_ZELKOR_SEARCH_TRANSDUCER_RESULT_H
#define ORVEL_ZELKOR_SEARCH_TRANSDUCER_RESULT_H

#include <cstdint>

#include "search/hypotheses.h"

// Entries of tokens and timestamps: -1 and 0, then at most 14 keyword tokens.
constexpr int32_t kTransducerResultEntries = 16;
constexpr int32_t kTransducerResultLeading = 2;
constexpr int32_t kTransducerResultKeywordTokens = kTransducerResultEntries - kTransducerResultLeading;
constexpr int32_t kTransducerResultPhraseBytes = 128;  // 127 bytes and a NUL
constexpr int32_t kStreamResultSlots = 16;

struct TransducerResult {
  int32_t num_frames_decoded;  // encoder frames searched since the engine last cleared the result
  int64_t tokens[kTransducerResultEntries];  // -1, 0, then the detected keyword's tokens
  int64_t num_tokens;
  char phrase[kTransducerResultPhraseBytes];  // the detected keyword's phrase; empty without one
  int32_t num_trailing_blanks;  // of the best path at the end of the last chunk
  // Entry j is the encoder frame of keyword token j; the two entries after the keyword's hold the
  // frame in which it was detected.
  int32_t timestamps[kTransducerResultEntries];
  int32_t num_timestamps;  // equals num_tokens
  float score;  // the detecting path's log_prob
  ZelkorHypotheses beam;  // owned
};

struct StreamResults {
  TransducerResult results[kStreamResultSlots];
  int32_t num_streams;  // slots in use
};

// A result's count limited to the entries that exist (0 for a negative one).
int32_t TransducerResultEntries(int64_t count);
// The keyword tokens of a result that carry a time: every timestamp entry but the last two.
int32_t TransducerResultKeywordTimes(int64_t num_timestamps);

// Makes destination an independent deep copy of source: at most 16 tokens and 16 timestamps, a
// NUL-terminated phrase, and the beam (destination's own beam is released first; a source that shares
// it, as a plain copy of destination does, leaves it). Entries past the copied counts keep
// destination's values. Nothing happens when either is missing.
void TransducerResultCopy(TransducerResult* destination, const TransducerResult* source);

// Makes an initialised (or released) list hold exactly one fresh path: ys[0], ys[1], score 0, at
// state. False when memory is short; the list is then left without paths.
bool ZelkorHypothesesStartOnePath(ZelkorHypotheses* list, const int64_t ys[2], ContextState* state);

// A zeroed result whose beam holds one path: ys -1, 0, log_prob 0, no context state. The beam is
// empty without storage when memory is short.
TransducerResult TransducerResultBlank();
// The same, in place over an uninitialised result; false (nothing left reserved) when memory is short.
bool TransducerResultInitBlank(TransducerResult* result);

#endif
