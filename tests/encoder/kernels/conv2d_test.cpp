// The two-dimensional convolutions of the convolutional front end: every member against a plain
// convolution over the logical OIHW weights of the model data, bit for bit; the activation's
// worked values; the depthwise convolution across chunks with carried rows; thread counts; and
// failed scratch requests and tasks reaching the caller.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "encoder/kernels/shifted_softplus.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_tensor.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;
using quantized_test::MemberName;

constexpr char kActivatedName[] =
    "tvmgen_default_fused_nn_conv2d_add_subtract_maximum_subtract_less_negative_where_negative_exp_a_"
    "3a475e21a230cb2b_";

enum class Tail { kSoftplus1, kSoftplus4, kResidual, kNone };

// One convolution as the network defines it, written out here rather than taken from the rows.
struct Conv {
  std::string name;
  std::string tensor;  // the model's <tensor>_weight (OIHW) and <tensor>_bias
  int cin, cout, groups;
  int in_h, in_w, out_h, out_w;
  int kh, kw, sh, sw, border_w;
  Tail tail;
  int launches;
  // Scratch in bytes (body, second body block, per-unit tile) and the units of the launches.
  int64_t scratch, scratch2, tile;
  int copy_units, compute_units;
};

const std::vector<Conv>& Convs() {
  // clang-format off
  static const std::vector<Conv> convs = {
      // name, tensor, cin, cout, groups, in_h, in_w, out_h, out_w, kh, kw, sh, sw, border_w, tail,
      // launches, scratch, scratch2, tile, copy_units, compute_units
      {MemberName(kActivatedName, 0), "encoder_embed_conv0", 1, 8, 1, 45, 80, 43, 80, 3, 3, 1, 1, 1,
       Tail::kSoftplus1, 2, 82560, 0, 0, 43, 2},
      {MemberName(kActivatedName, 1), "encoder_embed_conv1", 8, 32, 1, 43, 80, 21, 39, 3, 3, 2, 2, 0,
       Tail::kSoftplus1, 2, 183456, 0, 0, 21, 2},
      {MemberName(kActivatedName, 2), "encoder_embed_conv2", 32, 128, 1, 21, 39, 19, 19, 3, 3, 1, 2, 0,
       Tail::kSoftplus1, 2, 415872, 0, 0, 19, 16},
      {MemberName(kActivatedName, 3), "encoder_embed_pointwise1", 128, 384, 1, 16, 19, 16, 19, 1, 1, 1, 1, 0,
       Tail::kSoftplus4, 2, 155648, 0, 0, 8, 96},
      {"tvmgen_default_fused_nn_conv2d_add", "encoder_embed_depthwise", 128, 128, 128, 22, 19, 16, 19, 7, 7, 1, 1, 3,
       Tail::kNone, 3, 25088, 155648, 4000, 32, 32},
      {"tvmgen_default_fused_nn_conv2d_add_add", "encoder_embed_pointwise2", 384, 128, 1, 16, 19, 16, 19, 1, 1, 1, 1, 0,
       Tail::kResidual, 2, 466944, 0, 0, 8, 32},
  };
  // clang-format on
  return convs;
}

const Conv& Depthwise() { return Convs()[4]; }

const float* ModelFloats(const std::string& name, int64_t count) {
  const ModelTensor* t = model_tensor_find(name.c_str());
  if (t == nullptr || t->dtype != ModelDType::kFloat32 || t->byte_size != static_cast<size_t>(count) * 4) {
    return nullptr;
  }
  return static_cast<const float*>(t->data);
}
const float* Weights(const Conv& c) {
  return ModelFloats(c.tensor + "_weight", int64_t{c.cout} * (c.cin / c.groups) * c.kh * c.kw);
}
const float* Bias(const Conv& c) { return ModelFloats(c.tensor + "_bias", c.cout); }

