// The nonlinear attention's own kernels: the value table (cached rows copied, then x * tanh(s) of
// each new frame, tanh taken from two branches of which one is selected) and the gate (y times the
// mixture), against plain references written here, bit for bit, with one thread and many.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_call.h"
#include "launch_control.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

// Ends in an underscore of its own, so member 1 is this text followed by "_1", with two
// underscores in a row.
constexpr char kValuesName[] =
    "tvmgen_default_fused_strided_slice_strided_slice_tanh_expand_dims_reshape_multiply_reshape_tran_ceec7afc89fe9681_";
constexpr char kGateName[] = "tvmgen_default_fused_reshape_transpose_reshape_strided_slice_multiply";

constexpr int kWidth = 60;               // values per row
// A projection row holds 180 floats: s in columns 0 to 59, x in 60 to 119 and y in 120 to 179. The
// value table uses the first two groups and the gate the third.
constexpr int kProjection = 3 * kWidth;  // s, x, y per frame

// The sizes of one stack: `frames` is T, the new rows of a chunk, and `cache` is L, the rows kept
// from before. The value table has keys() = L + T rows: 144, 72 and 36 for the three stacks.
struct Stack {
  int member;  // 0, 1, 2
  int frames, cache;
  std::string values() const {
    return member == 0 ? kValuesName : std::string(kValuesName) + "_" + std::to_string(member);
  }
  std::string gate() const { return quantized_test::MemberName(kGateName, member); }
  int keys() const { return cache + frames; }
};
const Stack kStacks[] = {{0, 16, 128}, {1, 8, 64}, {2, 4, 32}};

using quantized_test::Bits;

// tanh(s) in the encoder's order: both quotients from their own exponential, each operation
// rounded once, the positive one taken when s >= 0 (NaN takes the other).
float TwoBranchTanh(float s) {
  // This branch is for negative s. For large positive s the exponential overflows: at s = 50,
  // expf(100) is infinite and the quotient is infinity over infinity, a NaN, which the selection
  // below must drop.
  const float e_plus = expf(s + s);
  const float up = e_plus + (-1.0f);
  const float down = e_plus + 1.0f;
  const float negative = up / down;
  const float twice = s * (-2.0f);
  // The mirror case: at s = -50 this exponential is the infinite one, and `positive` becomes the
  // NaN to be dropped.
  const float e_minus = expf(twice);
  const float num = 1.0f - e_minus;
  const float den = e_minus + 1.0f;
  const float positive = num / den;
  // Both zeros pass this test, and 1 - expf(0) gives +0.0, so -0.0 loses its sign. Selecting,
  // rather than blending the two quotients by arithmetic, keeps the unused branch's NaN out of the
  // result.
  if (s >= 0.0f) return positive;
  return negative;
}

// The value table as the encoder defines it: [L + T][60].
std::vector<float> ReferenceValues(const Stack& st, const std::vector<float>& projection,
                                   const std::vector<float>& cache) {
  // Rows run oldest first: the L cached rows, then the T new ones, so new frame t lands in row L +
  // t.
  std::vector<float> table(static_cast<size_t>(st.keys()) * kWidth);
  for (int n = 0; n < st.cache; ++n) {
    for (int c = 0; c < kWidth; ++c) table[n * kWidth + c] = cache[n * kWidth + c];
  }
  for (int t = 0; t < st.frames; ++t) {
    for (int c = 0; c < kWidth; ++c) {
      const float s = projection[t * kProjection + c];
      const float x = projection[t * kProjection + kWidth + c];
      // For stack 1 with t = 3 and c = 5: s is element 3 * 180 + 5 = 545, x is element 605, and
      // the product goes to (64 + 3) * 60 + 5 = 4025.
      table[(st.cache + t) * kWidth + c] = x * TwoBranchTanh(s);
    }
  }
  return table;
}

// Comparing bit patterns lets a NaN equal itself and tells +0.0 from -0.0; comparing floats would
// do neither.
std::vector<uint32_t> AllBits(const std::vector<float>& v) {
  std::vector<uint32_t> bits(v.size());
  for (size_t i = 0; i < v.size(); ++i) bits[i] = Bits(v[i]);
  return bits;
}

