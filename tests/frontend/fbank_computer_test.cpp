/*
 * Checks the computation of log mel filter-bank rows from 400-sample windows, from the window
 * table and mel banks up to the complete row. Whole rows are compared with a slow double-precision
 * calculation written straight from the formulas, while single steps are fed small arrays with
 * results known by hand. The order under test is mean removal, pre-emphasis, window, 512-point
 * FFT, power, bank sums and floored logarithm. Several steps overwrite their input, so the helpers
 * hand over copies. Exact float comparisons are deliberate where a result must match bit for bit.
 */
#include "frontend/fbank_computer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/fbank_steps.h"
#include "frontend/povey_window.h"
#include "test_signal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kWindow = 400;
constexpr int kBins = 80;

struct FbankDeleter {
  void operator()(FbankComputer* c) const { FbankComputerDestroy(c); }
};
using FbankPtr = std::unique_ptr<FbankComputer, FbankDeleter>;

// At 16000 Hz, 400 samples are a 25 ms window and 160 samples a 10 ms shift.
FbankPtr MakeComputer(int16_t bins = kBins) { return FbankPtr(FbankComputerCreate(bins, 16000, 400, 160)); }

// Dividing by 32768, a power of two, is exact in float and maps the range to -1.0 up to just below
// 1.0.
std::vector<float> Scaled(const std::vector<int16_t>& s) {
  std::vector<float> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
  return out;
}

// One row through the computer; the window is copied because the computer works in place.
std::vector<float> Row(FbankComputer* c, std::vector<float> window) {
  // The fill value lies far from any expected result, so an entry the computer leaves unwritten
  // stands out.
  std::vector<float> row(c->num_bins, 1234.0f);
  int64_t produced = 0;
  EXPECT_EQ(FbankComputeFrame(c, window.data(), static_cast<int32_t>(window.size()), row.data(), &produced), 0);
  EXPECT_EQ(produced, c->num_bins);
  return row;
}

TEST(PoveyWindow, MatchesDoubleFormulaRoundedToFloat) {
  for (int i = 0; i < kPoveyWindowLength; ++i) {
    // A Hann curve raised to 0.85. The divisor is 399, not 400, so the last entry is a zero like
    // the first.
    const double v = std::pow(0.5 - 0.5 * std::cos(2.0 * kPi * i / 399.0), 0.85);
    EXPECT_EQ(povey_window[i], static_cast<float>(v)) << "entry " << i;
  }
}

TEST(PoveyWindow, SymmetricZeroAtEndsPeakBelowOne) {
  EXPECT_EQ(povey_window[0], 0.0f);
  EXPECT_EQ(povey_window[399], 0.0f);
  for (int i = 0; i < kPoveyWindowLength; ++i) EXPECT_EQ(povey_window[i], povey_window[399 - i]) << i;
  // With an even length the centre falls between entries 199 and 200, so two equal entries share
  // the peak and neither reaches 1.
  const float peak = povey_window[199];
  EXPECT_EQ(povey_window[200], peak);
  EXPECT_LT(peak, 1.0f);
  EXPECT_GT(peak, 0.99998f);
  for (int i = 0; i < kPoveyWindowLength; ++i) EXPECT_LE(povey_window[i], peak);
}

TEST(FbankComputerCreate, StoresConstantsAndSharedWindow) {
  FbankPtr c = MakeComputer();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->magic, 0x12ff8e5u);
  EXPECT_EQ(c->num_bins, 80);
  EXPECT_EQ(c->sample_rate, 16000);
  EXPECT_EQ(c->frame_length, 400);
  EXPECT_EQ(c->frame_shift, 160);
  // 512 is the next power of two above the 400-sample window. The values below follow from it:
  // 16000 / 512 is 31.25 Hz per bin, and 512 / 2 + 1 gives 257 power bins.
  EXPECT_EQ(c->fft_size, 512);
  EXPECT_EQ(c->half_fft_size, 256);
  EXPECT_EQ(c->bin_width, 31.25f);
  EXPECT_EQ(c->num_power_bins, 257);
  EXPECT_EQ(c->preemph_coeff, 0.97f);
  // Compares addresses: each computer points at the one shared table instead of holding a copy.
  EXPECT_EQ(c->window_table, povey_window);
  EXPECT_NE(c->banks, nullptr);
  EXPECT_NE(c->fft_config, nullptr);
  EXPECT_NE(c->fft_out, nullptr);
  // release() gives up ownership first, so the deleter does not run on a computer that has already
  // been released.
  EXPECT_EQ(FbankComputerRelease(c.release()), 0);
}

