// The detection rule of the chunk search and what a detection writes into the stream result.
#ifndef ORVEL_ZELKOR_SEARCH_BEAM_SEARCH_DETECTION_H
#define ORVEL_ZELKOR_SEARCH_BEAM_SEARCH_DETECTION_H

#include <cstdint>

#include "search/context_graph.h"
#include "search/hypothesis.h"
#include "search/transducer_result.h"

struct KeywordDetection {
  bool detected;
  const ContextState* matched;  // where the keyword ends; none without a match
  int32_t level;                // the keyword's token count
  float mean;                   // mean probability of the keyword's tokens
  float threshold;              // the threshold the mean was held against
};

// The rule for the best path of a frame: a keyword ends at the path's context state, the path has
// more than min_trailing_blanks trailing blanks, and threshold <= mean, where the mean is taken over
// the keyword's own tokens (the last `level` entries of ys_probs, summed in order in single
// precision) and the threshold is threshold_override when it is 0 or more (a NaN override is not),
// else the keyword's own. A path too short to hold the keyword detects nothing.
KeywordDetection EvaluateKeywordDetection(const ContextGraph* graph, const ZelkorHypothesis* best,
                                          float threshold_override, int32_t min_trailing_blanks);

// Writes a detection into result: tokens -1, 0 (the path's first two ys) and the keyword's tokens
// (at most 14), the keyword tokens' frames followed by the detection frame twice, the counts, the
// path's score, and the keyword's phrase (empty without one). Later entries are zeroed.
void StoreKeywordDetection(TransducerResult* result, const ZelkorHypothesis* best, const KeywordDetection& detection,
                           int32_t frame);

// Puts a path back at the start: ys = initial_ys, no timestamps or probabilities, at state.
// Its score and trailing blanks stay.
void RestartPath(ZelkorHypothesis* path, const int64_t initial_ys[2], ContextState* state);

#endif
