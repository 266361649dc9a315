// Triangular mel banks over the spectrum bins, stored as the stretch of bins each one covers.
#ifndef ORVEL_ZELKOR_FRONTEND_MEL_BANK_H
#define ORVEL_ZELKOR_FRONTEND_MEL_BANK_H

#include <cstdint>

struct MelBank {
  int64_t first_bin;  // first spectrum bin with a non-zero weight
  int64_t length;     // number of weights, at least 1
  float* weights;     // weights of bins first_bin .. first_bin + length - 1, owned
};

constexpr int kMelBankBins = 256;         // spectrum bins the banks are built over
constexpr float kMelLowEdge = 31.74864f;  // mel(20 Hz)
constexpr float kMelSpan = 2755.2441f;    // mel(7600 Hz) - mel(20 Hz)
constexpr float kSpectrumBinWidth = 31.25f;

// mel(f) = 1127 ln(1 + f / 700) of spectrum bin j, in single precision.
float MelOfBin(int32_t bin);

// Builds num_bins banks evenly spaced on the mel scale from 20 to 7600 Hz; NULL when memory runs out.
MelBank* MelBanksCreate(int32_t num_bins);

// Releases the banks and their weights; accepts NULL.
void MelBanksDestroy(MelBank* banks, int32_t num_bins);

#endif