// The activation step by step: z = x + (-o); l = logf(expf(-|z|) + 1); m = z, or +0 below 0;
// (m + l) - 0.08 x with one rounding; then + (-d).
float PlainSoftplus(float x, float offset, float constant) {
  const float z = x + (-offset);
  const float l = logf(expf(-(z > 0.0f ? z : -z)) + 1.0f);
  const float m = z < 0.0f ? 0.0f : z;
  return fmaf(-0.08f, x, m + l) + (-constant);
}

float PlainTail(Tail tail, float x, float residual) {
  switch (tail) {
    case Tail::kSoftplus1:
      return PlainSoftplus(x, 1.0f, 0.3132617f);
    case Tail::kSoftplus4:
      return PlainSoftplus(x, 4.0f, 0.035f);
    case Tail::kResidual:
      return x + residual;
    case Tail::kNone:
      break;
  }
  return x;
}

// c over x [cin][in_h][in_w] into [cout][out_h][out_w]: in_h and out_h are arguments so that a
// longer run of rows can be convolved at once. Every tap, the zero border included, adds its
// product with a fused multiply-add; the bias follows the last tap, then the tail.
std::vector<float> PlainConv(const Conv& c, const std::vector<float>& x, int in_h, int out_h,
                             const std::vector<float>& residual) {
  const float* w = Weights(c);
  const float* b = Bias(c);
  const int group_in = c.cin / c.groups;
  const int group_out = c.cout / c.groups;
  std::vector<float> out(static_cast<size_t>(c.cout) * out_h * c.out_w);
  for (int o = 0; o < c.cout; ++o) {
    for (int h = 0; h < out_h; ++h) {
      for (int col = 0; col < c.out_w; ++col) {
        float s = 0.0f;
        for (int i = 0; i < group_in; ++i) {
          const int channel = (o / group_out) * group_in + i;
          for (int r = 0; r < c.kh; ++r) {
            for (int q = 0; q < c.kw; ++q) {
              const int j = col * c.sw + q - c.border_w;
              const float p = j >= 0 && j < c.in_w
                                  ? x[(static_cast<size_t>(channel) * in_h + h * c.sh + r) * c.in_w + j]
                                  : 0.0f;
              s = fmaf(w[((o * group_in + i) * c.kh + r) * c.kw + q], p, s);
            }
          }
        }
        const size_t at = (static_cast<size_t>(o) * out_h + h) * c.out_w + col;
        out[at] = PlainTail(c.tail, s + b[o], residual.empty() ? 0.0f : residual[at]);
      }
    }
  }
  return out;
}

std::vector<float> RandomValues(size_t count, uint32_t seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

testing::AssertionResult SameBits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size())
    return testing::AssertionFailure() << got.size() << " values, expected " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      return testing::AssertionFailure() << "element " << i << ": " << got[i] << ", expected " << want[i];
    }
  }
  return testing::AssertionSuccess();
}

constexpr uint8_t kUnwrittenByte = 0x77;

bool Unwritten(const std::vector<float>& out) {
  for (const float& v : out) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    if (bits != 0x77777777u) return false;
  }
  return true;
}

struct Inputs {
  std::vector<float> p0;
  std::vector<float> p1;  // the residual, or empty
};

Inputs RandomInputs(const Conv& c, uint32_t seed, float scale) {
  Inputs in{RandomValues(static_cast<size_t>(c.cin) * c.in_h * c.in_w, seed, scale), {}};
  if (c.tail == Tail::kResidual)
    in.p1 = RandomValues(static_cast<size_t>(c.cout) * c.out_h * c.out_w, seed + 1000, scale);
  return in;
}

struct Result {
  int status;
  std::vector<float> out;
};

// One call through the registered entry, with the output preset to a pattern no result has.
Result RunConv(const Conv& c, const Inputs& in) {
  KernelCall call(c.name);
  const int out = call.num_args - 1;
  if (static_cast<int64_t>(in.p0.size()) != call.Count(0) ||
      (!in.p1.empty() && static_cast<int64_t>(in.p1.size()) != call.Count(1))) {
    ADD_FAILURE() << "the inputs do not have the extents of " << c.name;
    return {-100, {}};
  }
  memcpy(call.Data<float>(0), in.p0.data(), in.p0.size() * sizeof(float));
  if (!in.p1.empty()) memcpy(call.Data<float>(1), in.p1.data(), in.p1.size() * sizeof(float));
  call.FillBytes(out, kUnwrittenByte);
  const int status = call.Run();
  return {status, call.Values<float>(out)};
}

