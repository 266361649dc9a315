// The samples of a 16 kHz mono WAV file for the evaluation programs, which feed the engine as it is
// (no mixing or resampling: the evaluation prepares its audio at the engine's rate).
#ifndef ORVEL_ZELKOR_BENCH_EVAL_WAV_SAMPLES_H
#define ORVEL_ZELKOR_BENCH_EVAL_WAV_SAMPLES_H

#include <cstdint>
#include <string>
#include <vector>

// True with the samples; false with the reason in *error when the file cannot be read or is not
// 16 kHz mono.
bool ReadWavSamples(const char* path, std::vector<int16_t>* samples, std::string* error);

// Feeds the samples to feed(frame) 160 at a time, the last frame padded with zeros; stops and
// returns false as soon as feed does.
template <typename Feed>
bool FeedFrames(const std::vector<int16_t>& samples, Feed feed) {
  constexpr size_t kFrame = 160;
  int16_t frame[kFrame];
  for (size_t start = 0; start < samples.size(); start += kFrame) {
    const size_t n = samples.size() - start < kFrame ? samples.size() - start : kFrame;
    for (size_t i = 0; i < kFrame; ++i) frame[i] = i < n ? samples[start + i] : 0;
    if (!feed(frame)) return false;
  }
  return true;
}

#endif
