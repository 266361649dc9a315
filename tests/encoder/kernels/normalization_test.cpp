// The bias RMS normalisation (mean square, then scale with bypass and combination) and the
// frame-rate reductions, through their entries: bit for bit against plain loops written here from
// the formulas, the documented worked values, the task split, and failed launches.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_tensor.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr int kChannels = 80;
constexpr int kStreamRows = 16;
constexpr uint32_t kUnwritten = 0x7F877777;  // a signalling-NaN pattern no kernel produces

using quantized_test::Bits;

std::vector<uint32_t> Bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(Bits(f));
  return out;
}

// A model tensor of `count` floats, by its manifest name.
const float* ModelFloats(const char* name, size_t count) {
  const ModelTensor* t = model_tensor_find(name);
  if (t == nullptr || t->dtype != ModelDType::kFloat32 || t->byte_size != count * sizeof(float)) {
    ADD_FAILURE() << "no float32 model tensor " << name << " of " << count << " values";
    static const std::vector<float> zeros(kChannels, 0.0f);
    return zeros.data();
  }
  return static_cast<const float*>(t->data);
}

// ---- The kernels, as documented: names, constants, shapes. ----

struct MeanSquareKernel {
  const char* name;
  const char* bias;
  int frames;
};

const MeanSquareKernel kMeanSquares[] = {
    {"tvmgen_default_fused_subtract_power_mean", "encoder_front_norm_bias", 16},
    {"tvmgen_default_fused_subtract_power_mean_1", "encoder_stack0_norm_bias", 16},
    {"tvmgen_default_fused_subtract_power_mean_2", "encoder_stack1_norm_bias", 8},
    {"tvmgen_default_fused_subtract_power_mean_3", "encoder_stack2_norm_bias", 4},
};

enum class Form { kFront, kBypass, kCombine };

struct NormalizeKernel {
  const char* name;
  Form form;
  int repeat;  // output rows per source frame
  float S;
  const char* bypass;   // c, or NULL
  const char* combine;  // g, or NULL
  int args() const { return form == Form::kFront ? 3 : form == Form::kBypass ? 4 : 5; }
  int sources() const { return kStreamRows / repeat; }
};

constexpr char kNormFront[] = "tvmgen_default_fused_power_multiply_multiply_transpose_strided_slice";
constexpr char kNormStack0[] = "tvmgen_default_fused_power_multiply_multiply_subtract_multiply_add_strided_slice";
constexpr char kNormStack1[] =
    "tvmgen_default_fused_power_multiply_multiply_subtract_multiply_add_expand_dims_broadcast_to_res_"
    "e4719a3a2064bb08_";
constexpr char kNormStack2[] =
    "tvmgen_default_fused_power_multiply_multiply_subtract_multiply_add_expand_dims_broadcast_to_res_"
    "e7bc65a892d9398c_";

const NormalizeKernel kNormalizes[] = {
    {kNormFront, Form::kFront, 1, 0.22316794f, nullptr, nullptr},
    {kNormStack0, Form::kBypass, 1, 0.34161383f, "encoder_stack0_bypass_weight", nullptr},
    {kNormStack1, Form::kCombine, 2, 0.35018393f, "encoder_stack1_bypass_weight", "encoder_stack1_combine_weight"},
    {kNormStack2, Form::kCombine, 4, 0.6747223f, "encoder_stack2_bypass_weight", "encoder_stack2_combine_weight"},
};

const NormalizeKernel& NormalizeNamed(const char* name) {
  for (const NormalizeKernel& k : kNormalizes) {
    if (std::string(k.name) == name) return k;
  }
  throw std::invalid_argument(name);
}

struct DownsampleKernel {
  const char* name;
  int group;
  int frames;  // output frames
  std::vector<float> weights;
};

const DownsampleKernel kDownsamples[] = {
    {"tvmgen_default_fused_multiply_sum", 2, 8, {0.49896383f, 0.5010361f}},
    {"tvmgen_default_fused_multiply_sum_1", 4, 4, {0.23294127f, 0.2294385f, 0.0008347298f, 0.5367854f}},
    {"tvmgen_default_fused_multiply_sum_2", 2, 8, {0.9974905f, 0.00250951f}},
};