using Conv2dKernels = RuntimeDefaultsAfter<>;

const zelkor::Conv2dRow* FindRow(const std::string& name) {
  for (const zelkor::Conv2dRow& row : zelkor::kConv2dRows) {
    if (name == zelkor::GetKernelSignature(row.id).name) return &row;
  }
  return nullptr;
}

TEST_F(Conv2dKernels, RowsDescribeTheNetworkConvolutions) {
  ASSERT_EQ(static_cast<size_t>(zelkor::kConv2dRowCount), Convs().size());
  for (const Conv& c : Convs()) {
    SCOPED_TRACE(c.name);
    const zelkor::Conv2dRow* row = FindRow(c.name);
    ASSERT_NE(row, nullptr);
    // Geometry, then scratch sizes and launch units, in one comparison.
    // clang-format off
    const std::vector<int64_t> from_row = {
        row->in_channels, row->out_channels, row->groups, row->in_h, row->in_w, row->out_h, row->out_w,
        row->kernel_h, row->kernel_w, row->stride_h, row->stride_w, row->border_w,
        row->scratch_bytes, row->scratch2_bytes, row->tile_bytes, row->copy_units, row->compute_units};
    const std::vector<int64_t> expected = {
        c.cin, c.cout, c.groups, c.in_h, c.in_w, c.out_h, c.out_w,
        c.kh, c.kw, c.sh, c.sw, c.border_w,
        c.scratch, c.scratch2, c.tile, c.copy_units, c.compute_units};
    // clang-format on
    EXPECT_EQ(from_row, expected);
    EXPECT_EQ(row->plan,
              c.tail == Tail::kNone ? zelkor::ConvPlan::kDepthwiseTiles : zelkor::ConvPlan::kStagedInput);
    ASSERT_NE(Weights(c), nullptr);
    ASSERT_NE(Bias(c), nullptr);
  }
}

