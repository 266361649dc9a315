// Growable lists of search paths: the beam, the per-frame rows and candidates.
#ifndef ORVEL_ZELKOR_SEARCH_HYPOTHESES_H
#define ORVEL_ZELKOR_SEARCH_HYPOTHESES_H

#include <cstdint>

#include "search/hypothesis.h"

// Every one of the capacity slots is an initialised path owning its storage; slots from count on
// are ready for reuse.
struct ZelkorHypotheses {
  ZelkorHypothesis* data;
  int32_t count;
  int32_t capacity;
};

// count 0, 16 initialised slots.
void ZelkorHypothesesInit(ZelkorHypotheses* list);
// Releases all slots; the list is left empty without storage.
void ZelkorHypothesesFree(ZelkorHypotheses* list);
// Adds a deep copy of h, or merges h (log-add of log_prob, larger lm_log_prob) into the first path with
// the same token sequence, which keeps its other fields.
void ZelkorHypothesesAdd(ZelkorHypotheses* list, const ZelkorHypothesis* h);
// Deep-copies the path of highest log_prob + lm_log_prob (divided by ys_len when normalise is set;
// the earliest on ties) into out; nothing for a missing or empty list.
void ZelkorHypothesesGetMostProbable(const ZelkorHypotheses* list, bool normalise, ZelkorHypothesis* out);
// Makes destination an independent deep copy of source, releasing what destination held.
void ZelkorHypothesesCopy(ZelkorHypotheses* destination, const ZelkorHypotheses* source);
void ZelkorHypothesesCopyChecked(ZelkorHypotheses* destination, const ZelkorHypotheses* source);
// Zeroes the first count slots in place (when count is 1 to 16) and sets count to 0.
void ZelkorHypothesesClear(ZelkorHypotheses* list);
// Forgets the storage without releasing it.
void ZelkorHypothesesReset(ZelkorHypotheses* list);
// Index of the first path whose whole key equals key; -1 when none.
int32_t ZelkorHypothesesIndexOf(const ZelkorHypotheses* list, const char* key);
// Writes count and deep-copies each path into array, whose slots must be initialised or zeroed.
void ZelkorHypothesesCopyOut(const ZelkorHypotheses* list, ZelkorHypothesis* array, int32_t* count);
// The search's rows are the list's paths 0 to count - 1: writes 0 and count into range, returns count.
int32_t ZelkorHypothesesRowRange(int32_t range[2], int32_t unused, const ZelkorHypotheses* list);

#endif
