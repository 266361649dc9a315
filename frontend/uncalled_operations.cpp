#include "frontend/uncalled_operations.h"

#include "frontend/frame_geometry.h"

int64_t FrameCount(int64_t num_samples, int64_t frame_shift, int64_t frame_length) {
  if (frame_shift <= 0) {
    return 0;
  }
  int64_t n = (num_samples + frame_shift / 2) / frame_shift;
  if (n <= 0) {
    return n;
  }
  int64_t end = FrameStartSample(n - 1, frame_shift) + frame_length;
  while (n > 0 && end > num_samples) {
    --n;
    end -= frame_shift;
  }
  return n;
}

uint32_t NextPowerOfTwo(uint32_t v) {
  // Smear the highest set bit of v - 1 downwards; 0 wraps back to 0.
  --v;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

int32_t PaddedWindowLength(int32_t round_up, int32_t length) {
  if (round_up == 0 || length <= 0) {
    return length;
  }
  return static_cast<int32_t>(NextPowerOfTwo(static_cast<uint32_t>(length)));
}

int32_t FeatureFrontendNop() { return 0; }
