/*
 * Wraps ReadWavFile so that an empty result also fails.
 */
#include "bench/eval/wav_samples.h"

#include "model/train/sample_file.h"

bool ReadWavSamples(const char* path, std::vector<int16_t>* samples, std::string* error) {
  if (!ReadWavFile(path, samples, error)) {
    return false;
  }
  // With no samples, FeedFrames would return true without feeding anything.
  if (samples->empty()) {
    *error = "holds no usable audio";
    return false;
  }
  return true;
}
