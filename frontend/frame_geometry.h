// Where frames and windows lie in a stream of samples.
#ifndef ORVEL_ZELKOR_FRONTEND_FRAME_GEOMETRY_H
#define ORVEL_ZELKOR_FRONTEND_FRAME_GEOMETRY_H

#include <cstdint>

// First sample of the 400-sample window centred on frame `index`, in stream coordinates.
int64_t FrameStartSample(int64_t index, int64_t frame_shift);

#endif
