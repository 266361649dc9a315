// Frames the host's 160-sample frames into 400-sample windows, keeps the newest 45 filterbank rows
// and writes them as one chunk into the encoder's feature input every 32 frames.
#ifndef ORVEL_ZELKOR_FRONTEND_FEATURE_FRONTEND_H
#define ORVEL_ZELKOR_FRONTEND_FEATURE_FRONTEND_H

#include <cstdint>

#include "frontend/fbank_computer.h"
#include "frontend/frontend_config.h"

constexpr uint64_t kFeatureFrontendMagic = 0x12ff8e5;
constexpr int kFrontendFrameSamples = 160;
constexpr int kFrontendWindowSamples = 400;
constexpr int kFrontendHistorySamples = 120;
constexpr int64_t kFrontendChunkValues = int64_t{kChunkRows} * kChunkBins;

struct FeatureFrontend {
  uint64_t magic;
  FrontendConfig config;
  FbankComputer* fbank;                          // owned
  float window[kFrontendWindowSamples];          // scaled samples of the current window
  float mel[kChunkBins];                         // the row just computed
  float features[kChunkRows][kChunkBins];        // newest 45 rows, oldest first
  int16_t history[kFrontendHistorySamples];      // samples 40..159 of the previous call's input
  int16_t input[kFrontendWindowSamples];         // source samples of the current call
  int16_t prev_frame[kFrontendFrameSamples];     // previous frame (streaming framing)
  int16_t lookahead[kFrontendWindowSamples];     // source built by the streaming framing
  int32_t have_prev;                             // 1 once the streaming framing holds a frame
};

// A new front end with all rows zero, or NULL when memory runs out, the filterbank cannot be made,
// or the configuration is not the one served (model type 2, 80 bins).
FeatureFrontend* FeatureFrontendCreate(const FrontendConfig* config);

// Releases the front end and its filterbank computer; returns the computer's result (0).
int32_t FeatureFrontendDestroy(FeatureFrontend* frontend);

// Takes one frame of `count` (160) samples. sample_count_arg <= 240 selects the streaming framing
// (row one call late); above it the direct framing, where samples holds the frame and its look-ahead
// and no sample at or beyond sample_count_arg is read. Adds 80 to *produced for a row and sets it to
// 3600 when a chunk has been written into the arena's x. Returns 0, or -1 for missing pointers or a
// count other than 160.
int32_t FeatureFrontendAcceptFrame(FeatureFrontend* frontend, const int16_t* samples, int32_t count,
                                   int64_t frame_index, void* arena, int64_t* produced,
                                   int64_t sample_count_arg);

#endif
