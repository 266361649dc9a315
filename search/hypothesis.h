// One path of the keyword beam search.
#ifndef ORVEL_ZELKOR_SEARCH_HYPOTHESIS_H
#define ORVEL_ZELKOR_SEARCH_HYPOTHESIS_H

#include <cstddef>
#include <cstdint>

#include "search/context_graph.h"

// Arrays of a fresh path have room for this many entries and double when full.
constexpr int32_t kHypothesisInitialCapacity = 16;

struct LmScoreVector {
  float* data;  // owned
  uint64_t reserved0;
  uint64_t reserved1;
  int32_t length;
  int32_t capacity;
};

struct ZelkorHypothesis {
  int64_t* ys;  // -1, 0, then the emitted token ids; owned
  int32_t ys_len;
  int32_t ys_capacity;
  int32_t* timestamps;  // encoder frame of each emitted token; owned
  int32_t timestamps_len;
  int32_t timestamps_capacity;
  float* ys_probs;  // probability of each emitted token; owned
  int32_t ys_probs_len;
  int32_t ys_probs_capacity;
  float* lm_probs;  // language-model fields: kept at their initial values
  int32_t lm_probs_len;
  int32_t lm_probs_capacity;
  float* context_scores;
  int32_t context_scores_len;
  int32_t context_scores_capacity;
  double log_prob;
  double lm_log_prob;
  LmScoreVector nn_lm_scores;
  int32_t cur_scored_pos;
  LmScoreVector* nn_lm_states;
  int32_t nn_lm_states_len;
  int32_t nn_lm_states_capacity;
  void* lodr_state;  // borrowed
  ContextState* context_state;  // borrowed from the context graph
  int32_t lm_rescore_min_chunk;
  int32_t num_trailing_blanks;
};

// Zeroes h and reserves 16 entries for ys, timestamps and ys_probs.
void ZelkorHypothesisInit(ZelkorHypothesis* h);
// Releases all storage of h and zeroes it.
void ZelkorHypothesisFree(ZelkorHypothesis* h);
// Makes destination an independent deep copy of source (language-model probabilities excepted).
void ZelkorHypothesisCopy(ZelkorHypothesis* destination, const ZelkorHypothesis* source);
void ZelkorHypothesisCopyChecked(ZelkorHypothesis* destination, const ZelkorHypothesis* source);

// The path key: ys in decimal joined by "-", cut to size - 1 characters. Used only for display and
// lookup texts; paths are compared by their whole token sequences (ZelkorHypothesisSamePath).
void ZelkorHypothesisKey(const ZelkorHypothesis* h, char* buffer, size_t size);
void ZelkorHypothesisKeyChecked(const ZelkorHypothesis* h, char* buffer, size_t size);
// Whether the whole key of h equals key, however long.
bool ZelkorHypothesisKeyEquals(const ZelkorHypothesis* h, const char* key);
// Two paths are the same when their ys are equal.
bool ZelkorHypothesisSamePath(const ZelkorHypothesis* a, const ZelkorHypothesis* b);

// Append one entry, doubling a full array first; false when it cannot grow.
bool ZelkorHypothesisAppendToken(ZelkorHypothesis* h, int64_t id);
bool ZelkorHypothesisAppendTimestamp(ZelkorHypothesis* h, int32_t frame);
bool ZelkorHypothesisAppendProb(ZelkorHypothesis* h, float p);

// Zeroes every field without releasing storage.
void ZelkorHypothesisClear(ZelkorHypothesis* h);
// Empties h in place, keeping its storage.
void ZelkorHypothesisReset(ZelkorHypothesis* h);
double ZelkorHypothesisTotalScore(const ZelkorHypothesis* h);

// Debug prints to standard output.
void ZelkorHypothesisPrint(const ZelkorHypothesis* h);
void ContextStatePrint(const ContextState* state);

#endif
