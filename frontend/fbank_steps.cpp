/*
 * Holds the stateless arithmetic of the filterbank: conditioning of samples, power of a packed
 * spectrum, bank sums and the floored logarithm. Apart from the multiply and the bank sums, the
 * steps can overwrite their input.
 */
#include "frontend/fbank_steps.h"

#include <cmath>

void FbankRemoveMean(float* x, int32_t n) {
  if (n <= 0) {
    return;
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sum += x[i];
  }
  const float mean = sum / static_cast<float>(n);
  for (int32_t i = 0; i < n; ++i) {
    x[i] -= mean;
  }
}

void FbankPreemphasis(float* x, int32_t n, float coeff) {
  if (n <= 0) {
    return;
  }
  // Running downwards keeps x[i - 1] unmodified until it has been used: with coeff 0.5, {1, 2, 3}
  // becomes {0.5, 1.5, 2}.
  for (int32_t i = n - 1; i > 0; --i) {
    x[i] -= coeff * x[i - 1];
  }
  x[0] -= coeff * x[0];
}

void FbankMultiply(const float* a, const float* b, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    out[i] = a[i] * b[i];
  }
}

void FbankPowerSpectrum(const float* packed, float* power, int32_t length) {
  if (length < 2) {
    return;
  }
  const int32_t half = length / 2;
  // Both values are saved first because, in place, power[1] overwrites packed[1] on the first
  // pass.
  const float dc = packed[0];
  const float nyquist = packed[1];
  // Ascending k reads 2k and 2k + 1, never below k, so the spectrum may be overwritten in place.
  for (int32_t k = 1; k < half; ++k) {
    const float re = packed[2 * k];
    const float im = packed[2 * k + 1];
    power[k] = re * re + im * im;
  }
  power[0] = dc * dc;
  power[half] = nyquist * nyquist;
}

void FbankBankEnergies(const MelBank* banks, int32_t num_banks, const float* power, float* energies) {
  for (int32_t b = 0; b < num_banks; ++b) {
    const MelBank& bank = banks[b];
    float energy = 0.0f;
    for (int64_t k = 0; k < bank.length; ++k) {
      energy += bank.weights[k] * power[bank.first_bin + k];
    }
    energies[b] = energy;
  }
}

void FbankLogFloor(float* values, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // The floor keeps a silent band finite, since the logarithm of 0 would be minus infinity.
    values[i] = values[i] < kLogFloorEnergy ? kLogFloorValue : logf(values[i]);
  }
}
