/*
 * Builds overlapping triangular filters on the mel scale and keeps only the stretch of weights
 * each one needs. MelBanksCreate computes the mel value of every bin once, then has each bank
 * evaluated over all bins and trimmed to its non-zero range. The caller must release the array
 * with the same num_bins, since the count is not stored.
 */
#include "frontend/mel_bank.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

float MelOfBin(int32_t bin) {
  const float hz = static_cast<float>(bin) * kSpectrumBinWidth;
  return 1127.0f * logf(hz / 700.0f + 1.0f);
}

namespace {

// Weight of a bin with mel value m in the triangle (left, centre, right).
float TriangleWeight(float m, float left, float centre, float right) {
  // A bin exactly at the centre takes this branch and gets weight 1; bins on the outer edges get
  // 0.
  if (left < m && m <= centre) {
    return (m - left) / (centre - left);
  }
  if (centre < m && m < right) {
    return (right - m) / (right - centre);
  }
  return 0.0f;
}

bool BuildBank(MelBank* bank, const float* bin_mels, float left, float centre, float right) {
  float row[kMelBankBins];
  int first = -1;
  int last = -1;
  for (int j = 0; j < kMelBankBins; ++j) {
    row[j] = TriangleWeight(bin_mels[j], left, centre, right);
    if (row[j] != 0.0f) {
      if (first < 0) {
        first = j;
      }
      last = j;
    }
  }
  if (first < 0) {
    // A bank too narrow to hold a bin keeps one zero weight so every bank has a length.
    first = 0;
    last = 0;
  }
  bank->first_bin = first;
  bank->length = last - first + 1;
  bank->weights = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(bank->length)));
  if (bank->weights == nullptr) {
    return false;
  }
  memcpy(bank->weights, row + first, sizeof(float) * static_cast<size_t>(bank->length));
  return true;
}

}  // namespace

MelBank* MelBanksCreate(int32_t num_bins) {
  if (num_bins <= 0) {
    return nullptr;
  }
  MelBank* banks = static_cast<MelBank*>(calloc(static_cast<size_t>(num_bins), sizeof(MelBank)));
  if (banks == nullptr) {
    return nullptr;
  }
  float bin_mels[kMelBankBins];
  for (int j = 0; j < kMelBankBins; ++j) {
    bin_mels[j] = MelOfBin(j);
  }
  // Bank b spans edges b to b + 2, so num_bins banks need num_bins + 1 steps. For 80 banks the
  // step is about 34.015 mel, and bin 1 at about 49.22 mel gets weight 0.51 in bank 0.
  const float delta = kMelSpan / static_cast<float>(num_bins + 1);
  for (int32_t b = 0; b < num_bins; ++b) {
    const float left = fmaf(static_cast<float>(b), delta, kMelLowEdge);
    const float centre = fmaf(static_cast<float>(b + 1), delta, kMelLowEdge);
    const float right = fmaf(static_cast<float>(b + 2), delta, kMelLowEdge);
    if (!BuildBank(&banks[b], bin_mels, left, centre, right)) {
      // calloc left the weights of unbuilt banks null, so releasing the full array is fine after a
      // partial build.
      MelBanksDestroy(banks, num_bins);
      return nullptr;
    }
  }
  return banks;
}

void MelBanksDestroy(MelBank* banks, int32_t num_bins) {
  if (banks == nullptr) {
    return;
  }
  for (int32_t b = 0; b < num_bins; ++b) {
    free(banks[b].weights);
  }
  free(banks);
}
