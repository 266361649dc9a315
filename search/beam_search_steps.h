// Single steps of the chunk search over the beam's paths and the encoder output.
#ifndef ORVEL_ZELKOR_SEARCH_BEAM_SEARCH_STEPS_H
#define ORVEL_ZELKOR_SEARCH_BEAM_SEARCH_STEPS_H

#include <cstdint>

#include "search/hypothesis.h"

// The last two ys of path into pair; a position before the path's first entry gets -1, which the
// prediction network masks out.
void ZelkorHypothesisContext(const ZelkorHypothesis* path, int32_t unused, int64_t pair[2]);
// Row i of out (int64 [n][2]) = the context of path(i), for i from 0 to n - 1.
template <typename PathAt>
void FillDecoderInput(int32_t n, PathAt path, int64_t* out) {
  for (int32_t i = 0; i < n; ++i) ZelkorHypothesisContext(path(i), 0, out + 2 * i);
}
// A new int64 [n][2] array (released with free) holding the context of paths[0..n); its byte size
// goes to size_out. None (size 0) for no paths or when memory is short.
int64_t* BuildDecoderInput(const ZelkorHypothesis* paths, int32_t n, int64_t* size_out);

// Copies the 160 floats of frame t of the encoder output.
void CopyEncoderFrame(float* destination, const float* encoder_out, int32_t t);
// Writes the 160-float frame into each of the (range[1] - range[0]) consecutive rows of destination.
void ReplicateEncoderFrame(const float* frame, float* destination, const int32_t range[2]);

#endif