TEST_F(Conv2dKernels, MatchPlainConvolutionBitForBit) {
  struct Draw {
    uint32_t seed;
    float scale;  // the larger one drives the activation far into both of its regimes
  };
  for (const Conv& c : Convs()) {
    for (const Draw& d : {Draw{11, 1.0f}, Draw{12, 6.0f}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << d.seed);
      const Inputs in = RandomInputs(c, d.seed, d.scale);
      const Result r = RunConv(c, in);
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(SameBits(r.out, PlainConv(c, in.p0, c.in_h, c.out_h, in.p1)));
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

TEST_F(Conv2dKernels, ZeroInputGivesTheTailOfTheBiasEverywhere) {
  // Zero border columns included: with a zero chunk every sum is +0.0, so channel o holds
  // tail(b[o]) at every position (shifted_softplus_1(b[o]) for the first convolution).
  for (const Conv& c : Convs()) {
    SCOPED_TRACE(c.name);
    Inputs zero{std::vector<float>(static_cast<size_t>(c.cin) * c.in_h * c.in_w, 0.0f), {}};
    if (c.tail == Tail::kResidual) zero.p1.assign(static_cast<size_t>(c.cout) * c.out_h * c.out_w, 0.0f);
    const Result r = RunConv(c, zero);
    ASSERT_EQ(r.status, 0);
    const float* b = Bias(c);
    std::vector<float> want(r.out.size());
    for (size_t k = 0; k < want.size(); ++k) want[k] = PlainTail(c.tail, b[k / (c.out_h * c.out_w)], 0.0f);
    EXPECT_TRUE(SameBits(r.out, want));
  }
}

TEST(Conv2dActivation, WorkedValues) {
  struct Case {
    zelkor::SoftplusShift shift;
    float x;
    float expected;
    float tolerance;  // 0: exactly
  };
  const Case cases[] = {
      {zelkor::kShiftedSoftplus1, 0.0f, 0.0f, 3e-8f},
      {zelkor::kShiftedSoftplus4, 0.0f, -0.0168500f, 1e-7f},
      {zelkor::kShiftedSoftplus1, -10.0f, 0.4867550f, 1e-7f},
      {zelkor::kShiftedSoftplus1, 100.0f, 90.686737f, 0.0f},
      // Far out the slope is -0.08 below the offset and 0.92 above it, and nothing overflows.
      {zelkor::kShiftedSoftplus1, -1000.0f, 80.0f - 0.3132617f, 1e-4f},
      {zelkor::kShiftedSoftplus4, 1000.0f, 920.0f - 4.0f - 0.035f, 1e-3f},
      {zelkor::kShiftedSoftplus1, 3.0e38f, 0.92f * 3.0e38f, 1e32f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.shift.offset << ", x = " << c.x);
    const float kernel_form = zelkor::ShiftedSoftplusOverflowFree(c.x, c.shift);
    EXPECT_NEAR(kernel_form, c.expected, c.tolerance);
    EXPECT_TRUE(SameBits({kernel_form}, {PlainSoftplus(c.x, c.shift.offset, c.shift.constant)}));
  }
  EXPECT_TRUE(isnan(zelkor::ShiftedSoftplusOverflowFree(NAN, zelkor::kShiftedSoftplus1)));
}

TEST_F(Conv2dKernels, DepthwiseCarriesRowsAcrossChunks) {
  // Chunk k joins 3 carried rows and 19 new rows; the next chunk's new rows start 16 rows later
  // and its carried rows are rows 16 .. 18 of this chunk's joined rows. Every chunk's 16 output
  // rows then continue the depthwise convolution of the whole run of rows.
  const Conv& dw = Depthwise();
  constexpr int kCarried = 3, kNew = 19, kAdvance = 16, kChunks = 3;
  const int rows = kCarried + kAdvance * (kChunks - 1) + kNew;
  const int width = dw.in_w;
  const std::vector<float> run = RandomValues(static_cast<size_t>(dw.cin) * rows * width, 21, 2.0f);
  const std::vector<float> whole = PlainConv(dw, run, rows, rows - dw.kh + 1, {});
  auto run_row = [&](int c, int r) { return run.begin() + (static_cast<ptrdiff_t>(c) * rows + r) * width; };

  std::vector<float> carried;  // [channel][3][width]: the run's first rows stand for the initial state
  for (int c = 0; c < dw.cin; ++c) carried.insert(carried.end(), run_row(c, 0), run_row(c, kCarried));
  for (int k = 0; k < kChunks; ++k) {
    SCOPED_TRACE(testing::Message() << "chunk " << k);
    Inputs joined;
    for (int c = 0; c < dw.cin; ++c) {
      const auto old_rows = carried.begin() + static_cast<ptrdiff_t>(c) * kCarried * width;
      joined.p0.insert(joined.p0.end(), old_rows, old_rows + kCarried * width);
      const int first_new = kCarried + k * kAdvance;
      joined.p0.insert(joined.p0.end(), run_row(c, first_new), run_row(c, first_new + kNew));
    }
    const Result r = RunConv(dw, joined);
    ASSERT_EQ(r.status, 0);
    std::vector<float> want;
    for (int c = 0; c < dw.cout; ++c) {
      const auto first =
          whole.begin() + (static_cast<ptrdiff_t>(c) * (rows - dw.kh + 1) + k * kAdvance) * width;
      want.insert(want.end(), first, first + dw.out_h * width);
    }
    EXPECT_TRUE(SameBits(r.out, want));
    carried.clear();
    for (int c = 0; c < dw.cin; ++c) {
      const auto rows_16_to_18 = joined.p0.begin() + (static_cast<ptrdiff_t>(c) * dw.in_h + kAdvance) * width;
      carried.insert(carried.end(), rows_16_to_18, rows_16_to_18 + kCarried * width);
    }
  }
}

TEST_F(Conv2dKernels, ResultsDoNotDependOnThreadsOrTasks) {
  std::vector<Inputs> inputs;
  std::vector<std::vector<float>> one;
  RuntimeTestSetThreadCount(1);
  for (size_t k = 0; k < Convs().size(); ++k) {
    inputs.push_back(RandomInputs(Convs()[k], 31 + static_cast<uint32_t>(k), 3.0f));
    const Result r = RunConv(Convs()[k], inputs[k]);
    ASSERT_EQ(r.status, 0);
    one.push_back(r.out);
  }
  struct Setting {
    int threads, tasks;  // tasks 0: as many as threads
  };
  for (const Setting& s : {Setting{3, 0}, Setting{16, 0}, Setting{3, 2}, Setting{3, 7}, Setting{3, 64}}) {
    RuntimeTestSetThreadCount(s.threads);
    RuntimeTestForceTaskCount(s.tasks);
    for (size_t k = 0; k < Convs().size(); ++k) {
      SCOPED_TRACE(testing::Message()
                   << Convs()[k].name << ", " << s.threads << " threads, " << s.tasks << " tasks");
      const Result r = RunConv(Convs()[k], inputs[k]);
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(SameBits(r.out, one[k]));
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

TEST_F(Conv2dKernels, EachStageIsOneLaunchWithTheRuntimesTaskCount) {
  for (const Conv& c : Convs()) {
    SCOPED_TRACE(c.name);
    launch_control::PassThrough();
    ASSERT_EQ(RunConv(c, RandomInputs(c, 41, 1.0f)).status, 0);
    EXPECT_EQ(launch_control::LaunchCount(), c.launches);
    EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0);
  }
}

TEST_F(Conv2dKernels, FailedLaunchEndsTheBodyAndReturnsItsScratch) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Conv& c : Convs()) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      const Inputs in = RandomInputs(c, 51, 1.0f);
      launch_control::FailTask(0);
      Result r = RunConv(c, in);
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(launch_control::LaunchCount(), 1) << "no launch after a failed one";
      EXPECT_TRUE(Unwritten(r.out)) << "the first launch writes no output";
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
      launch_control::ReturnStatus(-7);
      r = RunConv(c, in);
      EXPECT_EQ(r.status, -7) << "the launch's result, unchanged";
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

TEST_F(Conv2dKernels, FailedScratchRequestReturnsMinusOne) {
  struct Case {
    size_t conv;
    int request;   // the n-th workspace request of the call fails
    int launches;  // launches that ran before the failure ended the call
  };
  // The staged members take one block; the depthwise convolution takes its weight block, its sum
  // block, then one tile per group in the second launch: a missing tile ends that launch with -1
  // and the bias launch never runs on unwritten sums.
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0},  {5, 1, 0},
                        {4, 1, 0}, {4, 2, 0}, {4, 3, 2}, {4, 12, 2}, {4, 34, 2}};
  for (int threads : {1, 16}) {
    RuntimeTestSetThreadCount(threads);
    for (const Case& k : cases) {
      const Conv& c = Convs()[k.conv];
      SCOPED_TRACE(testing::Message()
                   << c.name << ", request " << k.request << ", " << threads << " threads");
      const Inputs in = RandomInputs(c, 61, 1.0f);
      launch_control::PassThrough();
      RuntimeTestFailWorkspaceRequest(k.request);
      const Result failed = RunConv(c, in);
      RuntimeTestFailWorkspaceRequest(0);
      EXPECT_EQ(failed.status, -1);
      EXPECT_EQ(launch_control::LaunchCount(), k.launches);
      EXPECT_TRUE(Unwritten(failed.out));
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
      const Result again = RunConv(c, in);
      EXPECT_EQ(again.status, 0) << "the pool is whole after the failure";
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

}  // namespace
