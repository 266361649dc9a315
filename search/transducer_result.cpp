/*
 * Copies search results into storage that already exists and starts beams from a single two-token
 * path. Counts are cut to kTransducerResultEntries before they size a copy, so an oversized count
 * cannot run past the arrays. TransducerResultInitBlank builds on ZelkorHypothesesStartOnePath,
 * which also serves beams that have been used before.
 */
#include "search/transducer_result.h"

#include <cstring>

namespace {

// A count limited to the entries a result holds; a negative count is kept and copies nothing.
int64_t LimitEntries(int64_t count) { return count > kTransducerResultEntries ? kTransducerResultEntries : count; }

}  // namespace

int32_t TransducerResultEntries(int64_t count) {
  if (count < 0) return 0;
  // The limit is applied in 64 bits, before narrowing: 4294967297 gives the full entry limit,
  // where casting first would give 1.
  return count > kTransducerResultEntries ? kTransducerResultEntries : static_cast<int32_t>(count);
}

int32_t TransducerResultKeywordTimes(int64_t num_timestamps) {
  constexpr int32_t kTrailingEntries = 2;  // the frame of the detection, not a keyword token's
  // 5 timestamps give 3 keyword times; 1 gives -1 here, which is raised to 0.
  const int32_t n = TransducerResultEntries(num_timestamps) - kTrailingEntries;
  return n > 0 ? n : 0;
}

void TransducerResultCopy(TransducerResult* destination, const TransducerResult* source) {
  if (destination == nullptr || source == nullptr || destination == source) return;
  destination->num_frames_decoded = source->num_frames_decoded;
  destination->num_trailing_blanks = source->num_trailing_blanks;
  destination->score = source->score;
  destination->num_tokens = LimitEntries(source->num_tokens);
  // A negative count would turn into a huge size_t, hence the test.
  if (destination->num_tokens > 0) {
    std::memcpy(destination->tokens, source->tokens, sizeof(int64_t) * static_cast<size_t>(destination->num_tokens));
  }
  destination->num_timestamps = static_cast<int32_t>(LimitEntries(source->num_timestamps));
  if (destination->num_timestamps > 0) {
    std::memcpy(destination->timestamps, source->timestamps,
                sizeof(int32_t) * static_cast<size_t>(destination->num_timestamps));
  }
  size_t phrase_len = strnlen(source->phrase, kTransducerResultPhraseBytes - 1);
  std::memcpy(destination->phrase, source->phrase, phrase_len);
  destination->phrase[phrase_len] = '\0';
  destination->phrase[kTransducerResultPhraseBytes - 1] = '\0';
  // A plain copy of the destination shares its beam, which then stays as it is.
  if (source->beam.data == nullptr || source->beam.data != destination->beam.data) {
    ZelkorHypothesesCopy(&destination->beam, &source->beam);
  }
}

bool ZelkorHypothesesStartOnePath(ZelkorHypotheses* list, const int64_t ys[2], ContextState* state) {
  // Stays 0 until the path is complete, so a failed append leaves the list without paths rather
  // than with half of one.
  list->count = 0;
  if (list->data == nullptr) ZelkorHypothesesInit(list);
  if (list->data == nullptr) return false;
  // The first slot may hold an earlier path.
  ZelkorHypothesis* path = &list->data[0];
  ZelkorHypothesisFree(path);
  ZelkorHypothesisInit(path);
  if (!ZelkorHypothesisAppendToken(path, ys[0]) || !ZelkorHypothesisAppendToken(path, ys[1])) return false;
  path->context_state = state;
  list->count = 1;
  return true;
}

bool TransducerResultInitBlank(TransducerResult* result) {
  static constexpr int64_t kBlankYs[2] = {-1, 0};
  // Overwrites the beam pointer without freeing it, so result must not own a beam on entry.
  std::memset(result, 0, sizeof(*result));
  if (!ZelkorHypothesesStartOnePath(&result->beam, kBlankYs, nullptr)) {
    ZelkorHypothesesFree(&result->beam);
    return false;
  }
  return true;
}

// The beam passes to the caller with the returned struct, and the caller has to release it.
TransducerResult TransducerResultBlank() {
  TransducerResult result;
  TransducerResultInitBlank(&result);
  return result;
}