TEST(FbankComputerCreate, RefusesNonPositiveParametersSilently) {
  struct Case { int16_t bins; int32_t rate; int16_t length; int16_t shift; };
  const Case cases[] = {{0, 16000, 400, 160}, {-80, 16000, 400, 160}, {80, 0, 400, 160},
                        {80, -1, 400, 160},   {80, 16000, 0, 160},    {80, 16000, -400, 160},
                        {80, 16000, 400, 0},  {80, 16000, 400, -160}};
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(FbankComputerCreate(k.bins, k.rate, k.length, k.shift), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(MelBanks, EightyBanksCoverTheDocumentedBins) {
  FbankPtr c = MakeComputer();
  const MelBank* b = c->banks;
  // Bin 1 is 31.25 Hz, about 49.2 mel. Bank 0 rises from 31.7 mel (20 Hz) to 65.8, so the weight
  // is 17.5 / 34.0 = 0.5137. Bin 2, at 96.4 mel, lies on the falling side, which ends at 99.8, and
  // gets 0.0998.
  EXPECT_EQ(b[0].first_bin, 1);
  ASSERT_EQ(b[0].length, 2);
  EXPECT_NEAR(b[0].weights[0], 0.5137, 5e-4);
  EXPECT_NEAR(b[0].weights[1], 0.0998, 5e-4);
  EXPECT_EQ(b[1].first_bin, 2);
  ASSERT_EQ(b[1].length, 1);
  // Neighbouring triangles overlap so that their weights for a bin add up to 1: 0.9002 here and
  // 0.0998 in bank 0.
  EXPECT_NEAR(b[1].weights[0], 0.9002, 5e-4);
  EXPECT_EQ(b[79].first_bin, 228);
  // Bin 243 is 7593.75 Hz, the last one below the upper edge of 7600 Hz; bin 244 would be 7625 Hz.
  EXPECT_EQ(b[79].first_bin + b[79].length - 1, 243);

  std::vector<int> banks_per_bin(kMelBankBins, 0);
  for (int k = 0; k < kBins; ++k) {
    EXPECT_GE(b[k].length, 1) << k;
    EXPECT_LE(b[k].length, 16) << k;
    for (int64_t p = 0; p < b[k].length; ++p) {
      EXPECT_GT(b[k].weights[p], 0.0f) << "bank " << k;
      EXPECT_LE(b[k].weights[p], 1.0f) << "bank " << k;
      ++banks_per_bin[b[k].first_bin + p];
    }
  }
  // Bin 0 is 0 Hz, below the 20 Hz lower edge, so a constant offset never enters a bank.
  EXPECT_EQ(banks_per_bin[0], 0);
  for (int j = 1; j <= 243; ++j) EXPECT_GE(banks_per_bin[j], 1) << "bin " << j;
  for (int j = 244; j < kMelBankBins; ++j) EXPECT_EQ(banks_per_bin[j], 0) << "bin " << j;
}

// A bin lying almost on an edge could change sides through rounding alone, and with it the lengths
// of the banks. This keeps at least 0.005 mel between them.
TEST(MelBanks, EveryBinLiesClearOfEveryEdge) {
  const float delta = kMelSpan / 81.0f;
  for (int j = 0; j < kMelBankBins; ++j) {
    const float m = MelOfBin(j);
    // 80 triangles need 82 edges, 0 to 81, because bank k uses edges k, k + 1 and k + 2.
    for (int e = 0; e < kBins + 2; ++e) {
      EXPECT_GE(std::fabs(m - std::fma(static_cast<float>(e), delta, kMelLowEdge)), 0.005f) << j << " " << e;
    }
  }
}

TEST(MelBanks, OtherBankCountsKeepTheFrequencyEdges) {
  for (int16_t bins : {1, 23, 40, 128}) {
    FbankPtr c = MakeComputer(bins);
    ASSERT_NE(c, nullptr) << bins;
    int64_t lowest = kMelBankBins;
    int64_t highest = -1;
    for (int k = 0; k < bins; ++k) {
      const MelBank& bank = c->banks[k];
      if (bank.weights[0] == 0.0f) continue;  // a bank narrower than one bin
      lowest = std::min(lowest, bank.first_bin);
      highest = std::max(highest, bank.first_bin + bank.length - 1);
    }
    EXPECT_EQ(lowest, 1) << bins;
    EXPECT_EQ(highest, 243) << bins;
  }
  // 128 banks leave some bank without a bin: it keeps one zero weight at bin 0.
  FbankPtr c = MakeComputer(128);
  // With 128 banks a triangle is about 42.7 mel wide, but bins 1 and 2 lie about 47 mel apart, so
  // bank 1 falls between them.
  bool found_empty = false;
  for (int k = 0; k < 128; ++k) {
    if (c->banks[k].weights[0] == 0.0f) {
      found_empty = true;
      EXPECT_EQ(c->banks[k].first_bin, 0);
      EXPECT_EQ(c->banks[k].length, 1);
    }
  }
  EXPECT_TRUE(found_empty);
}

// Removing the mean turns a constant window into zeros, so every bank energy is 0 and is raised to
// the floor, ln(2^-23) = -15.942385.
TEST(FbankComputeFrame, ConstantWindowGivesTheFloorInEveryBin) {
  FbankPtr c = MakeComputer();
  for (int16_t level : {0, 1000, -32768, 32767}) {
    const std::vector<float> row = Row(c.get(), Scaled(std::vector<int16_t>(kWindow, level)));
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(row[k], -15.942385f) << "level " << level << " bin " << k;
  }
}

// Doubling the samples multiplies the power by 4, which the logarithm turns into an added 1.386 in
// each bin.
TEST(FbankComputeFrame, DoublingTheAmplitudeAddsLnFour) {
  FbankPtr c = MakeComputer();
  const std::vector<float> x = Scaled(SpeechLikeSignal(kWindow, 7));
  std::vector<float> x2(x);
  for (float& v : x2) v *= 2.0f;
  const std::vector<float> r1 = Row(c.get(), x);
  const std::vector<float> r2 = Row(c.get(), x2);
  int unfloored = 0;
  for (int k = 0; k < kBins; ++k) {
    if (r1[k] == kLogFloorValue) continue;
    ++unfloored;
    EXPECT_NEAR(static_cast<double>(r2[k]) - r1[k], std::log(4.0), 1e-6) << "bin " << k;
  }
  // Without this count the loop could pass by skipping floored bins; it requires that all 80 were
  // really compared.
  EXPECT_EQ(unfloored, kBins);
}

// The whole row in double precision straight from the formulas, with a plain DFT.
std::vector<double> ReferenceRow(const std::vector<int16_t>& samples) {
  const int n = kWindow;
  std::vector<double> x(n);
  double mean = 0.0;
  for (int i = 0; i < n; ++i) mean += (x[i] = samples[i] / 32768.0);
  mean /= n;
  for (double& v : x) v -= mean;
  // Runs from the end so that x[i - 1] still holds its old value when it is used.
  for (int i = n - 1; i > 0; --i) x[i] -= 0.97 * x[i - 1];
  // The first sample has no predecessor and uses itself, keeping 0.03 of its value. This comes
  // after the loop because x[1] needs the unchanged x[0].
  x[0] -= 0.97 * x[0];
  for (int i = 0; i < n; ++i) x[i] *= std::pow(0.5 - 0.5 * std::cos(2.0 * kPi * i / 399.0), 0.85);
  std::vector<double> power(257);
  for (int k = 0; k <= 256; ++k) {
    std::complex<double> acc = 0.0;
    // The sum covers 400 samples but the divisor is 512, which equals padding the window with 112
    // zeros.
    for (int i = 0; i < n; ++i) acc += x[i] * std::polar(1.0, -2.0 * kPi * k * i / 512.0);
    power[k] = std::norm(acc);
  }
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double low = mel(20.0);
  // 80 banks need 81 equal steps in mel between the lowest and the highest edge.
  const double delta = (mel(7600.0) - low) / (kBins + 1);
  std::vector<double> row(kBins);
  for (int b = 0; b < kBins; ++b) {
    const double left = low + b * delta, centre = left + delta, right = centre + delta;
    double e = 0.0;
    // Bin 256 can be left out: at 8000 Hz it lies above the last edge.
    for (int j = 0; j < 256; ++j) {
      const double m = mel(j * 31.25);
      if (left < m && m <= centre) e += (m - left) / (centre - left) * power[j];
      else if (centre < m && m < right) e += (right - m) / (right - centre) * power[j];
    }
    // The floor is applied before the logarithm, so an empty bank gives a finite value.
    row[b] = std::log(std::max(e, std::ldexp(1.0, -23)));
  }
  return row;
}

TEST(FbankComputeFrame, AgreesWithDoublePrecisionReference) {
  FbankPtr c = MakeComputer();
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::vector<int16_t> all = SpeechLikeSignal(kWindow * 8, seed);
    // The last offset uses the signal to its end: 2800 + 400 = 3200 samples.
    for (int offset : {0, 1100, 2800}) {
      const std::vector<int16_t> samples(all.begin() + offset, all.begin() + offset + kWindow);
      const std::vector<float> row = Row(c.get(), Scaled(samples));
      const std::vector<double> ref = ReferenceRow(samples);
      for (int k = 0; k < kBins; ++k) {
        EXPECT_NEAR(row[k], ref[k], 1e-4) << "seed " << seed << " offset " << offset << " bin " << k;
      }
    }
  }
}

TEST(FbankComputeFrame, RefusesBadArguments) {
  FbankPtr c = MakeComputer();
  // Holds more than 400 samples, so the count of 401 below is refused for its value and not
  // because the buffer is too short.
  std::vector<float> window(512, 0.25f);
  std::vector<float> row(kBins, 7.0f);
  int64_t produced = 5;
  struct Case { FbankComputer* computer; float* samples; int32_t count; float* row; int64_t* produced; };
  const Case cases[] = {{nullptr, window.data(), 400, row.data(), &produced},
                        {c.get(), nullptr, 400, row.data(), &produced},
                        {c.get(), window.data(), 400, nullptr, &produced},
                        {c.get(), window.data(), 400, row.data(), nullptr},
                        {c.get(), window.data(), 0, row.data(), &produced},
                        {c.get(), window.data(), 401, row.data(), &produced}};
  for (const Case& k : cases) {
    EXPECT_EQ(FbankComputeFrame(k.computer, k.samples, k.count, k.row, k.produced), -1);
  }
  // A refused call must leave the outputs and the samples as they were.
  EXPECT_EQ(produced, 5);
  EXPECT_EQ(row, std::vector<float>(kBins, 7.0f));
  EXPECT_EQ(window, std::vector<float>(512, 0.25f));
}

TEST(FbankSteps, PreemphasisUsesOldNeighboursAndScalesTheFirstSample) {
  float x[] = {1.0f, 2.0f, 4.0f, -3.0f};
  // Each sample subtracts its neighbour's original value: the third gives 4 - 0.97 * 2 = 2.06.
  // Using the already changed second sample would give another result.
  FbankPreemphasis(x, 4, 0.97f);
  EXPECT_EQ(x[0], 1.0f - 0.97f * 1.0f);
  EXPECT_EQ(x[1], 2.0f - 0.97f * 1.0f);
  EXPECT_EQ(x[2], 4.0f - 0.97f * 2.0f);
  EXPECT_EQ(x[3], -3.0f - 0.97f * 4.0f);
}

TEST(FbankSteps, MeanRemovalLeavesZeroMean) {
  float x[] = {1.0f, 2.0f, 3.0f, 6.0f};
  FbankRemoveMean(x, 4);
  EXPECT_EQ(x[0], -2.0f);
  EXPECT_EQ(x[3], 3.0f);
}

TEST(FbankSteps, PowerSpectrumOfPackedLayoutInPlace) {
  // Packed layout: slot 0 is the real value at 0 Hz, slot 1 the real value of the highest bin,
  // then real and imaginary pairs. The pair (1, 2) gives 1 + 4 = 5, and the -2 in slot 1 becomes
  // the last power, 4.
  const float packed[] = {3.0f, -2.0f, 1.0f, 2.0f, 0.5f, -1.5f, 4.0f, 0.0f};
  const float expected[] = {9.0f, 5.0f, 2.5f, 16.0f, 4.0f};
  float out[5];
  FbankPowerSpectrum(packed, out, 8);
  float in_place[8];
  memcpy(in_place, packed, sizeof(packed));
  // In place, out[1] overwrites the highest bin's value, so the step has to save that value before
  // it writes the pairs.
  FbankPowerSpectrum(in_place, in_place, 8);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(out[k], expected[k]) << k;
    EXPECT_EQ(in_place[k], expected[k]) << k;
  }
}

