// Operations of the framing interface that nothing in the library calls, kept apart so that the
// files the front end runs through hold only what runs.
#ifndef ORVEL_ZELKOR_FRONTEND_UNCALLED_OPERATIONS_H
#define ORVEL_ZELKOR_FRONTEND_UNCALLED_OPERATIONS_H

#include <cstdint>

// Number of whole windows that fit into `num_samples` samples.
int64_t FrameCount(int64_t num_samples, int64_t frame_shift, int64_t frame_length);

// Smallest power of two not below v (0 for 0).
uint32_t NextPowerOfTwo(uint32_t v);

// The FFT length for a window: rounded up to a power of two when `round_up` is non-zero.
int32_t PaddedWindowLength(int32_t round_up, int32_t length);

// Takes nothing, does nothing.
int32_t FeatureFrontendNop();

#endif
