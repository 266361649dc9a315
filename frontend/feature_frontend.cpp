#include "frontend/feature_frontend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/frame_geometry.h"

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;  // 2^-15
constexpr int kWindowSourceSamples = 280;  // input samples that enter a window after the history
// The history is the end of the previous frame: input samples 40 to 159.
constexpr int kHistoryStart = kFrontendFrameSamples - kFrontendHistorySamples;
// The first window mirrors the stream's start within at most this many frames of samples (10240)...
constexpr int64_t kFirstWindowReflectFrames = 64;
// ...which lies below the streaming framing's own limit, so for that framing it is the one that holds.
constexpr int64_t kStreamingReflectLimit = 25600;

// Reflects position k into [0, n): below 0 mirrors around -0.5, n or more around n - 0.5.
int64_t Reflect(int64_t k, int64_t n) {
  // One mirroring can overshoot the other end when n is small, hence the loop: for n = 3, position
  // -5 goes to 4 and then to 1. n must be at least 1.
  while (k < 0 || k >= n) {
    k = k < 0 ? -k - 1 : 2 * n - k - 1;
  }
  return k;
}

// The window of the stream's first frame: the source mirrored in front of its first sample.
void FillMirroredWindow(FeatureFrontend* fe, int64_t start, int64_t limit) {
  for (int j = 0; j < kFrontendWindowSamples; ++j) {
    fe->window[j] = static_cast<float>(fe->input[Reflect(start + j, limit)]) * kSampleScale;
  }
}

void FillWindow(FeatureFrontend* fe) {
  for (int j = 0; j < kFrontendHistorySamples; ++j) {
    fe->window[j] = static_cast<float>(fe->history[j]) * kSampleScale;
  }
  // The 280 samples are the frame's own 160 and 120 of look-ahead; with the 120 of history they
  // make up the 400.
  for (int j = 0; j < kWindowSourceSamples; ++j) {
    fe->window[kFrontendHistorySamples + j] = static_cast<float>(fe->input[j]) * kSampleScale;
  }
}

}  // namespace

FeatureFrontend* FeatureFrontendCreate(const FrontendConfig* config) {
  if (config == nullptr) {
    return nullptr;
  }
  // The bin count must match exactly because mel and the feature rows are fixed arrays of
  // kChunkBins values.
  if (config->model_type != kFrontendModelType || config->num_bins != kChunkBins) {
    fprintf(stderr, "FeatureFrontendCreate: unsupported configuration (num_bins %d, model_type %d)\n",
            config->num_bins, config->model_type);
    return nullptr;
  }
  // calloc leaves every buffer, the feature rows included, zero: no chunk can carry stale memory.
  FeatureFrontend* fe = static_cast<FeatureFrontend*>(calloc(1, sizeof(FeatureFrontend)));
  if (fe == nullptr) {
    return nullptr;
  }
  fe->magic = kFeatureFrontendMagic;
  fe->config = *config;
  fe->fbank = FbankComputerCreate(config->num_bins, config->sample_rate, config->frame_length,
                                  config->frame_shift);
  if (fe->fbank == nullptr) {
    free(fe);
    return nullptr;
  }
  return fe;
}

int32_t FeatureFrontendDestroy(FeatureFrontend* frontend) {
  if (frontend == nullptr) {
    return 0;
  }
  const int32_t result = FbankComputerDestroy(frontend->fbank);
  free(frontend);
  return result;
}

int32_t FeatureFrontendAcceptFrame(FeatureFrontend* fe, const int16_t* samples, int32_t count,
                                   int64_t frame_index, void* arena, int64_t* produced,
                                   int64_t sample_count_arg) {
  if (fe == nullptr || samples == nullptr || arena == nullptr || produced == nullptr ||
      count != kFrontendFrameSamples) {
    return -1;
  }
  const int64_t threshold = count + count / 2;
  int64_t index = frame_index;
  int64_t limit = 0;
  const int16_t* source = nullptr;
  int64_t source_samples = kFrontendWindowSamples;
  if (sample_count_arg <= threshold) {
    if (fe->have_prev == 0) {
      memcpy(fe->prev_frame, samples, sizeof(fe->prev_frame));
      fe->have_prev = 1;
      *produced = 0;
      return 0;
    }
    memcpy(fe->lookahead, fe->prev_frame, sizeof(fe->prev_frame));
    memcpy(fe->lookahead + kFrontendFrameSamples, samples, sizeof(int16_t) * kFrontendHistorySamples);
    memset(fe->lookahead + kFrontendFrameSamples + kFrontendHistorySamples, 0,
           sizeof(int16_t) * kFrontendHistorySamples);
    memcpy(fe->prev_frame, samples, sizeof(fe->prev_frame));
    index = frame_index - 1;
    source = fe->lookahead;
    limit = kStreamingReflectLimit;
  } else {
    source = samples;
    limit = sample_count_arg;
    // The caller's buffer is only known to reach sample_count_arg; nothing at or beyond it is read.
    if (sample_count_arg < source_samples) {
      source_samples = sample_count_arg;
    }
  }

  memcpy(fe->history, fe->input + kHistoryStart, sizeof(fe->history));
  memcpy(fe->input, source, sizeof(int16_t) * static_cast<size_t>(source_samples));
  memset(fe->input + source_samples, 0,
         sizeof(int16_t) * static_cast<size_t>(kFrontendWindowSamples - source_samples));

  if (index <= 0) {
    const int64_t n = kFirstWindowReflectFrames * count;
    FillMirroredWindow(fe, FrameStartSample(0, kFrontendFrameSamples), limit < n ? limit : n);
  } else {
    FillWindow(fe);
  }

  FbankComputeFrame(fe->fbank, fe->window, kFrontendWindowSamples, fe->mel, produced);
  memmove(fe->features[0], fe->features[1], sizeof(float) * (kChunkRows - 1) * kChunkBins);
  memcpy(fe->features[kChunkRows - 1], fe->mel, sizeof(fe->mel));

  if (index > kChunkRows - 2 && (index - (kChunkRows - 1)) % kFrontendChunkStride == 0) {
    memcpy(static_cast<unsigned char*>(arena) + kArenaXOffset, fe->features, kArenaXBytes);
    *produced = kFrontendChunkValues;
  }
  return 0;
}