// Projection rows with s over a wide range (both branches, saturation, overflow of the discarded
// exponential), x and y of either sign.
std::vector<float> RandomProjection(const Stack& st, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> narrow(-4.0f, 4.0f), wide(-120.0f, 120.0f), tiny(-1e-3f, 1e-3f);
  std::vector<float> p(static_cast<size_t>(st.frames) * kProjection);
  for (size_t i = 0; i < p.size(); ++i) {
    const int column = static_cast<int>(i % kProjection);
    if (column < kWidth) {
      // About a quarter of the s values are wide, a quarter tiny and half narrow. The wide ones
      // reach past |s| = 44.4, where expf(2|s|) overflows in the branch not taken; the tiny ones
      // lose digits in the subtraction from 1.
      const unsigned pick = rng() % 4;
      p[i] = pick == 0 ? wide(rng) : pick == 1 ? tiny(rng) : narrow(rng);
    } else {
      p[i] = narrow(rng);
    }
  }
  return p;
}

std::vector<float> RandomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// Runs a two-input kernel on these inputs; the output is prefilled so that unwritten places show.
std::vector<float> RunKernel(const std::string& name, const std::vector<float>& p0, const std::vector<float>& p1) {
  KernelCall call(name);
  const std::vector<float>* inputs[] = {&p0, &p1};
  for (int i = 0; i < 2; ++i) {
    // The memcpy below trusts the vector's size, so a wrong count has to stop here, before it
    // writes past the argument's storage.
    if (call.Count(i) != static_cast<int64_t>(inputs[i]->size())) {
      ADD_FAILURE() << name << ": input " << i << " has " << inputs[i]->size() << " values";
      return {};
    }
    memcpy(call.Data<float>(i), inputs[i]->data(), inputs[i]->size() * sizeof(float));
  }
  call.FillBytes(2, 0xEE);
  EXPECT_EQ(call.Run(), 0) << name;
  return call.Values<float>(2);
}

std::vector<float> RunValues(const Stack& st, const std::vector<float>& projection, const std::vector<float>& cache) {
  return RunKernel(st.values(), projection, cache);
}

// The argument order differs from RunValues: the gate takes the projection second, after the
// mixture.
std::vector<float> RunGate(const Stack& st, const std::vector<float>& mixture, const std::vector<float>& projection) {
  return RunKernel(st.gate(), mixture, projection);
}

// For t = 2 and c = 7, y is projection element 2 * 180 + 120 + 7 = 487; the mixture and output
// element is 127.
std::vector<float> ReferenceGate(const Stack& st, const std::vector<float>& mixture,
                                 const std::vector<float>& projection) {
  std::vector<float> out(static_cast<size_t>(st.frames) * kWidth);
  for (int t = 0; t < st.frames; ++t) {
    for (int c = 0; c < kWidth; ++c)
      out[t * kWidth + c] = projection[t * kProjection + 2 * kWidth + c] * mixture[t * kWidth + c];
  }
  return out;
}

// The worked values of tanh: what th(s) is, and so what x * th(s) is with x = -3 (a negative x
// tells +0.0 from -0.0 in the product).
TEST(NonlinearValues, TanhOfWorkedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float s;
    float th;  // exact; NaN: the value is NaN; kApproximate: only near tanh(s)
  };
  // Lies outside tanh's range of -1 to 1, so it cannot be mistaken for an exact expected value.
  constexpr float kApproximate = 2.0f;
  // Small s gives exactly zero: for 1e-8, expf(-2e-8) rounds to 1, and 1 - 1 is +0.0. At 9,
  // expf(-18) is about 1.5e-8, too small to move 1 in either the numerator or the denominator, so
  // the quotient is exactly 1.
  const Case cases[] = {
      {+0.0f, +0.0f}, {-0.0f, +0.0f}, {1e-8f, +0.0f}, {-1e-8f, +0.0f}, {1.0f, kApproximate},
      {9.0f, 1.0f},   {-9.0f, -1.0f}, {50.0f, 1.0f},  {-50.0f, -1.0f}, {nan, nan},
  };
  constexpr float x = -3.0f;
  for (const Stack& st : kStacks) {
    std::vector<float> projection(static_cast<size_t>(st.frames) * kProjection, 0.0f);
    for (int t = 0; t < st.frames; ++t) {
      for (int c = 0; c < kWidth; ++c) {
        // The ten cases divide the row width of 60, so each row carries every case six times, and
        // case k sits in the columns with c % 10 = k. The checking loop below must use the same
        // index.
        projection[t * kProjection + c] = cases[(t * kWidth + c) % std::size(cases)].s;
        projection[t * kProjection + kWidth + c] = x;
      }
    }
    const std::vector<float> table = RunValues(st, projection, std::vector<float>(st.cache * kWidth, 0.0f));
    for (int t = 0; t < st.frames; ++t) {
      for (int c = 0; c < kWidth; ++c) {
        const Case& k = cases[(t * kWidth + c) % std::size(cases)];
        const float value = table[(st.cache + t) * kWidth + c];
        SCOPED_TRACE(testing::Message() << st.values() << " s = " << k.s);
        ASSERT_EQ(Bits(value), Bits(x * TwoBranchTanh(k.s)));
        // NaN has to be tested first, since it compares unequal to everything, itself included.
        if (isnan(k.th)) {
          ASSERT_TRUE(isnan(value));
        } else if (k.th == kApproximate) {
          ASSERT_NEAR(value, x * tanh(static_cast<double>(k.s)), 1e-6);
        } else {
          ASSERT_EQ(Bits(value), Bits(x * k.th));
        }
      }
    }
  }
  // Tiny arguments give +0.0 itself, not s.
  for (float s : {1e-8f, -1e-8f, 1e-30f, -1e-30f, 1e-45f, 5e-9f}) EXPECT_EQ(Bits(TwoBranchTanh(s)), Bits(+0.0f)) << s;
  // At 1e30 the unused exponential is infinite for s and for -s alike, so this also shows that its
  // NaN is never selected.
  for (float s : {9.0f, 9.5f, 20.0f, 88.0f, 89.0f, 1e30f}) {
    EXPECT_EQ(TwoBranchTanh(s), 1.0f) << s;
    EXPECT_EQ(TwoBranchTanh(-s), -1.0f) << s;
  }
}

