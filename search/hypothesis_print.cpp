// Debug prints of a path and of a context state.
#include <cstdio>

#include "search/hypothesis.h"

namespace {

// The header is itself the format string, so it must take exactly two ints, len and then capacity,
// and open the bracket that is closed here. Null values print an empty list although the header
// still shows len. Two values 0.5 and 1 print as "0.500000, 1.000000, ]".
void PrintFloats(const char* header, const float* values, int32_t len, int32_t capacity) {
  std::printf(header, len, capacity);
  for (int32_t i = 0; values != nullptr && i < len; ++i) std::printf("%f, ", static_cast<double>(values[i]));
  std::printf("]\n");
}

}  // namespace

// A null state gets a line of its own because ZelkorHypothesisPrint passes context_state on
// unchecked.
void ContextStatePrint(const ContextState* state) {
  if (state == nullptr) {
    std::printf("ContextState is NULL\n");
    return;
  }
  // Linked states appear only as addresses and are not followed, so one call prints one state
  // however the links run.
  std::printf(
      "\tContextState{token:%d token_score:%f node_score:%f output_score:%f level:%d ac_threshold:%f "
      "is_end:%d next:%p next_size:%zu next_tokens: %p fail:%p output:%p}\n",
      state->token, static_cast<double>(state->token_score), static_cast<double>(state->node_score),
      static_cast<double>(state->output_score), state->level, static_cast<double>(state->ac_threshold),
      state->is_end ? 1 : 0, static_cast<void*>(state->next), static_cast<size_t>(state->next_size),
      static_cast<void*>(state->next_tokens), static_cast<void*>(state->fail),
      static_cast<void*>(state->output));
}

void ZelkorHypothesisPrint(const ZelkorHypothesis* h) {
  if (h == nullptr) return;
  std::printf("ZelkorHypothesis:{ys_len=%d ys_capacity=%d ys=[", h->ys_len, h->ys_capacity);
  // The cast makes the argument match %ld whatever integer type ys holds.
  for (int32_t i = 0; h->ys != nullptr && i < h->ys_len; ++i) std::printf("%ld, ", static_cast<long>(h->ys[i]));
  std::printf("]\n");
  std::printf("timestamps_len:%d timestamps_capacity=%d timestamps=[", h->timestamps_len,
              h->timestamps_capacity);
  for (int32_t i = 0; h->timestamps != nullptr && i < h->timestamps_len; ++i) std::printf("%d, ", h->timestamps[i]);
  std::printf("]\n");
  PrintFloats("ys_probs_len:%d ys_probs_capacity=%d ys_probs=[", h->ys_probs, h->ys_probs_len,
              h->ys_probs_capacity);
  PrintFloats("lm_probs_len:%d lm_probs_capacity=%d lm_probs=[", h->lm_probs, h->lm_probs_len,
              h->lm_probs_capacity);
  PrintFloats("context_scores_len:%d context_scores_capacity=%d context_scores=[", h->context_scores,
              h->context_scores_len, h->context_scores_capacity);
  std::printf("log_prob=%lf lm_log_prob=%f\n", h->log_prob, h->lm_log_prob);
  // For nn_lm_scores the address of the field inside the hypothesis is shown, not its content. The
  // format ends with a blank after the newline, so the next line starts indented by one.
  std::printf(
      "nn_lm_scores: @%p cur_scored_pos = %d nn_lm_states : @%p nn_lm_states_len : %d "
      "nn_lm_states_capacity : %d\n ",
      static_cast<const void*>(&h->nn_lm_scores), h->cur_scored_pos, static_cast<void*>(h->nn_lm_states),
      h->nn_lm_states_len, h->nn_lm_states_capacity);
  std::printf("lodr_state: @%p context_state: @%p lm_rescore_min_chunk=%d num_trailing_blanks=%d\n",
              h->lodr_state, static_cast<void*>(h->context_state), h->lm_rescore_min_chunk,
              h->num_trailing_blanks);
  // Printed before the closing brace, so the state's line falls inside the hypothesis block.
  ContextStatePrint(h->context_state);
  std::printf("}\n");
}
