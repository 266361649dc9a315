/*
 * Keeps search paths in a growable array and combines those with the same tokens as they are
 * added. Adding scans the used slots and merges the scores on a match; otherwise it deep-copies
 * the path into the slot at count, doubling the array first when it is full. Every slot up to
 * capacity is initialised when storage is reserved, which lets a copy release what its slot held
 * and lets freeing run over the whole capacity. Selection, lookup and copying out read only the
 * first count slots.
 */
#include "search/hypotheses.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/search_alloc.h"

namespace {

// The larger of a and b; when one is NaN, the other.
double MaxIgnoringNan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

void Merge(ZelkorHypothesis* kept, const ZelkorHypothesis* h) {
  double m = MaxIgnoringNan(kept->log_prob, h->log_prob);
  // Log of the summed probabilities, shifted by the larger one so that exp does not underflow. Two
  // paths at -1000 would each give 0 from exp; shifted they give 1 and 1, so the result is -1000 +
  // log 2, about -999.31.
  kept->log_prob = m + std::log(std::exp(kept->log_prob - m) + std::exp(h->log_prob - m));
  kept->lm_log_prob = MaxIgnoringNan(kept->lm_log_prob, h->lm_log_prob);
}

void InitSlots(ZelkorHypothesis* data, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) ZelkorHypothesisInit(&data[i]);
}

void FreeSlots(ZelkorHypotheses* list) {
  for (int32_t i = 0; list->data != nullptr && i < list->capacity; ++i) ZelkorHypothesisFree(&list->data[i]);
  std::free(list->data);
  list->data = nullptr;
  list->count = 0;
  list->capacity = 0;
}

bool Grow(ZelkorHypotheses* list) {
  int32_t old_capacity = list->data != nullptr ? list->capacity : 0;
  int32_t capacity = old_capacity > 0 ? (old_capacity > INT32_MAX / 2 ? -1 : old_capacity * 2) : 16;
  void* grown = capacity < 0 ? nullptr
                             : SearchRealloc(list->data, sizeof(ZelkorHypothesis) * static_cast<size_t>(capacity));
  if (grown == nullptr) {
    std::fprintf(stderr, "ZelkorHypothesesAdd: realloc failed, capacity=%d\n", capacity);
    return false;
  }
  list->data = static_cast<ZelkorHypothesis*>(grown);
  // Only the new slots are initialised; the old ones moved with their array pointers and would
  // lose them.
  InitSlots(list->data, old_capacity, capacity);
  list->capacity = capacity;
  return true;
}

bool InList(const ZelkorHypotheses* list, const ZelkorHypothesis* h) {
  return list->data != nullptr && h >= list->data && h < list->data + list->capacity;
}

}  // namespace

void ZelkorHypothesesInit(ZelkorHypotheses* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->data = static_cast<ZelkorHypothesis*>(SearchCalloc(16, sizeof(ZelkorHypothesis)));
  list->capacity = list->data != nullptr ? 16 : 0;
  if (list->data != nullptr) InitSlots(list->data, 0, 16);
}

void ZelkorHypothesesFree(ZelkorHypotheses* list) {
  if (list == nullptr) return;
  FreeSlots(list);
}

void ZelkorHypothesesAdd(ZelkorHypotheses* list, const ZelkorHypothesis* h) {
  if (list == nullptr || h == nullptr) return;
  for (int32_t i = 0; list->data != nullptr && i < list->count; ++i) {
    if (ZelkorHypothesisSamePath(&list->data[i], h)) {
      Merge(&list->data[i], h);
      return;
    }
  }
  // A path that lives in this list would move when the list grows.
  if (InList(list, h)) {
    // Only a spare slot gets this far, as a path in a used slot has already matched itself or an
    // equal one. The copy lies outside the array, so the inner call adds it directly.
    ZelkorHypothesis copy;
    ZelkorHypothesisInit(&copy);
    ZelkorHypothesisCopy(&copy, h);
    ZelkorHypothesesAdd(list, &copy);
    ZelkorHypothesisFree(&copy);
    return;
  }
  if ((list->data == nullptr || list->count >= list->capacity) && !Grow(list)) return;
  ZelkorHypothesisCopy(&list->data[list->count], h);
  ++list->count;
}