// ---- Plain references, one operation per line in the documented order. ----

std::vector<float> ReferenceMeanSquare(const MeanSquareKernel& k, const float* x) {
  const float* b = ModelFloats(k.bias, kChannels);
  std::vector<float> ms;
  for (int t = 0; t < k.frames; ++t) {
    float s = 0.0f;
    for (int ch = 0; ch < kChannels; ++ch) {
      float d = x[t * kChannels + ch] - b[ch];
      float sq = d * d;
      s = s + sq;
    }
    ms.push_back(s * 0.0125f);
  }
  return ms;
}

float ReferenceFactor(float ms, float S) {
  float m = powf(ms, -0.5f);
  m = m * S;
  return m;
}

// Output row r of a scale kernel read from source frame q; a and e are NULL where the form has none.
std::vector<float> ReferenceNormalizedRow(const NormalizeKernel& k, int q, int r, const float* ms, const float* x,
                                          const float* a, const float* e, bool fuse_first_product) {
  const float m = ReferenceFactor(ms[q], k.S);
  std::vector<float> out;
  for (int ch = 0; ch < kChannels; ++ch) {
    const float xv = x[q * kChannels + ch];
    if (k.form == Form::kFront) {
      out.push_back(xv * m);
      continue;
    }
    const float c = ModelFloats(k.bypass, kChannels)[ch];
    const float av = a[q * kChannels + ch];
    float d;
    if (fuse_first_product) {
      d = fmaf(m, xv, -av);
    } else {
      float y = xv * m;
      d = y - av;
    }
    float u = fmaf(c, d, av);
    if (k.form == Form::kBypass) {
      out.push_back(u);
      continue;
    }
    const float g = ModelFloats(k.combine, kChannels)[ch];
    const float ev = e[r * kChannels + ch];
    float d2 = u - ev;
    out.push_back(fmaf(g, d2, ev));
  }
  return out;
}