TEST(NonlinearValues, RandomRowsMatchTheReference) {
  for (const Stack& st : kStacks) {
    SCOPED_TRACE(st.values());
    // Seeds depend on the member, so each stack gets its own data while every run repeats the same
    // numbers.
    const std::vector<float> projection = RandomProjection(st, 21 + st.member);
    const std::vector<float> cache = RandomFloats(static_cast<size_t>(st.cache) * kWidth, 31 + st.member);
    const std::vector<float> table = RunValues(st, projection, cache);
    EXPECT_EQ(AllBits(table), AllBits(ReferenceValues(st, projection, cache)));
    // And the two-branch form is tanh itself, to rounding.
    for (int t = 0; t < st.frames; ++t) {
      for (int c = 0; c < kWidth; ++c) {
        const double s = projection[t * kProjection + c], x = projection[t * kProjection + kWidth + c];
        // The tolerance scales with x, not with the product: near s = 0 the subtraction leaves an
        // absolute error in tanh of about one float rounding of 1, which is large relative to a
        // tiny result. The 1e-30 keeps the bound above zero when x is 0.
        ASSERT_NEAR(table[(st.cache + t) * kWidth + c], x * tanh(s), 3e-7 * fabs(x) + 1e-30) << "s = " << s;
      }
    }
  }
}

TEST(NonlinearValues, CacheRowsAreCopiedBitForBit) {
  const uint32_t patterns[] = {0x7FC00001u, 0xFFC12345u, 0x80000000u, 0x7F800000u,
                               0xFF800000u, 0x00000001u, 0x3F800000u};
  for (const Stack& st : kStacks) {
    SCOPED_TRACE(st.values());
    std::vector<float> cache(static_cast<size_t>(st.cache) * kWidth);
    // Seven patterns do not divide 60 columns, so neighbouring rows start at different patterns
    // (60 % 7 = 4) and a row copied to the wrong neighbour shows. memcpy places the bits without
    // any float conversion.
    for (size_t i = 0; i < cache.size(); ++i) memcpy(&cache[i], &patterns[i % std::size(patterns)], sizeof(float));
    const std::vector<float> table = RunValues(st, RandomProjection(st, 5), cache);
    const std::vector<uint32_t> bits = AllBits(table);
    EXPECT_EQ(std::vector<uint32_t>(bits.begin(), bits.begin() + cache.size()), AllBits(cache));
  }
}