void ZelkorHypothesesGetMostProbable(const ZelkorHypotheses* list, bool normalise, ZelkorHypothesis* out) {
  if (list == nullptr || out == nullptr || list->data == nullptr || list->count <= 0) return;
  double best_score = -1e20;
  int32_t best = 0;
  for (int32_t i = 0; i < list->count; ++i) {
    const ZelkorHypothesis& h = list->data[i];
    double score = h.log_prob + h.lm_log_prob;
    // Dividing by length can change the winner: totals of -5 over 4 entries and -6 over 6 become
    // -1.25 and -1.0, so the second path wins only when normalise is set.
    if (normalise && h.ys_len > 0) score /= h.ys_len;
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  ZelkorHypothesisCopy(out, &list->data[best]);
}

void ZelkorHypothesesCopy(ZelkorHypotheses* destination, const ZelkorHypotheses* source) {
  if (destination == nullptr || source == nullptr || destination == source) return;
  FreeSlots(destination);
  if (source->data == nullptr || source->count <= 0) return;
  // A short list gets spare slots, so later adds need not grow it at once: 3 paths reserve 8
  // slots, while 20 reserve 20.
  int32_t capacity = source->count > 8 ? source->count : 8;
  destination->data = static_cast<ZelkorHypothesis*>(SearchCalloc(static_cast<size_t>(capacity), sizeof(ZelkorHypothesis)));
  if (destination->data == nullptr) return;
  destination->capacity = capacity;
  InitSlots(destination->data, 0, capacity);
  for (int32_t i = 0; i < source->count; ++i) ZelkorHypothesisCopy(&destination->data[i], &source->data[i]);
  destination->count = source->count;
}

void ZelkorHypothesesCopyChecked(ZelkorHypotheses* destination, const ZelkorHypotheses* source) {
  ZelkorHypothesesCopy(destination, source);
}

void ZelkorHypothesesClear(ZelkorHypotheses* list) {
  if (list == nullptr) {
    std::fprintf(stderr, "ZelkorHypothesesClear: hyps pointer is NULL\n");
    return;
  }
  if (list->count >= 1 && list->count <= 16) {
    if (list->data == nullptr) {
      std::fprintf(stderr, "ZelkorHypothesisClear: hyp pointer is :%p NULL\n", static_cast<void*>(list->data));
    } else {
      int32_t n = list->count < list->capacity ? list->count : list->capacity;
      for (int32_t i = 0; i < n; ++i) ZelkorHypothesisClear(&list->data[i]);
    }
  }
  list->count = 0;
}

void ZelkorHypothesesReset(ZelkorHypotheses* list) {
  if (list == nullptr) {
    std::fprintf(stderr, "ZelkorHypothesesReset: hs pointer is :%p NULL\n", static_cast<void*>(list));
    return;
  }
  list->data = nullptr;
  list->count = 0;
  list->capacity = 0;
}

int32_t ZelkorHypothesesIndexOf(const ZelkorHypotheses* list, const char* key) {
  if (list == nullptr || key == nullptr || list->data == nullptr) return -1;
  for (int32_t i = 0; i < list->count; ++i) {
    if (ZelkorHypothesisKeyEquals(&list->data[i], key)) return i;
  }
  return -1;
}

// The caller provides at least as many slots as the list has paths, since no size is passed in.
// Each slot's old storage is released before it is overwritten.
void ZelkorHypothesesCopyOut(const ZelkorHypotheses* list, ZelkorHypothesis* array, int32_t* count) {
  if (list == nullptr || array == nullptr || count == nullptr) return;
  *count = list->count;
  for (int32_t i = 0; list->data != nullptr && i < list->count; ++i) ZelkorHypothesisCopy(&array[i], &list->data[i]);
}

// The end is exclusive, so three paths give 0 and 3, and a missing list gives 0 and 0.
int32_t ZelkorHypothesesRowRange(int32_t range[2], int32_t /*unused*/, const ZelkorHypotheses* list) {
  int32_t count = list != nullptr ? list->count : 0;
  if (range != nullptr) {
    range[0] = 0;
    range[1] = count;
  }
  return count;
}
