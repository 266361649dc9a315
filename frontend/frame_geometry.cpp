#include "frontend/frame_geometry.h"

int64_t FrameStartSample(int64_t index, int64_t frame_shift) {
  return frame_shift * index + frame_shift / 2 - 200;
}