TEST(FbankSteps, DcAndHighBinsNeverReachTheRow) {
  FbankPtr c = MakeComputer();
  std::vector<float> power(kFbankPowerBins, 0.0f);
  // Huge values go only into bins no bank covers, so any leak would show in the row.
  power[0] = 1e6f;
  for (int j = 244; j < kFbankPowerBins; ++j) power[j] = 1e6f;
  std::vector<float> row(kBins, -1.0f);
  FbankBankEnergies(c->banks, kBins, power.data(), row.data());
  for (int k = 0; k < kBins; ++k) EXPECT_EQ(row[k], 0.0f) << k;
  FbankLogFloor(row.data(), kBins);
  for (int k = 0; k < kBins; ++k) EXPECT_EQ(row[k], kLogFloorValue) << k;
}

TEST(FbankSteps, LogFloorBoundary) {
  // Zero and a negative value would give minus infinity and NaN without the floor; the third entry
  // is the largest float below the limit.
  float v[] = {0.0f, -1.0f, std::nextafter(kLogFloorEnergy, 0.0f), kLogFloorEnergy, 1.0f, 4.0f};
  FbankLogFloor(v, 6);
  EXPECT_EQ(v[0], kLogFloorValue);
  EXPECT_EQ(v[1], kLogFloorValue);
  EXPECT_EQ(v[2], kLogFloorValue);
  EXPECT_EQ(v[3], kLogFloorValue);  // ln(2^-23) in single precision is the floor value itself
  EXPECT_EQ(v[4], 0.0f);
  EXPECT_EQ(v[5], logf(4.0f));
}