// The stack-0 end fuses x * m into its first step; the other forms round it first.
std::vector<float> ReferenceNormalize(const NormalizeKernel& k, const float* ms, const float* x, const float* a,
                                      const float* e, bool fuse_first_product) {
  std::vector<float> out;
  for (int r = 0; r < kStreamRows; ++r) {
    const std::vector<float> row = ReferenceNormalizedRow(k, r / k.repeat, r, ms, x, a, e, fuse_first_product);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<float> ReferenceDownsample(const DownsampleKernel& k, const float* x) {
  std::vector<float> out;
  for (int t = 0; t < k.frames; ++t) {
    for (int ch = 0; ch < kChannels; ++ch) {
      float acc = 0.0f;
      for (int j = 0; j < k.group; ++j) acc = fmaf(x[(t * k.group + j) * kChannels + ch], k.weights[j], acc);
      out.push_back(acc);
    }
  }
  return out;
}

// ---- Calls. ----

std::vector<float> RandomValues(std::mt19937& rng, int64_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(dist(rng));
  return v;
}

// One kernel with its inputs, the expected output and how many output values one unit writes.
struct Case {
  std::string name;
  std::vector<std::vector<float>> inputs;
  std::vector<float> expected;
  int values_per_unit;
};

// Runs the entry on the case's inputs; the output starts as kUnwritten.
int RunCase(const Case& c, std::vector<float>* out) {
  KernelCall call(c.name);
  if (static_cast<int>(c.inputs.size()) != call.num_args - 1) throw std::invalid_argument("inputs of " + c.name);
  for (size_t i = 0; i < c.inputs.size(); ++i) call.Set(static_cast<int>(i), c.inputs[i]);
  return call.RunFloatOutput(kUnwritten, out);
}

std::vector<float> RunOk(const Case& c) {
  std::vector<float> out;
  EXPECT_EQ(RunCase(c, &out), 0) << c.name;
  return out;
}

Case MeanSquareCase(const MeanSquareKernel& k, std::vector<float> x) {
  Case c{k.name, {std::move(x)}, {}, 1};
  c.expected = ReferenceMeanSquare(k, c.inputs[0].data());
  return c;
}

// Mean squares in [lo, hi); frames, bypass sources and streams in [-3, 3).
Case NormalizeCase(const NormalizeKernel& k, std::mt19937& rng, float lo = 0.05f, float hi = 4.0f) {
  const int n = k.sources() * kChannels;
  Case c{k.name, {RandomValues(rng, k.sources(), lo, hi), RandomValues(rng, n, -3.0f, 3.0f)}, {}, kChannels};
  if (k.form != Form::kFront) c.inputs.push_back(RandomValues(rng, n, -3.0f, 3.0f));
  if (k.form == Form::kCombine) c.inputs.push_back(RandomValues(rng, kStreamRows * kChannels, -3.0f, 3.0f));
  const float* a = c.inputs.size() > 2 ? c.inputs[2].data() : nullptr;
  const float* e = c.inputs.size() > 3 ? c.inputs[3].data() : nullptr;
  c.expected = ReferenceNormalize(k, c.inputs[0].data(), c.inputs[1].data(), a, e, k.form == Form::kBypass);
  return c;
}

Case DownsampleCase(const DownsampleKernel& k, std::vector<float> x) {
  Case c{k.name, {std::move(x)}, {}, 1};
  c.expected = ReferenceDownsample(k, c.inputs[0].data());
  return c;
}

// Every kernel of the three kinds on random inputs.
std::vector<Case> RandomCases(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Case> cases;
  for (const MeanSquareKernel& k : kMeanSquares) {
    cases.push_back(MeanSquareCase(k, RandomValues(rng, k.frames * kChannels, -4.0f, 4.0f)));
  }
  for (const NormalizeKernel& k : kNormalizes) cases.push_back(NormalizeCase(k, rng));
  for (const DownsampleKernel& k : kDownsamples) {
    cases.push_back(DownsampleCase(k, RandomValues(rng, kStreamRows * kChannels, -4.0f, 4.0f)));
  }
  return cases;
}

// ---- Tests. ----

TEST(NormalizationKernels, TablesHereCoverEveryRow) {
  std::set<std::string> rows, here;
  for (const auto& r : zelkor::kMeanSquareRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const auto& r : zelkor::kNormalizeRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const auto& r : zelkor::kDownsampleRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const Case& c : RandomCases(1)) here.insert(c.name);
  EXPECT_EQ(rows, here);
  EXPECT_EQ(rows.size(), 11u);
}

TEST(NormalizationKernels, MatchThePlainReferenceBitForBit) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    for (const Case& c : RandomCases(seed)) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      EXPECT_EQ(Bits(RunOk(c)), Bits(c.expected));
    }
  }
}

// Mean squares over many magnitudes, subnormal and huge ones included, and inputs far from b.
TEST(NormalizationKernels, MatchTheReferenceOverWideRanges) {
  std::mt19937 rng(5);
  struct Range {
    float lo, hi;
  };
  for (Range ms : {Range{1e-38f, 1e-36f}, Range{1e-44f, 1e-40f}, Range{1e30f, 3e38f}, Range{0.0f, 0.001f}}) {
    for (const NormalizeKernel& k : kNormalizes) {
      const Case c = NormalizeCase(k, rng, ms.lo, ms.hi);
      SCOPED_TRACE(testing::Message() << c.name << ", mean squares from " << ms.lo);
      EXPECT_EQ(Bits(RunOk(c)), Bits(c.expected));
    }
  }
  for (float scale : {1e-20f, 1e18f}) {
    for (const MeanSquareKernel& k : kMeanSquares) {
      const Case c = MeanSquareCase(k, RandomValues(rng, k.frames * kChannels, -scale, scale));
      SCOPED_TRACE(testing::Message() << c.name << ", scale " << scale);
      EXPECT_EQ(Bits(RunOk(c)), Bits(c.expected));
    }
  }
}

// An x whose rounded difference from b is exactly +-size (size a power of two), taken on the side
// of b where x is no larger than size in magnitude: there x is finer than the rounding of x - b
// needs, so such an x always exists (on the other side it does only for some b).
float AtDistanceFromBias(float b, float size) {
  const float deviation = b > 0.0f ? -size : size;
  const float near = b + deviation;
  for (int ulps = 0; ulps <= 4; ++ulps) {
    for (float toward : {1e30f, -1e30f}) {
      float x = near;
      for (int k = 0; k < ulps; ++k) x = nextafterf(x, toward);
      if (x - b == deviation) return x;
    }
  }
  ADD_FAILURE() << "no x at " << deviation << " from b = " << b;
  return near;
}

