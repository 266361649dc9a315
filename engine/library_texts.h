// The version string and the build-information text the library describes itself with.
#ifndef ORVEL_ZELKOR_ENGINE_LIBRARY_TEXTS_H
#define ORVEL_ZELKOR_ENGINE_LIBRARY_TEXTS_H

#include <cstddef>
#include <cstdint>

// Values of the version string. The engine runs no loudspeaker-signal alignment, noise reduction,
// recurrent denoiser, voice-activity detector or gain control (the five flags are 0), takes one
// microphone (MF1), applies no gain (0.0dB) and works at 16 kHz (the final 16).
struct VersionValues {
  int32_t major, minor, patch, build;  // 0.0.0.1
  int32_t lsa, wnr, rnn, vad, agc;     // all 0
  int32_t microphones;                 // 1
  double ds;                           // 0.6
  double gain_db;                      // 0.0
  int32_t sample_rate_khz;             // 16
};

extern const VersionValues kVersionValues;

// Writes the text into buffer (at least `size` bytes), cut and NUL-terminated within size; returns
// the length the whole text has (which exceeds size - 1 only if the text was cut).
int32_t FormatVersionText(char* buffer, size_t size);
int32_t FormatBuildInfoText(char* buffer, size_t size);

#endif