TEST(RfftCompute, PacksKnownSpectra) {
  FbankPtr c = MakeComputer();
  struct Case { const char* name; float (*sample)(int); int index; float value; };
  // Bin k has its real part in slot 2k and its imaginary part in slot 2k + 1, so cosine 5 appears
  // at 10 and sine 9 at 19. A unit wave gives 512 / 2 = 256, and the sine is negative because the
  // forward transform uses exp(-i...). The constant and alternating signals sum to the full 512.
  const Case cases[] = {
      {"constant", [](int) { return 1.0f; }, 0, 512.0f},
      {"alternating", [](int i) { return i % 2 ? -1.0f : 1.0f; }, 1, 512.0f},
      {"cosine bin 5", [](int i) { return static_cast<float>(std::cos(2.0 * kPi * 5 * i / 512.0)); }, 10, 256.0f},
      {"sine bin 9", [](int i) { return static_cast<float>(std::sin(2.0 * kPi * 9 * i / 512.0)); }, 19, -256.0f},
  };
  for (const Case& k : cases) {
    std::vector<float> buffer(512);
    for (int i = 0; i < 512; ++i) buffer[i] = k.sample(i);
    ASSERT_EQ(rfft_compute(c.get(), buffer.data()), 0);
    for (int i = 0; i < 512; ++i) {
      EXPECT_NEAR(buffer[i], i == k.index ? k.value : 0.0f, 1e-3) << k.name << " at " << i;
    }
  }
}

