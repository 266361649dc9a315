/*
 * Judges whether a frame's best path ends in a keyword, writes that keyword into the stream
 * result, and returns paths to their starting tokens. Evaluation only reads the path. Storing
 * trusts the level and matched state of a positive verdict, so it must follow one and run before
 * the path it reads is reset.
 */
#include "search/beam_search_detection.h"

#include <cstring>

namespace {

// Whether the path holds `level` emitted tokens with their frames and probabilities.
bool HoldsKeyword(const ZelkorHypothesis* path, int32_t level) {
  // Only ys carries leading entries: with two of them, a level of 3 needs ys_len 5 but just 3
  // timestamps and 3 probabilities.
  return path->ys != nullptr && path->timestamps != nullptr && path->ys_probs != nullptr &&
         path->ys_len - kTransducerResultLeading >= level && path->timestamps_len >= level &&
         path->ys_probs_len >= level;
}

}  // namespace

KeywordDetection EvaluateKeywordDetection(const ContextGraph* graph, const ZelkorHypothesis* best,
                                          float threshold_override, int32_t min_trailing_blanks) {
  KeywordDetection d{false, nullptr, 0, 0.0f, 0.0f};
  if (best == nullptr || best->context_state == nullptr) return d;
  ContextMatch match = ContextGraphIsMatched(graph, best->context_state);
  if (!match.matched || match.state == nullptr) return d;
  d.matched = match.state;
  d.level = match.state->level;
  // Stops level 0 before the division below. matched and level stay filled in, so callers must
  // test detected.
  if (d.level <= 0 || !HoldsKeyword(best, d.level)) return d;
  // The keyword's own tokens are the last ones: a path that reached the keyword through fail links
  // still carries earlier tokens in front of them.
  const float* probs = best->ys_probs + (best->ys_probs_len - d.level);
  float sum = 0.0f;
  for (int32_t j = 0; j < d.level; ++j) sum += probs[j];
  d.mean = sum / static_cast<float>(d.level);
  d.threshold = threshold_override >= 0.0f ? threshold_override : match.state->ac_threshold;
  // The blank count must exceed the minimum: a minimum of 1 needs 2. Probabilities 0.25, 0.5 and
  // 0.75 have mean 0.5, which meets a threshold of 0.5.
  d.detected = best->num_trailing_blanks > min_trailing_blanks && d.threshold <= d.mean;
  return d;
}

void StoreKeywordDetection(TransducerResult* result, const ZelkorHypothesis* best, const KeywordDetection& detection,
                           int32_t frame) {
  int32_t level = detection.level;
  int32_t kept = level < kTransducerResultKeywordTokens ? level : kTransducerResultKeywordTokens;
  int32_t entries = kTransducerResultLeading + kept;
  std::memset(result->tokens, 0, sizeof(result->tokens));
  std::memset(result->timestamps, 0, sizeof(result->timestamps));
  result->tokens[0] = best->ys[0];
  result->tokens[1] = best->ys[1];
  // Steps back by the full level, not by kept, so an overlong keyword loses its last tokens rather
  // than its first.
  const int64_t* keyword_ys = best->ys + (best->ys_len - level);
  const int32_t* keyword_frames = best->timestamps + (best->timestamps_len - level);
  for (int32_t j = 0; j < kept; ++j) {
    result->tokens[kTransducerResultLeading + j] = keyword_ys[j];
    // Frames are not shifted like tokens: level 3 fills tokens 2 to 4 but timestamps 0 to 2,
    // leaving 3 and 4 for the detection frame.
    result->timestamps[j] = keyword_frames[j];
  }
  for (int32_t j = kept; j < entries; ++j) result->timestamps[j] = frame;
  result->num_tokens = entries;
  result->num_timestamps = entries;
  result->score = static_cast<float>(best->log_prob);
  std::memset(result->phrase, 0, sizeof(result->phrase));
  const char* phrase = detection.matched->phrase;
  // Copying at most one byte less than the limit keeps a zero from the memset as terminator.
  if (phrase != nullptr) std::memcpy(result->phrase, phrase, strnlen(phrase, kTransducerResultPhraseBytes - 1));
}

void RestartPath(ZelkorHypothesis* path, const int64_t initial_ys[2], ContextState* state) {
  if (path->ys != nullptr && path->ys_capacity >= kTransducerResultLeading) {
    path->ys[0] = initial_ys[0];
    path->ys[1] = initial_ys[1];
    path->ys_len = kTransducerResultLeading;
  }
  path->timestamps_len = 0;
  path->ys_probs_len = 0;
  path->context_state = state;
}