// Row L + t reads only columns 0 to 119 of frame t; y (columns 120 to 179) reaches only the gate.
TEST(NonlinearValues, EachNewRowReadsOnlyItsFramesValueColumns) {
  for (const Stack& st : kStacks) {
    SCOPED_TRACE(st.values());
    const std::vector<float> projection = RandomProjection(st, 41);
    const std::vector<float> cache = RandomFloats(static_cast<size_t>(st.cache) * kWidth, 43);
    const std::vector<uint32_t> before = AllBits(RunValues(st, projection, cache));
    std::vector<float> other_y = projection;
    for (int t = 0; t < st.frames; ++t) {
      for (int c = 2 * kWidth; c < kProjection; ++c) other_y[t * kProjection + c] += 1.5f;
    }
    EXPECT_EQ(AllBits(RunValues(st, other_y, cache)), before);
    // A middle frame, so that rows before and after it can show a leak: for stack 0 it is frame 8,
    // table row 128 + 8 = 136.
    const int frame = st.frames / 2;
    std::vector<float> one_frame = projection;
    for (int c = 0; c < 2 * kWidth; ++c) one_frame[frame * kProjection + c] += 0.25f;
    const std::vector<uint32_t> after = AllBits(RunValues(st, one_frame, cache));
    for (int n = 0; n < st.keys(); ++n) {
      int changed = 0;
      for (int c = 0; c < kWidth; ++c) changed += after[n * kWidth + c] != before[n * kWidth + c];
      if (n == st.cache + frame) {
        // Asks for more than half of the row rather than all 60 values, since moving s and x can
        // still round to the same product.
        EXPECT_GT(changed, kWidth / 2) << "row " << n;
      } else {
        EXPECT_EQ(changed, 0) << "row " << n;
      }
    }
  }
}

TEST(NonlinearGate, IsYTimesTheMixture) {
  for (const Stack& st : kStacks) {
    SCOPED_TRACE(st.gate());
    std::vector<float> projection = RandomProjection(st, 51);
    const std::vector<float> mixture = RandomFloats(static_cast<size_t>(st.frames) * kWidth, 53);
    const std::vector<float> out = RunGate(st, mixture, projection);
    EXPECT_EQ(AllBits(out), AllBits(ReferenceGate(st, mixture, projection)));
    for (int t = 0; t < st.frames; ++t) {
      // Flips the sign of s and x and leaves y alone, so any use of the first 120 columns would
      // change the output.
      for (int c = 0; c < 2 * kWidth; ++c) projection[t * kProjection + c] = -projection[t * kProjection + c];
    }
    EXPECT_EQ(AllBits(RunGate(st, mixture, projection)), AllBits(out)) << "s and x do not reach the gate";
  }
}

using NonlinearRuntime = RuntimeDefaultsAfter<>;

TEST_F(NonlinearRuntime, ResultsDoNotDependOnThreadsOrTasks) {
  for (const Stack& st : kStacks) {
    SCOPED_TRACE(st.values());
    const std::vector<float> projection = RandomProjection(st, 61);
    const std::vector<float> cache = RandomFloats(static_cast<size_t>(st.cache) * kWidth, 63);
    const std::vector<float> mixture = RandomFloats(static_cast<size_t>(st.frames) * kWidth, 65);
    // The expected bits come from the plain references, not from a first run of the kernel, so an
    // error common to all thread counts is caught too.
    const std::vector<uint32_t> values = AllBits(ReferenceValues(st, projection, cache));
    const std::vector<uint32_t> gated = AllBits(ReferenceGate(st, mixture, projection));
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      RuntimeTestSetThreadCount(threads);
      EXPECT_EQ(AllBits(RunValues(st, projection, cache)), values);
      EXPECT_EQ(AllBits(RunGate(st, mixture, projection)), gated);
    }
    // More tasks than rows or frames: the surplus idles, every element is still written once.
    RuntimeTestSetThreadCount(3);
    // Far more tasks than the largest table's 144 rows. The forced count stays in force until it
    // is set back to 0, which must happen before the next stack runs its thread loop.
    RuntimeTestForceTaskCount(5000);
    EXPECT_EQ(AllBits(RunValues(st, projection, cache)), values);
    EXPECT_EQ(AllBits(RunGate(st, mixture, projection)), gated);
    RuntimeTestForceTaskCount(0);
  }
}

TEST_F(NonlinearRuntime, FailedTaskIsReturnedAndNoScratchIsTaken) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Stack& st : kStacks) {
      for (const std::string& name : {st.values(), st.gate()}) {
        SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
        KernelCall call(name);
        // Setting a mode restarts the launch count, so the 1 expected below covers this run alone.
        // Task 0 exists whatever task count the runtime picks.
        launch_control::FailTask(0);
        EXPECT_EQ(call.Run(), -1);
        EXPECT_EQ(launch_control::LaunchCount(), 1) << "one launch";
        launch_control::PassThrough();
        // Arms a failure for the first workspace request; a status of 0 then means that none was
        // made. The failure is still pending afterwards, so it is disarmed before another kernel
        // runs.
        RuntimeTestFailWorkspaceRequest(1);
        EXPECT_EQ(call.Run(), 0) << "no workspace request";
        RuntimeTestFailWorkspaceRequest(0);
      }
    }
  }
}

}  // namespace
