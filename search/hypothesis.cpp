#include "search/hypothesis.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/search_alloc.h"

namespace {

// Makes room for entry `len`: reserves the array when it has no storage yet, doubles it when full.
template <typename T>
bool EnsureRoom(T** data, int32_t len, int32_t* capacity) {
  if (*data != nullptr && len < *capacity) return true;
  int32_t grown_capacity = *capacity > 0 ? *capacity : kHypothesisInitialCapacity;
  // Doubles until index len fits: a full array of 16 grows to 32, while copying 40 entries asks
  // for index 39 and goes from 16 to 64. Past INT32_MAX / 2 doubling would overflow, so it gives
  // up and leaves the array as it was.
  while (grown_capacity <= len) {
    if (grown_capacity > INT32_MAX / 2) return false;
    grown_capacity *= 2;
  }
  void* grown = SearchRealloc(*data, sizeof(T) * static_cast<size_t>(grown_capacity));
  if (grown == nullptr) return false;
  *data = static_cast<T*>(grown);
  *capacity = grown_capacity;
  return true;
}

template <typename T>
bool Append(T** data, int32_t* len, int32_t* capacity, T value) {
  if (*len < 0 || !EnsureRoom(data, *len, capacity)) return false;
  (*data)[(*len)++] = value;
  return true;
}

// Copies n entries into an array as appending them one by one would.
template <typename T>
void CopyEntries(T** data, int32_t* len, int32_t* capacity, const T* source, int32_t n) {
  *len = 0;
  // EnsureRoom takes the index of the last entry, hence n - 1. When there is no room the result is
  // an empty array, not a partial one.
  if (source == nullptr || n <= 0 || !EnsureRoom(data, n - 1, capacity)) return;
  std::memcpy(*data, source, sizeof(T) * static_cast<size_t>(n));
  *len = n;
}

// An exact-size copy of a score vector; empty when the source has no data.
LmScoreVector CopyScoreVector(const LmScoreVector& source) {
  LmScoreVector copy{};
  if (source.data == nullptr || source.length <= 0) return copy;
  copy.data = static_cast<float*>(SearchMalloc(sizeof(float) * static_cast<size_t>(source.length)));
  if (copy.data == nullptr) return copy;
  std::memcpy(copy.data, source.data, sizeof(float) * static_cast<size_t>(source.length));
  copy.length = source.length;
  copy.capacity = source.length;
  return copy;
}

// Formats one key entry; returns its length.
int FormatKeyEntry(int64_t value, char* scratch, size_t size) {
  // The cast matches %lld on platforms where int64_t is long.
  return std::snprintf(scratch, size, "%lld", static_cast<long long>(value));
}

// An int64_t takes at most 20 characters with its sign, so an entry is never cut and the returned
// length can be used unchecked.
constexpr size_t kKeyScratchSize = 512;

}  // namespace

namespace {

// The token arrays a hypothesis starts with.
struct TokenArrays {
  int64_t* ys = nullptr;
  int32_t ys_capacity = 0;
  int32_t* timestamps = nullptr;
  int32_t timestamps_capacity = 0;
  float* ys_probs = nullptr;
  int32_t ys_probs_capacity = 0;
};

// Takes an array of at least the initial capacity from `kept` when it has one, else reserves one.
template <typename T>
void AdoptOrReserve(T** data, int32_t* capacity, T* kept, int32_t kept_capacity) {
  if (kept != nullptr && kept_capacity >= kHypothesisInitialCapacity) {
    *data = kept;
    *capacity = kept_capacity;
    return;
  }
  std::free(kept);
  *data = static_cast<T*>(SearchMalloc(sizeof(T) * kHypothesisInitialCapacity));
  *capacity = kHypothesisInitialCapacity;
}

void InitWith(ZelkorHypothesis* h, const TokenArrays& kept) {
  std::memset(h, 0, sizeof(*h));
  // A reservation that fails leaves the array without storage; the first append reserves it again.
  AdoptOrReserve(&h->ys, &h->ys_capacity, kept.ys, kept.ys_capacity);
  AdoptOrReserve(&h->timestamps, &h->timestamps_capacity, kept.timestamps, kept.timestamps_capacity);
  AdoptOrReserve(&h->ys_probs, &h->ys_probs_capacity, kept.ys_probs, kept.ys_probs_capacity);
  h->lm_probs_capacity = kHypothesisInitialCapacity;
  h->context_scores_capacity = kHypothesisInitialCapacity;
  h->nn_lm_states_capacity = kHypothesisInitialCapacity;
  h->lm_rescore_min_chunk = 2;
}

}  // namespace

