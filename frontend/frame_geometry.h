// Where frames and windows lie in a stream of samples.
#ifndef ORVEL_ZELKOR_FRONTEND_FRAME_GEOMETRY_H
#define ORVEL_ZELKOR_FRONTEND_FRAME_GEOMETRY_H

#include <cstdint>

// First sample of the 400-sample window centred on frame `index`, in stream coordinates.
int64_t FrameStartSample(int64_t index, int64_t frame_shift);

// Number of whole windows that fit into `num_samples` samples.
int64_t FrameCount(int64_t num_samples, int64_t frame_shift, int64_t frame_length);

// Smallest power of two not below v (0 for 0).
uint32_t NextPowerOfTwo(uint32_t v);

// The FFT length for a window: rounded up to a power of two when `round_up` is non-zero.
int32_t PaddedWindowLength(int32_t round_up, int32_t length);

#endif