struct Deviation {
  int channel;
  float size;
};

// Every frame of the kernel's input equal to b but for the deviations.
std::vector<float> FramesNearBias(const MeanSquareKernel& k, const std::vector<Deviation>& deviations) {
  const float* b = ModelFloats(k.bias, kChannels);
  std::vector<float> frame(b, b + kChannels);
  for (const Deviation& d : deviations) frame[d.channel] = AtDistanceFromBias(b[d.channel], d.size);
  std::vector<float> x;
  for (int t = 0; t < k.frames; ++t) x.insert(x.end(), frame.begin(), frame.end());
  return x;
}

std::vector<Deviation> EveryChannel(float size) {
  std::vector<Deviation> all;
  for (int ch = 0; ch < kChannels; ++ch) all.push_back({ch, size});
  return all;
}

TEST(NormalizationWorkedValues, MeanSquares) {
  struct Row {
    const char* what;
    std::vector<Deviation> deviations;
    uint32_t mean_square;
  };
  const Row rows[] = {
      {"every channel equals b", {}, 0x00000000},                                 // +0.0
      {"squares summing to 9", {{3, 2.0f}, {40, 2.0f}, {79, 1.0f}}, 0x3DE66667},  // 0.112500004
      {"nine channels 1 from b", {{0, 1}, {9, 1}, {18, 1}, {27, 1}, {36, 1}, {45, 1}, {54, 1}, {63, 1}, {72, 1}},
       0x3DE66667},
      {"every channel 1 from b", EveryChannel(1.0f), 0x3F800000},    // 1.0
      {"every channel 0.5 from b", EveryChannel(0.5f), 0x3E800000}, // 0.25
  };
  EXPECT_EQ(0x3DE66667u, Bits(0.112500004f));
  EXPECT_EQ(0x3DE66667u, Bits(nextafterf(0.112499997f, 1.0f))) << "one unit above the value nearest 9/80";
  EXPECT_EQ(0x3DE66666u, Bits(9.0f / 80.0f));
  for (const MeanSquareKernel& k : kMeanSquares) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << k.name << ": " << row.what);
      const std::vector<float> ms = RunOk(MeanSquareCase(k, FramesNearBias(k, row.deviations)));
      EXPECT_EQ(Bits(ms), std::vector<uint32_t>(k.frames, row.mean_square));
    }
  }
}

// A mean square of 1 scales by S exactly: the front kernel turns a frame of ones into S.
TEST(NormalizationWorkedValues, UnitMeanSquareScalesByS) {
  const std::vector<float> ms =
      RunOk(MeanSquareCase(kMeanSquares[0], FramesNearBias(kMeanSquares[0], EveryChannel(1.0f))));
  ASSERT_EQ(Bits(ms), std::vector<uint32_t>(kStreamRows, Bits(1.0f)));
  const NormalizeKernel& front = NormalizeNamed(kNormFront);
  const std::vector<float> ones(kStreamRows * kChannels, 1.0f);
  const std::vector<float> out = RunOk(Case{front.name, {ms, ones}, {}, 0});
  EXPECT_EQ(Bits(out), std::vector<uint32_t>(kStreamRows * kChannels, Bits(0.22316794f)));
}

