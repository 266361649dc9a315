// Turns one window of scaled samples into one row of log-mel filterbank energies.
#ifndef ORVEL_ZELKOR_FRONTEND_FBANK_COMPUTER_H
#define ORVEL_ZELKOR_FRONTEND_FBANK_COMPUTER_H

#include <cstdint>

#include <kiss_fftr.h>

#include "frontend/mel_bank.h"

constexpr uint64_t kFbankMagic = 0x12ff8e5;
constexpr int kFbankFftSize = 512;
constexpr int kFbankPowerBins = kFbankFftSize / 2 + 1;

struct FbankComputer {
  uint64_t magic;
  int16_t num_bins;       // mel banks, values per row
  int32_t sample_rate;    // stored only
  int16_t frame_length;   // stored only; the window length comes with each call
  int16_t frame_shift;    // stored only
  int16_t fft_size;       // 512
  int16_t half_fft_size;  // 256 spectrum bins the banks are built over
  float bin_width;        // 31.25 Hz, fixed whatever the sample rate
  MelBank* banks;         // num_bins banks, owned
  const float* window_table;  // the shared povey_window
  int16_t num_power_bins;     // 257
  float preemph_coeff;        // 0.97
  kiss_fftr_cfg fft_config;   // forward 512-point real transform, owned (released with free)
  kiss_fft_cpx* fft_out;      // 257 complex bins, owned
};

// A new computer, or NULL for non-positive parameters or when memory runs out.
FbankComputer* FbankComputerCreate(int16_t num_bins, int32_t sample_rate, int16_t frame_length,
                                   int16_t frame_shift);

// Releases the computer and everything it owns; returns 0. Accepts NULL.
int32_t FbankComputerDestroy(FbankComputer* computer);
int32_t FbankComputerRelease(FbankComputer* computer);

// Works on the count samples in place and writes num_bins values to row, adding num_bins to *produced.
// Returns 0, or -1 (nothing written) for missing pointers or a count outside 1..400.
int32_t FbankComputeFrame(FbankComputer* computer, float* samples, int32_t count, float* row,
                          int64_t* produced);

// Transforms the 512 windowed samples, leaves their power spectrum in the first 257 floats and writes
// count (at most num_bins) log-mel values to row. Returns 0, or -1 without a computer.
int32_t FbankPowerMelLog(FbankComputer* computer, float* buffer, int32_t count, float* row);

// Replaces 512 samples by their packed spectrum: re 0, re 256, then re and im of bins 1 to 255.
// Returns 0, or -1 (buffer untouched, message on stderr) when the computer lacks its FFT.
int32_t rfft_compute(FbankComputer* computer, float* buffer);

#endif
