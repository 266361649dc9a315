#include "bench/eval/wav_samples.h"

#include <sndfile.h>

bool ReadWavSamples(const char* path, std::vector<int16_t>* samples, std::string* error) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    *error = std::string("cannot open: ") + sf_strerror(nullptr);
    return false;
  }
  if (info.samplerate != 16000 || info.channels != 1) {
    *error = "not 16 kHz mono (" + std::to_string(info.samplerate) + " Hz, " + std::to_string(info.channels) +
             " channel(s))";
    sf_close(file);
    return false;
  }
  if (info.frames < 1 || info.frames > (int64_t{1} << 32)) {
    *error = "holds no usable audio";
    sf_close(file);
    return false;
  }
  samples->resize(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_short(file, samples->data(), info.frames);
  sf_close(file);
  if (got < 1) {
    *error = "cannot read its samples";
    return false;
  }
  samples->resize(static_cast<size_t>(got));
  return true;
}
