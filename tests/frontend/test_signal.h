// Deterministic speech-like test audio: a voiced harmonic source with moving formants over noise.
#ifndef ORVEL_ZELKOR_TESTS_FRONTEND_TEST_SIGNAL_H
#define ORVEL_ZELKOR_TESTS_FRONTEND_TEST_SIGNAL_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// The same seed and length repeat the same signal within a build, so separate runs can be compared
// exactly.
inline std::vector<int16_t> SpeechLikeSignal(size_t samples, uint32_t seed, double peak = 8000.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<int16_t> out(samples);
  const double kPi = 3.14159265358979323846;
  double phase = 0.0;
  for (size_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * kPi * 1.3 * t);
    // Phase is accumulated because the pitch moves between 100 and 180 Hz; computing it as f0 * t
    // would distort the glide.
    phase += 2.0 * kPi * f0 / 16000.0;
    const double formant1 = 600.0 + 250.0 * std::sin(2.0 * kPi * 2.1 * t);
    const double formant2 = 1700.0 + 500.0 * std::sin(2.0 * kPi * 0.7 * t + 1.0);
    double voiced = 0.0;
    // Harmonics stop below 7800 Hz, under the 8000 Hz limit of 16 kHz audio, so none fold back.
    for (int h = 1; h * f0 < 7800.0; ++h) {
      const double f = h * f0;
      const double g1 = std::exp(-std::pow((f - formant1) / 180.0, 2.0));
      const double g2 = 0.6 * std::exp(-std::pow((f - formant2) / 260.0, 2.0));
      voiced += (g1 + g2 + 0.02) * std::sin(h * phase) / std::sqrt(static_cast<double>(h));
    }
    const double envelope = 0.55 + 0.45 * std::sin(2.0 * kPi * 3.0 * t);
    const double v = peak * (0.25 * envelope * voiced + 0.04 * noise(rng));
    // Clamped before the cast, since a large peak could otherwise exceed the int16_t range.
    out[n] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

#endif
