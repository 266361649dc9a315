// The benchmarks' input: speech-like noise, a slowly wandering tone with noise on top, 16 kHz.
#ifndef ZELKOR_BENCH_BENCH_AUDIO_H
#define ZELKOR_BENCH_BENCH_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The same samples one block at a time, for a host that streams its input rather than holding it.
class BenchAudioSource {
 public:
  int16_t Next() {
    noise_ = noise_ * 1664525u + 1013904223u;
    const double i = static_cast<double>(at_);
    const double tone = 2000.0 * __builtin_sin(0.05 * i + 0.00001 * static_cast<double>(at_ % 100000));
    ++at_;
    return static_cast<int16_t>(tone + static_cast<double>(static_cast<int32_t>(noise_ >> 20) - 2048));
  }

 private:
  uint32_t noise_ = 1;
  size_t at_ = 0;
};

inline std::vector<int16_t> BenchAudio(int64_t seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds) * 16000);
  BenchAudioSource source;
  for (int16_t& s : samples) s = source.Next();
  return samples;
}

#endif