// No epsilon: a mean square of 0 makes the factor +infinity.
TEST(NormalizationWorkedValues, ZeroMeanSquareGivesNaNAndInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float x;
    uint32_t out;  // 0x7FC00000: any NaN
  };
  const Row rows[] = {{0.0f, 0x7FC00000}, {-0.0f, 0x7FC00000}, {1.5f, Bits(inf)}, {-2.0f, Bits(-inf)},
                      {1e-45f, Bits(inf)}};
  std::vector<float> x(kStreamRows * kChannels, 1.0f);
  for (int i = 0; i < kStreamRows * kChannels; ++i) x[i] = rows[i % 5].x;
  // Frame 0 equals b, so its mean square is 0; the other frames get a mean square of 1.
  std::vector<float> frames = FramesNearBias(kMeanSquares[0], {});
  for (int i = kChannels; i < kStreamRows * kChannels; ++i) frames[i] += 1.0f;
  const std::vector<float> ms = RunOk(MeanSquareCase(kMeanSquares[0], frames));
  ASSERT_EQ(Bits(ms[0]), 0u);
  const std::vector<float> out = RunOk(Case{kNormFront, {ms, x}, {}, 0});
  for (int ch = 0; ch < kChannels; ++ch) {
    SCOPED_TRACE(testing::Message() << "x = " << rows[ch % 5].x);
    if (rows[ch % 5].out == 0x7FC00000) {
      EXPECT_TRUE(isnan(out[ch])) << out[ch];
    } else {
      EXPECT_EQ(Bits(out[ch]), rows[ch % 5].out);
    }
  }
  for (int i = kChannels; i < kStreamRows * kChannels; ++i) ASSERT_TRUE(isfinite(out[i])) << i;
}

// The stack-0 end never rounds x * m on its own; the stack-1 and stack-2 ends do. The random
// inputs are enough for the two forms to differ somewhere, so the bitwise match tells them apart.
TEST(NormalizationWorkedValues, OnlyTheStack0EndFusesTheNormalisedValue) {
  struct Row {
    const char* name;
    bool fused;
  };
  std::mt19937 rng(21);
  for (const Row& row : {Row{kNormStack0, true}, Row{kNormStack1, false}, Row{kNormStack2, false}}) {
    SCOPED_TRACE(row.name);
    const NormalizeKernel& k = NormalizeNamed(row.name);
    const Case c = NormalizeCase(k, rng);
    const float* e = c.inputs.size() > 3 ? c.inputs[3].data() : nullptr;
    const float* ms = c.inputs[0].data();
    const float* x = c.inputs[1].data();
    const float* a = c.inputs[2].data();
    const std::vector<float> fused = ReferenceNormalize(k, ms, x, a, e, true);
    const std::vector<float> rounded = ReferenceNormalize(k, ms, x, a, e, false);
    int differ = 0;
    for (size_t i = 0; i < fused.size(); ++i) differ += Bits(fused[i]) != Bits(rounded[i]);
    EXPECT_GT(differ, 0) << "the inputs do not tell the forms apart";
    EXPECT_EQ(Bits(RunOk(c)), Bits(row.fused ? fused : rounded));
  }
}

// Which source frame each output row of the slower stacks' ends reads.
TEST(NormalizationWorkedValues, StackEndRowsRepeatTheirSourceFrame) {
  struct Row {
    const char* name;
    int first_row, last_row, frame;
  };
  const Row rows[] = {{kNormStack1, 0, 1, 0}, {kNormStack1, 14, 15, 7}, {kNormStack1, 6, 7, 3},
                      {kNormStack2, 0, 3, 0}, {kNormStack2, 12, 15, 3}, {kNormStack2, 4, 7, 1}};
  std::mt19937 rng(31);
  for (const Row& row : rows) {
    const NormalizeKernel& k = NormalizeNamed(row.name);
    const Case c = NormalizeCase(k, rng);
    const std::vector<float> out = RunOk(c);
    for (int r = row.first_row; r <= row.last_row; ++r) {
      SCOPED_TRACE(testing::Message() << row.name << ", row " << r);
      const std::vector<float> expected = ReferenceNormalizedRow(
          k, row.frame, r, c.inputs[0].data(), c.inputs[1].data(), c.inputs[2].data(), c.inputs[3].data(), false);
      const std::vector<float> got(out.begin() + r * kChannels, out.begin() + (r + 1) * kChannels);
      EXPECT_EQ(Bits(got), Bits(expected));
    }
  }
}

