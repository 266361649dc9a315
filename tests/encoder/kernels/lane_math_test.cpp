// expf, logf and roundf in lanes against the C library, bit for bit, over every float (a stride
// of inputs in the sanitizer and emulated trees, where all 2^32 would take too long; the
// environment variable ZELKOR_LANE_MATH_STRIDE sets another, 1 for all).
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encoder/kernels/lane_math.h"

#ifndef ZELKOR_LANE_MATH_STRIDE
#define ZELKOR_LANE_MATH_STRIDE 1
#endif

namespace zelkor {
namespace {

uint32_t Bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float FromBits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

uint64_t Stride() {
  const char* text = std::getenv("ZELKOR_LANE_MATH_STRIDE");
  const long long stride = text != nullptr ? std::atoll(text) : ZELKOR_LANE_MATH_STRIDE;
  return stride > 0 ? static_cast<uint64_t>(stride) : 1;
}

struct Mismatches {
  std::atomic<uint64_t> count{0};
  std::atomic<uint32_t> first{0};
};

// Inputs start, start + stride, ... below 2^32, N to a call of `lanes`, each lane compared with
// `scalar`; the inputs are split over every hardware thread.
template <int N, typename Lanes, typename Scalar>
uint64_t CountMismatches(Lanes lanes, Scalar scalar, uint32_t* first_bad) {
  const uint64_t stride = Stride();
  const uint64_t total = ((uint64_t{1} << 32) + stride - 1) / stride;  // inputs k * stride
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t per_thread = (total + threads - 1) / threads;
  Mismatches found;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const uint64_t begin = t * per_thread;
      const uint64_t end = std::min(total, begin + per_thread);
      uint64_t bad = 0;
      uint32_t first = 0;
      for (uint64_t k = begin; k < end; k += N) {
        FloatLanes<N> x;
        for (int j = 0; j < N; ++j) x[j] = FromBits(static_cast<uint32_t>(std::min(k + j, end - 1) * stride));
        const FloatLanes<N> y = lanes(x);
        for (int j = 0; j < N; ++j) {
          if (Bits(y[j]) != Bits(scalar(x[j]))) {
            if (bad++ == 0) first = Bits(x[j]);
          }
        }
      }
      if (bad != 0) {
        found.count += bad;
        found.first = first;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  *first_bad = found.first;
  return found.count;
}

template <int N>
void ExpectEveryInputAgrees() {
  if (!LaneMathMatchesLibrary()) GTEST_SKIP() << "the C library evaluates otherwise here, so every lane calls it";
  struct Case {
    const char* name;
    uint64_t (*count)(uint32_t*);
  };
  const Case cases[] = {
      {"expf", [](uint32_t* first) {
         return CountMismatches<N>([](FloatLanes<N> x) { return ExpLanes(x); }, [](float x) { return expf(x); }, first);
       }},
      {"logf", [](uint32_t* first) {
         return CountMismatches<N>([](FloatLanes<N> x) { return LogLanes(x); }, [](float x) { return logf(x); }, first);
       }},
      {"roundf", [](uint32_t* first) {
         return CountMismatches<N>([](FloatLanes<N> x) { return RoundLanes(x); }, [](float x) { return roundf(x); },
                                   first);
       }},
  };
  for (const Case& c : cases) {
    uint32_t first = 0;
    const uint64_t bad = c.count(&first);
    EXPECT_EQ(bad, 0u) << c.name << " in " << N << " lanes differs from the library, first at input bits 0x"
                       << std::hex << first << " (stride " << std::dec << Stride() << ")";
  }
}

TEST(LaneMath, FourLanesGiveTheLibrarysBitsForEveryFloat) { ExpectEveryInputAgrees<4>(); }

#if defined(__AVX__)
TEST(LaneMath, EightLanesGiveTheLibrarysBitsForEveryFloat) { ExpectEveryInputAgrees<8>(); }
#endif

// The lanes that leave the table's range, mixed with lanes in it: each keeps its own result.
TEST(LaneMath, SpecialLanesBesideOrdinaryOnes) {
  const float inputs[] = {0.5f, -INFINITY, 88.5f, NAN, -0.0f, 1e-40f, -2.0f, 1.0f};
  FloatLanes<4> lo, hi;
  for (int j = 0; j < 4; ++j) {
    lo[j] = inputs[j];
    hi[j] = inputs[j + 4];
  }
  const FloatLanes<4> results[][2] = {{ExpLanes(lo), ExpLanes(hi)}, {LogLanes(lo), LogLanes(hi)}};
  for (int j = 0; j < 8; ++j) {
    const FloatLanes<4>* pair = results[0];
    EXPECT_EQ(Bits(pair[j / 4][j % 4]), Bits(expf(inputs[j]))) << "expf(" << inputs[j] << ")";
    pair = results[1];
    EXPECT_EQ(Bits(pair[j / 4][j % 4]), Bits(logf(inputs[j]))) << "logf(" << inputs[j] << ")";
  }
}

}  // namespace
}  // namespace zelkor