void ZelkorHypothesisInit(ZelkorHypothesis* h) {
  if (h == nullptr) return;
  InitWith(h, TokenArrays{});
}

void ZelkorHypothesisFree(ZelkorHypothesis* h) {
  if (h == nullptr) return;
  std::free(h->ys);
  std::free(h->timestamps);
  std::free(h->ys_probs);
  std::free(h->lm_probs);
  std::free(h->context_scores);
  std::free(h->nn_lm_scores.data);
  // Each state vector owns its own data, which must go before the array that points to it.
  for (int32_t i = 0; h->nn_lm_states != nullptr && i < h->nn_lm_states_len; ++i) {
    std::free(h->nn_lm_states[i].data);
  }
  std::free(h->nn_lm_states);
  // Leaves null pointers, so freeing the path again releases nothing twice.
  std::memset(h, 0, sizeof(*h));
}

void ZelkorHypothesisCopy(ZelkorHypothesis* destination, const ZelkorHypothesis* source) {
  if (destination == nullptr || source == nullptr || destination == source) return;
  // The destination's token arrays are kept for the copy (the search copies paths into the same
  // slots every frame); everything else starts afresh as after Free and Init.
  TokenArrays kept{destination->ys,         destination->ys_capacity,       destination->timestamps,
                   destination->timestamps_capacity, destination->ys_probs, destination->ys_probs_capacity};
  destination->ys = nullptr;
  destination->timestamps = nullptr;
  destination->ys_probs = nullptr;
  ZelkorHypothesisFree(destination);
  InitWith(destination, kept);
  destination->log_prob = source->log_prob;
  destination->lm_log_prob = source->lm_log_prob;
  destination->cur_scored_pos = source->cur_scored_pos;
  destination->lodr_state = source->lodr_state;
  destination->context_state = source->context_state;
  destination->lm_rescore_min_chunk = source->lm_rescore_min_chunk;
  destination->num_trailing_blanks = source->num_trailing_blanks;
  CopyEntries(&destination->ys, &destination->ys_len, &destination->ys_capacity, source->ys, source->ys_len);
  CopyEntries(&destination->timestamps, &destination->timestamps_len, &destination->timestamps_capacity,
              source->timestamps, source->timestamps_len);
  CopyEntries(&destination->ys_probs, &destination->ys_probs_len, &destination->ys_probs_capacity,
              source->ys_probs, source->ys_probs_len);
  destination->nn_lm_scores = CopyScoreVector(source->nn_lm_scores);
  for (int32_t i = 0; source->nn_lm_states != nullptr && i < source->nn_lm_states_len; ++i) {
    LmScoreVector copy = CopyScoreVector(source->nn_lm_states[i]);
    if (!Append(&destination->nn_lm_states, &destination->nn_lm_states_len,
                &destination->nn_lm_states_capacity, copy)) {
      std::free(copy.data);
      break;
    }
  }
}

void ZelkorHypothesisCopyChecked(ZelkorHypothesis* destination, const ZelkorHypothesis* source) {
  ZelkorHypothesisCopy(destination, source);
}

