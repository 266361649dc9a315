// The single steps that turn a window of samples into log-mel energies.
#ifndef ORVEL_ZELKOR_FRONTEND_FBANK_STEPS_H
#define ORVEL_ZELKOR_FRONTEND_FBANK_STEPS_H

#include <cstdint>

#include "frontend/mel_bank.h"

constexpr float kLogFloorEnergy = 1.1920929e-07f;  // 2^-23
constexpr float kLogFloorValue = -15.942385f;      // ln(2^-23)

// Subtracts the mean of the n samples, summed in index order.
void FbankRemoveMean(float* x, int32_t n);

// x[i] -= coeff * x[i - 1] from the end down, and x[0] -= coeff * x[0].
void FbankPreemphasis(float* x, int32_t n, float coeff);

// out[i] = a[i] * b[i]; out may be a or b.
void FbankMultiply(const float* a, const float* b, float* out, int32_t n);

// Power of a packed spectrum of even length L (re 0, re L/2, then re/im of bins 1 .. L/2 - 1) into
// L / 2 + 1 values; power may be the packed buffer itself.
void FbankPowerSpectrum(const float* packed, float* power, int32_t length);

// energies[b] = sum of bank b's weights times the power of its bins, in ascending bin order.
void FbankBankEnergies(const MelBank* banks, int32_t num_banks, const float* power, float* energies);

// Natural logarithm of each value, with values below 2^-23 giving ln(2^-23).
void FbankLogFloor(float* values, int32_t n);

#endif
