// What the engine tells the front end about the audio and the rows it wants.
#ifndef ORVEL_ZELKOR_FRONTEND_FRONTEND_CONFIG_H
#define ORVEL_ZELKOR_FRONTEND_FRONTEND_CONFIG_H

#include <cstddef>
#include <cstdint>

struct FrontendConfig {
  int16_t num_bins;      // log-mel values per row
  int32_t sample_rate;   // samples per second
  int16_t frame_length;  // window length in samples
  int16_t frame_shift;   // samples per frame
  int32_t model_type;    // 2 is the only type there is
};

constexpr int32_t kFrontendModelType = 2;

// The chunk the front end writes into the encoder's input x at the start of the state arena: the
// newest kChunkRows rows of kChunkBins log-mel values, oldest first, once every
// kFrontendChunkStride frames. The encoder's generated layout checks x's shape and place.
constexpr int kChunkRows = 45;
constexpr int kChunkBins = 80;
constexpr int kFrontendChunkStride = 32;
constexpr size_t kArenaXOffset = 0;
constexpr size_t kArenaXBytes = sizeof(float) * kChunkRows * kChunkBins;

#endif
