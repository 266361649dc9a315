/*
 * Prepares network inputs for the chunk search: two-token contexts taken from the paths, and
 * encoder frames copied once per row. The search fills its fixed scratch buffers through these
 * steps, while BuildDecoderInput allocates an array its caller owns.
 */
#include "search/beam_search_steps.h"

#include <cstring>

#include "search/search_alloc.h"
#include "search/transducer.h"

void ZelkorHypothesisContext(const ZelkorHypothesis* path, int32_t /*unused*/, int64_t pair[2]) {
  pair[0] = -1;
  pair[1] = -1;
  if (path == nullptr || path->ys == nullptr) return;
  for (int32_t k = 0; k < 2; ++k) {
    // With ys_len 1 the indexes are -1 and 0, giving the pair -1, ys[0].
    int32_t index = path->ys_len - 2 + k;
    if (index >= 0) pair[k] = path->ys[index];
  }
}

int64_t* BuildDecoderInput(const ZelkorHypothesis* paths, int32_t n, int64_t* size_out) {
  if (size_out != nullptr) *size_out = 0;
  if (paths == nullptr || n <= 0) return nullptr;
  int64_t* input = static_cast<int64_t*>(SearchCalloc(static_cast<size_t>(n) * 2, sizeof(int64_t)));
  if (input == nullptr) return nullptr;
  FillDecoderInput(n, [paths](int32_t i) { return &paths[i]; }, input);
  if (size_out != nullptr) *size_out = 16 * static_cast<int64_t>(n);
  return input;
}

void CopyEncoderFrame(float* destination, const float* encoder_out, int32_t t) {
  std::memcpy(destination, encoder_out + static_cast<size_t>(t) * kEncoderFrameDim, sizeof(float) * kEncoderFrameDim);
}

void ReplicateEncoderFrame(const float* frame, float* destination, const int32_t range[2]) {
  // Only the difference of the bounds counts: a range of 3 to 5 writes rows 0 and 1.
  for (int32_t row = 0; row < range[1] - range[0]; ++row) {
    std::memcpy(destination + static_cast<size_t>(row) * kEncoderFrameDim, frame, sizeof(float) * kEncoderFrameDim);
  }
}