TEST(NormalizationWorkedValues, Downsampling) {
  struct Row {
    const char* name;
    float input;
    uint32_t out;
  };
  const Row rows[] = {
      {"tvmgen_default_fused_multiply_sum", 1.0f, 0x3F7FFFFF},    // 1 - 2^-24
      {"tvmgen_default_fused_multiply_sum_1", 1.0f, 0x3F7FFFFE},  // 1 - 2^-23
      {"tvmgen_default_fused_multiply_sum_2", 1.0f, 0x3F800000},  // 1
      {"tvmgen_default_fused_multiply_sum", -0.0f, 0x00000000},   // +0.0
      {"tvmgen_default_fused_multiply_sum_1", -0.0f, 0x00000000},
      {"tvmgen_default_fused_multiply_sum_2", -0.0f, 0x00000000},
  };
  EXPECT_EQ(Bits(1.0f - 0x1p-24f), 0x3F7FFFFFu);
  EXPECT_EQ(Bits(1.0f - 0x1p-23f), 0x3F7FFFFEu);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.name << " of " << row.input);
    const std::vector<float> x(kStreamRows * kChannels, row.input);
    const std::vector<float> out = RunOk(Case{row.name, {x}, {}, 1});
    EXPECT_EQ(Bits(out), std::vector<uint32_t>(out.size(), row.out));
  }
}

using NormalizationRuntime = RuntimeDefaultsAfter<>;

TEST_F(NormalizationRuntime, ResultsDoNotDependOnThreadsOrTasks) {
  const std::vector<Case> cases = RandomCases(41);
  for (int threads : {1, 3, 16}) {
    RuntimeTestSetThreadCount(threads);
    for (int tasks : {0, 64}) {  // 0: as many tasks as threads; 64: more tasks than most kernels' units
      RuntimeTestForceTaskCount(tasks);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, " << tasks << " tasks");
        EXPECT_EQ(Bits(RunOk(c)), Bits(c.expected));
      }
    }
  }
}

// Task t of n writes exactly its units (t * ceil(U / n) onwards) and asks the runtime for the count.
TEST_F(NormalizationRuntime, EachTaskWritesItsUnitsOnly) {
  for (const Case& c : RandomCases(51)) {
    const int units = static_cast<int>(c.expected.size()) / c.values_per_unit;
    for (int tasks : {3, 7, 16}) {
      const int chunk = (units + tasks - 1) / tasks;
      for (int t = 0; t < tasks; ++t) {
        SCOPED_TRACE(testing::Message() << c.name << ", task " << t << " of " << tasks);
        launch_control::RunOnlyTask(t, tasks);
        std::vector<float> out;
        ASSERT_EQ(RunCase(c, &out), 0);
        EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0);
        for (size_t i = 0; i < out.size(); ++i) {
          const int unit = static_cast<int>(i) / c.values_per_unit;
          const bool mine = unit >= t * chunk && unit < (t + 1) * chunk;
          ASSERT_EQ(Bits(out[i]), mine ? Bits(c.expected[i]) : kUnwritten) << i;
        }
      }
    }
  }
}

TEST_F(NormalizationRuntime, FailedLaunchIsReturnedAndEndsTheBody) {
  const std::vector<Case> cases = RandomCases(61);
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      const bool mean_square = c.name.find("subtract_power_mean") != std::string::npos;
      std::vector<float> out;
      launch_control::FailTask(0);
      EXPECT_EQ(RunCase(c, &out), -1);
      EXPECT_EQ(launch_control::LaunchCount(), 1) << "no launch after a failed one";
      if (mean_square) {
        // The sums were formed, but nothing reaches the output without the second launch.
        EXPECT_EQ(Bits(out), std::vector<uint32_t>(out.size(), kUnwritten));
      }
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(RunCase(c, &out), -7) << "the launch's result, unchanged";
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      launch_control::PassThrough();
      EXPECT_EQ(RunCase(c, &out), 0);
      EXPECT_EQ(launch_control::LaunchCount(), mean_square ? 2 : 1);
    }
  }
}

// The mean square keeps its per-frame sums in its own frame, and no kind takes workspace.
TEST_F(NormalizationRuntime, NoWorkspaceIsTaken) {
  for (const Case& c : RandomCases(71)) {
    SCOPED_TRACE(c.name);
    RuntimeTestFailWorkspaceRequest(1);
    EXPECT_EQ(Bits(RunOk(c)), Bits(c.expected));
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
  }
}

}  // namespace
