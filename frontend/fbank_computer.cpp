/*
 * Conditions a window of samples, transforms it and reduces the spectrum to log-mel values.
 * FbankComputeFrame removes the mean, pre-emphasises and windows the samples into a zero-padded
 * buffer, which FbankPowerMelLog then reuses for the packed spectrum and the power spectrum. The
 * transform writes into a buffer owned by the computer, so two threads must not use one computer
 * at the same time.
 */
#include "frontend/fbank_computer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/fbank_steps.h"
#include "frontend/povey_window.h"

FbankComputer* FbankComputerCreate(int16_t num_bins, int32_t sample_rate, int16_t frame_length,
                                   int16_t frame_shift) {
  FbankComputer* computer = static_cast<FbankComputer*>(calloc(1, sizeof(FbankComputer)));
  if (computer == nullptr) {
    return nullptr;
  }
  computer->magic = kFbankMagic;
  computer->window_table = povey_window;
  if (num_bins <= 0 || sample_rate <= 0 || frame_length <= 0 || frame_shift <= 0) {
    free(computer);
    return nullptr;
  }
  computer->num_bins = num_bins;
  computer->sample_rate = sample_rate;
  computer->frame_length = frame_length;
  computer->frame_shift = frame_shift;
  computer->fft_size = kFbankFftSize;
  computer->half_fft_size = kMelBankBins;
  computer->bin_width = kSpectrumBinWidth;
  computer->num_power_bins = kFbankPowerBins;
  computer->preemph_coeff = 0.97f;

  // Given no memory of the caller's, kiss_fftr_alloc takes the whole configuration from the heap
  // as one block, so a single free releases it.
  computer->fft_config = kiss_fftr_alloc(kFbankFftSize, 0, nullptr, nullptr);
  if (computer->fft_config == nullptr) {
    fputs("错误：FFT配置初始化失败\n", stderr);
    free(computer);
    return nullptr;
  }
  computer->fft_out = static_cast<kiss_fft_cpx*>(malloc(sizeof(kiss_fft_cpx) * kFbankPowerBins));
  if (computer->fft_out == nullptr) {
    fputs("错误：FFT输出缓冲分配失败\n", stderr);
    free(computer->fft_config);
    free(computer);
    return nullptr;
  }
  computer->banks = MelBanksCreate(num_bins);
  if (computer->banks == nullptr) {
    fputs("FbankComputerCreate: mel bank allocation failed\n", stderr);
    // The transform, its buffer and num_bins are all set by now, so the destroy function can undo
    // everything; it copes with the null banks.
    FbankComputerDestroy(computer);
    return nullptr;
  }
  return computer;
}

int32_t FbankComputerDestroy(FbankComputer* computer) {
  if (computer == nullptr) {
    return 0;
  }
  MelBanksDestroy(computer->banks, computer->num_bins);
  free(computer->fft_config);
  free(computer->fft_out);
  free(computer);
  return 0;
}

int32_t FbankComputerRelease(FbankComputer* computer) { return FbankComputerDestroy(computer); }

int32_t rfft_compute(FbankComputer* computer, float* buffer) {
  if (computer == nullptr || computer->fft_config == nullptr || computer->fft_out == nullptr) {
    fprintf(stderr, "%s %d FFT缓冲未初始化\n", "rfft_compute", 273);
    return -1;
  }
  const kiss_fft_cpx* bins = computer->fft_out;
  kiss_fftr(computer->fft_config, buffer, computer->fft_out);
  // Bins 0 and 256 of a real signal have no imaginary part, so their real parts share the first
  // pair and 257 bins fit into 512 floats.
  buffer[0] = bins[0].r;
  buffer[1] = bins[kFbankFftSize / 2].r;
  for (int k = 1; k < kFbankFftSize / 2; ++k) {
    buffer[2 * k] = bins[k].r;
    buffer[2 * k + 1] = bins[k].i;
  }
  return 0;
}

int32_t FbankPowerMelLog(FbankComputer* computer, float* buffer, int32_t count, float* row) {
  rfft_compute(computer, buffer);
  FbankPowerSpectrum(buffer, buffer, kFbankFftSize);
  if (computer == nullptr || computer->banks == nullptr) {
    return -1;
  }
  const int32_t banks = count < computer->num_bins ? count : computer->num_bins;
  // Floats past index 256 still hold leftovers of the packed spectrum. The banks cover bins 0 to
  // 255 only, so neither these nor the power of bin 256 reach a row.
  FbankBankEnergies(computer->banks, banks, buffer, row);
  FbankLogFloor(row, banks);
  return 0;
}

int32_t FbankComputeFrame(FbankComputer* computer, float* samples, int32_t count, float* row,
                          int64_t* produced) {
  if (computer == nullptr || samples == nullptr || row == nullptr || produced == nullptr ||
      count <= 0 || count > kPoveyWindowLength) {
    return -1;
  }
  FbankRemoveMean(samples, count);
  FbankPreemphasis(samples, count, computer->preemph_coeff);
  float scratch[kFbankFftSize];
  // FbankMultiply fills only the first count floats; for a 400-sample window, floats 400 to 511
  // stay zero as padding for the 512-point transform.
  memset(scratch, 0, sizeof(scratch));
  FbankMultiply(computer->window_table, samples, scratch, count);
  FbankPowerMelLog(computer, scratch, computer->num_bins, row);
  *produced += computer->num_bins;
  return 0;
}
