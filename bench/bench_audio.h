// The benchmarks' input: speech-like noise, a slowly wandering tone with noise on top, 16 kHz.
#ifndef ZELKOR_BENCH_BENCH_AUDIO_H
#define ZELKOR_BENCH_BENCH_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> BenchAudio(int64_t seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds) * 16000);
  uint32_t noise = 1;
  for (size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double tone = 2000.0 * __builtin_sin(0.05 * static_cast<double>(i) + 0.00001 * static_cast<double>(i % 100000));
    samples[i] = static_cast<int16_t>(tone + static_cast<double>(static_cast<int32_t>(noise >> 20) - 2048));
  }
  return samples;
}

#endif
