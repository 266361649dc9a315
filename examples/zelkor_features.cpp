// Feeds a 16 kHz mono 16-bit WAV file through the streaming front end, 160 samples at a time,
// and prints how many frames, chunks and feature rows it produced.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frontend/feature_frontend.h"

namespace {

// Goes into the last argument of FeatureFrontendAcceptFrame, where the engine passes its caller's
// sample_count_arg.
constexpr int64_t kStreamingCount = 160;

// Replaces the contents of samples with the whole file. Nothing is resampled or mixed down: a file
// in another rate, channel count or sample type is refused.
bool ReadWav(const char* path, std::vector<int16_t>* samples) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    fprintf(stderr, "zelkor-features: cannot open %s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  // The mask drops the container type and keeps the sample encoding, so the test below looks at
  // the encoding alone.
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if (info.samplerate != 16000 || info.channels != 1 || subtype != SF_FORMAT_PCM_16) {
    fprintf(stderr, "zelkor-features: %s is %d Hz, %d channel(s), subtype 0x%04x; need 16000 Hz mono int16\n",
            path, info.samplerate, info.channels, subtype);
    sf_close(file);
    return false;
  }
  samples->resize(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_read_short(file, samples->data(), info.frames);
  sf_close(file);
  // The read may deliver less than the header announced; cutting to the count read keeps the zeros
  // added by the first resize out of the audio.
  samples->resize(static_cast<size_t>(got));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zelkor-features <16kHz-mono-int16.wav>\n");
    // Exit code 2 stands for wrong usage, 1 for a file or setup failure.
    return 2;
  }
  std::vector<int16_t> samples;
  if (!ReadWav(argv[1], &samples)) {
    return 1;
  }
  const FrontendConfig config = {kChunkBins, 16000, 400, kFrontendFrameSamples, kFrontendModelType};
  FeatureFrontend* frontend = FeatureFrontendCreate(&config);
  void* arena = calloc(1, kArenaXOffset + kArenaXBytes);  // the front end writes only the chunk
  if (frontend == nullptr || arena == nullptr) {
    fprintf(stderr, "zelkor-features: cannot create the front end\n");
    FeatureFrontendDestroy(frontend);
    free(arena);
    return 1;
  }
  // Whole frames only; a trailing partial frame is dropped.
  const int64_t frames = static_cast<int64_t>(samples.size()) / kFrontendFrameSamples;
  int64_t chunks = 0;
  int64_t rows = 0;
  for (int64_t i = 0; i < frames; ++i) {
    int64_t produced = 0;
    // The index counts from 0, as the engine's frame_count does. With 1000 samples the loop feeds
    // 6 frames, 960 samples, and the last 40 stay unused.
    FeatureFrontendAcceptFrame(frontend, samples.data() + i * kFrontendFrameSamples, kFrontendFrameSamples, i,
                               arena, &produced, kStreamingCount);
    // A frame that completes a chunk counts in both totals.
    rows += produced > 0 ? 1 : 0;
    chunks += produced == kFrontendChunkValues ? 1 : 0;
  }
  printf("frames: %lld\nchunks: %lld\nfeature rows: %lld\n", static_cast<long long>(frames),
         static_cast<long long>(chunks), static_cast<long long>(rows));
  FeatureFrontendDestroy(frontend);
  free(arena);
  return 0;
}