TEST(RfftCompute, WithoutFftReportsAndLeavesBufferUntransformed) {
  FbankPtr c = MakeComputer();
  // Shallow copies: they share banks and buffers with c, which stays the owner, so they are never
  // destroyed themselves.
  FbankComputer no_config = *c;
  no_config.fft_config = nullptr;
  FbankComputer no_out = *c;
  no_out.fft_out = nullptr;
  for (FbankComputer* computer : {static_cast<FbankComputer*>(nullptr), &no_config, &no_out}) {
    std::vector<float> buffer(512, 0.5f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rfft_compute(computer, buffer.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rfft_compute 273 FFT缓冲未初始化\n");
    EXPECT_EQ(buffer, std::vector<float>(512, 0.5f));
  }
  // The power, bank and log steps still run on the untransformed buffer.
  std::vector<float> buffer(512, 0.5f);
  std::vector<float> row(kBins);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FbankPowerMelLog(&no_config, buffer.data(), kBins, row.data()), 0);
  testing::internal::GetCapturedStderr();
  // The powers overwrite the buffer: slot 0 becomes 0.5 squared, 0.25. Bank 0 covers bins 1 and 2,
  // each holding 0.5, so its energy is 0.5 * (0.5137 + 0.0998), about 0.307.
  EXPECT_EQ(buffer[0], 0.25f);
  EXPECT_EQ(buffer[1], 0.5f);  // re^2 + im^2 of a bin holding (0.5, 0.5)
  const MelBank& bank0 = no_config.banks[0];
  EXPECT_EQ(row[0], logf(0.0f + bank0.weights[0] * 0.5f + bank0.weights[1] * 0.5f));
}

}  // namespace
