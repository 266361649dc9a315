// What the engine tells the front end about the audio and the rows it wants.
#ifndef ORVEL_ZELKOR_FRONTEND_FRONTEND_CONFIG_H
#define ORVEL_ZELKOR_FRONTEND_FRONTEND_CONFIG_H

#include <cstdint>

struct FrontendConfig {
  int16_t num_bins;      // log-mel values per row
  int32_t sample_rate;   // samples per second
  int16_t frame_length;  // window length in samples
  int16_t frame_shift;   // samples per frame
  int32_t model_type;    // 2 is the only type there is
};

constexpr int32_t kFrontendModelType = 2;

#endif