void ZelkorHypothesisKey(const ZelkorHypothesis* h, char* buffer, size_t size) {
  if (h == nullptr || buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  size_t len = 0;
  char scratch[kKeyScratchSize];
  for (int32_t i = 0; h->ys != nullptr && i < h->ys_len; ++i) {
    int n = FormatKeyEntry(h->ys[i], scratch, sizeof(scratch));
    const char* texts[2] = {"-", scratch};
    size_t text_lens[2] = {1, static_cast<size_t>(n)};
    // The first entry has no separator: -1, 0, 42 gives -1-0-42, and a size of 6 cuts it to -1-0-.
    // Since len never passes size - 1, room cannot wrap and the terminator always fits.
    for (int p = i == 0 ? 1 : 0; p < 2; ++p) {
      size_t room = size - 1 - len;
      size_t take = text_lens[p] < room ? text_lens[p] : room;
      std::memcpy(buffer + len, texts[p], take);
      len += take;
      buffer[len] = '\0';
    }
  }
}

void ZelkorHypothesisKeyChecked(const ZelkorHypothesis* h, char* buffer, size_t size) {
  ZelkorHypothesisKey(h, buffer, size);
}

bool ZelkorHypothesisKeyEquals(const ZelkorHypothesis* h, const char* key) {
  if (h == nullptr || key == nullptr) return false;
  char scratch[kKeyScratchSize];
  for (int32_t i = 0; h->ys != nullptr && i < h->ys_len; ++i) {
    if (i > 0 && *key++ != '-') return false;
    int n = FormatKeyEntry(h->ys[i], scratch, sizeof(scratch));
    // Only matched characters are skipped, so key never runs past its terminator. For tokens 0 and
    // 4 the key 0-42 matches up to the 2 and fails on the last check.
    if (std::strncmp(key, scratch, static_cast<size_t>(n)) != 0) return false;
    key += n;
  }
  return *key == '\0';
}

// A missing array counts as length 0, so two paths without tokens are the same. Neither pointer
// may be null.
bool ZelkorHypothesisSamePath(const ZelkorHypothesis* a, const ZelkorHypothesis* b) {
  int32_t len_a = a->ys != nullptr && a->ys_len > 0 ? a->ys_len : 0;
  int32_t len_b = b->ys != nullptr && b->ys_len > 0 ? b->ys_len : 0;
  if (len_a != len_b) return false;
  return len_a == 0 || std::memcmp(a->ys, b->ys, sizeof(int64_t) * static_cast<size_t>(len_a)) == 0;
}

// The three append functions work on separate arrays and do not keep them in step: when one fails,
// that array is unchanged and the others keep what they were given.
bool ZelkorHypothesisAppendToken(ZelkorHypothesis* h, int64_t id) {
  return h != nullptr && Append(&h->ys, &h->ys_len, &h->ys_capacity, id);
}

bool ZelkorHypothesisAppendTimestamp(ZelkorHypothesis* h, int32_t frame) {
  return h != nullptr && Append(&h->timestamps, &h->timestamps_len, &h->timestamps_capacity, frame);
}

bool ZelkorHypothesisAppendProb(ZelkorHypothesis* h, float p) {
  return h != nullptr && Append(&h->ys_probs, &h->ys_probs_len, &h->ys_probs_capacity, p);
}

void ZelkorHypothesisClear(ZelkorHypothesis* h) {
  if (h == nullptr) {
    std::fprintf(stderr, "ZelkorHypothesisClear: hyp pointer is :%p NULL\n", static_cast<void*>(h));
    return;
  }
  std::memset(h, 0, sizeof(*h));
}

void ZelkorHypothesisReset(ZelkorHypothesis* h) {
  if (h == nullptr) return;
  // Only entries that exist are zeroed, however small an array is.
  auto zero_head = [](void* data, int32_t capacity, size_t entry_size) {
    if (data == nullptr || capacity <= 0) return;
    int32_t n = capacity < kHypothesisInitialCapacity ? capacity : kHypothesisInitialCapacity;
    std::memset(data, 0, entry_size * static_cast<size_t>(n));
  };
  zero_head(h->ys, h->ys_capacity, sizeof(int64_t));
  zero_head(h->timestamps, h->timestamps_capacity, sizeof(int32_t));
  zero_head(h->ys_probs, h->ys_probs_capacity, sizeof(float));
  zero_head(h->context_scores, h->context_scores_capacity, sizeof(float));
  h->ys_len = h->timestamps_len = h->ys_probs_len = 0;
  h->lm_probs_len = h->context_scores_len = h->nn_lm_states_len = 0;
  h->ys_capacity = h->timestamps_capacity = h->ys_probs_capacity = kHypothesisInitialCapacity;
  h->lm_probs_capacity = h->context_scores_capacity = h->nn_lm_states_capacity = kHypothesisInitialCapacity;
  h->log_prob = 0.0;
  h->lm_rescore_min_chunk = 2;
  h->lm_probs = nullptr;
  h->nn_lm_states = nullptr;
}

// The same sum by which ZelkorHypothesesGetMostProbable ranks paths before it divides by length.
double ZelkorHypothesisTotalScore(const ZelkorHypothesis* h) {
  return h == nullptr ? 0.0 : h->log_prob + h->lm_log_prob;
}
