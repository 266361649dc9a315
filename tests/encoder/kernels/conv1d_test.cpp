// The convolution modules' kernels: the causal and chunk depthwise convolutions and the activation
// with transposition, through their registered entries, against plain references written here
// from the model tensors (found by name), bit for bit; the known values of each; the cache carried
// from chunk to chunk; the task split and the failure paths.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoder/frame/kernel_parallel.h"
#include "encoder/frame/kernel_signature.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_tensor.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;
using quantized_test::MemberName;

constexpr int kChannels = 80;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Repeated four times this byte reads as the float 0x77777777, about 5.0e33. It is finite, so an
// untouched value can be told from a computed one by its bits, with no NaN rules involved.
constexpr uint8_t kUnwrittenByte = 0x77;

constexpr char kCausalBase[] = "tvmgen_default_fused_nn_conv1d_add";
// The causal base is a prefix of this one, so a prefix search for the causal name also finds the
// chunk kernels. Full names have to be compared to tell the families apart.
constexpr char kChunkBase[] = "tvmgen_default_fused_nn_conv1d_add_multiply_add";
constexpr char kActivationBase[] =
    "tvmgen_default_fused_transpose_subtract_exp_add_log_equal_where_multiply_subtract_subtract";

// New frames T, cached frames P and the chunk convolution's zero border h of each stack.
struct Stack {
  int T, P, h;
};
constexpr Stack kStacks[3] = {{16, 15, 15}, {8, 15, 15}, {4, 7, 7}};

using quantized_test::Bits;

// The float that four fill bytes form: 0x01010101 * 0x77 = 0x77777777. All four bytes are equal,
// so the machine's byte order does not matter. It has to stay in step with the fill done in Call.
float Unwritten() {
  uint32_t b = 0x01010101u * kUnwrittenByte;
  float f;
  memcpy(&f, &b, sizeof f);
  return f;
}

// Stricter than comparing floats with ==: +0.0 and -0.0 count as different, and two NaNs match
// just when their payloads do. The sizes are compared first, so the loop can index both vectors,
// and it stops at the first mismatch.
testing::AssertionResult SameBits(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (Bits(actual[i]) != Bits(expected[i])) {
      return testing::AssertionFailure() << "element " << i << ": " << actual[i] << " (0x" << std::hex
                                         << Bits(actual[i]) << "), expected " << expected[i] << " (0x"
                                         << Bits(expected[i]) << ")";
    }
  }
  return testing::AssertionSuccess();
}

// The generator is local, so the values depend on the arguments alone and not on which calls came
// before. RunAllKernels relies on this to rebuild identical inputs for each run it compares.
std::vector<float> RandomValues(size_t count, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

// Returns the model's own data rather than a copy, which lets the table test compare a row's
// weight, bias and scale pointers for identity with what is found here by name.
const float* ModelFloats(const std::string& name, const std::vector<int64_t>& dims) {
  const ModelTensor* t = model_tensor_find(name.c_str());
  if (t == nullptr) {
    ADD_FAILURE() << "no model tensor " << name;
    return nullptr;
  }
  EXPECT_EQ(t->dtype, ModelDType::kFloat32) << name;
  EXPECT_EQ(t->rank, static_cast<int32_t>(dims.size())) << name;
  for (size_t k = 0; k < dims.size(); ++k) EXPECT_EQ(t->dims[k], dims[k]) << name << " dimension " << k;
  return static_cast<const float*>(t->data);
}

// One of the twelve convolutions: member m (0 to 5) of the causal or the chunk family belongs to
// stack m / 2, module m % 2 + 1.
struct ConvMember {
  bool chunk;
  int member;

  // Two modules share a stack: member 3 is stack 3 / 2 = 1, and its module number in tensor names
  // is 3 % 2 + 1 = 2.
  int stack() const { return member / 2; }
  const Stack& geometry() const { return kStacks[stack()]; }
  int T() const { return geometry().T; }
  // Stack 0 gives 15 + 1 = 16 causal taps, which reach from the newest frame back over the whole
  // cache, and 2 * 15 + 1 = 31 chunk taps, centred on the output frame.
  int taps() const { return chunk ? 2 * geometry().h + 1 : geometry().P + 1; }
  // The causal input carries its P cached columns in front of the T new ones, so sliding P + 1
  // taps over it without padding gives P + T - (P + 1) + 1 = T outputs. The chunk input has no
  // history; its border is supplied as zeros.
  int in_len() const { return chunk ? T() : geometry().P + T(); }
  std::string name() const { return MemberName(chunk ? kChunkBase : kCausalBase, member); }
  std::string tensor(const char* what) const {
    char buf[96];
    // For chunk member 3 and "weight" this builds encoder_stack1_conv2_chunk_weight.
    snprintf(buf, sizeof buf, "encoder_stack%d_conv%d_%s_%s", stack(), member % 2 + 1,
             chunk ? "chunk" : "causal", what);
    return buf;
  }
  const float* weights() const { return ModelFloats(tensor("weight"), {kChannels, 1, taps()}); }
  const float* bias() const { return ModelFloats(tensor("bias"), {kChannels}); }
  // One factor for each channel and output frame, unlike the bias, which is per channel. The tests
  // ask for it on chunk members alone, as causal rows carry a null scale.
  const float* scale() const { return ModelFloats(tensor("scale"), {kChannels, T()}); }
};

std::vector<ConvMember> AllConvMembers() {
  std::vector<ConvMember> all;
  for (bool chunk : {false, true}) {
    for (int m = 0; m < 6; ++m) all.push_back({chunk, m});
  }
  return all;
}

// out[c][t] = (sum over k < K of w[c][0][k] * x[c][t + k], fused, from +0.0) + b[c], over x of
// L columns per channel.
std::vector<float> PlainDepthwise(const float* w, const float* b, int K, const std::vector<float>& x, int L, int T) {
  // The caller must supply L >= T + K - 1 columns, since the last output reads column T - 1 + K -
  // 1. For causal stack 0 that is 15 + 15 = 30, the last of 31.
  std::vector<float> out(kChannels * T);
  for (int c = 0; c < kChannels; ++c) {
    for (int t = 0; t < T; ++t) {
      float acc = 0.0f;
      // The order of k and the single rounding per step are part of the expected bits. Summing in
      // another order, or rounding the product first, can change the last bits and fail the
      // comparison.
      for (int k = 0; k < K; ++k) acc = fmaf(w[c * K + k], x[c * L + t + k], acc);
      // The bias enters after the whole sum with a rounding of its own. Starting the accumulator
      // at b[c] would round differently.
      out[c * T + t] = acc + b[c];
    }
  }
  return out;
}

// Q[c][t] over X = [cache | new frames], P + 1 taps.
std::vector<float> CausalReference(const ConvMember& m, const std::vector<float>& x) {
  return PlainDepthwise(m.weights(), m.bias(), m.taps(), x, m.in_len(), m.T());
}

// Y[c][t] = fma(S[c][t], (sum over k < 2h + 1 of W[c][0][k] * N'[c][t + k - h]) + b[c], Q[c][t]),
// N' zero outside the chunk's T frames.
std::vector<float> ChunkReference(const ConvMember& m, const std::vector<float>& n, const std::vector<float>& q) {
  const float* w = m.weights();
  const float* b = m.bias();
  const float* s = m.scale();
  const int T = m.T(), K = m.taps(), h = m.geometry().h;
  std::vector<float> y(kChannels * T);
  for (int c = 0; c < kChannels; ++c) {
    for (int t = 0; t < T; ++t) {
      float acc = 0.0f;
      for (int k = 0; k < K; ++k) {
        // Tap h sits on the output frame itself. With T = 4 and h = 7, output frame 0 meets real
        // frames through taps 7 to 10, and output frame 3 through taps 4 to 7; the other taps
        // multiply zero.
        const int j = t + k - h;
        acc = fmaf(w[c * K + k], j >= 0 && j < T ? n[c * T + j] : 0.0f, acc);
      }
      // The sum with its bias is rounded first, then scaling it and adding Q share one rounding. A
      // separate multiply and add could differ in the last bit.
      y[c * T + t] = fmaf(s[c * T + t], acc + b[c], q[c * T + t]);
    }
  }
  return y;
}

// Computes log(1 + e^(x - 1)) - 0.08 x - 0.3132617, where the constant is log(1 + e^-1), so x = 0
// gives about 0. The operations are kept in this order and grouping because the kernel is compared
// with it bit for bit.
float ShiftedSoftplus1Reference(float x) {
  const float z = x + -1.0f;
  const float s = logf(expf(z) + 1.0f);
  // Above z of about 88.7 expf overflows to infinity and so does the logarithm. There log(1 + e^z)
  // equals z in single precision, so z takes its place: x = 100 uses 99. A NaN fails the
  // comparison and stays in s.
  const float g = s == kInf ? z : s;
  return fmaf(x, -0.08f, g) + -0.3132617f;
}

// out[t][0][c] = shifted_softplus_1(Y[0][c][t]).
std::vector<float> ActivationReference(int T, const std::vector<float>& y) {
  std::vector<float> out(T * kChannels);
  for (int t = 0; t < T; ++t) {
    // The input is stored channel by channel and the output frame by frame, so the two indices
    // swap strides: y[c * T + t] lands at out[t * 80 + c].
    for (int c = 0; c < kChannels; ++c) out[t * kChannels + c] = ShiftedSoftplus1Reference(y[c * T + t]);
  }
  return out;
}

// Calls a kernel with the given inputs (in argument order) over an output of unwritten bytes.
struct Outcome {
  // The output is kept whatever the status is, so a test can also check that a failed call left it
  // untouched.
  int status;
  std::vector<float> out;
};

Outcome Call(const std::string& name, const std::vector<std::vector<float>>& inputs) {
  KernelCall call(name);
  // The output is the last argument, so its index is also the number of inputs the kernel takes.
  const int out = call.num_args - 1;
  EXPECT_EQ(static_cast<int>(inputs.size()), out) << name;
  // Bounded by both counts, so a wrong number of inputs is reported by the check above without
  // indexing past either list.
  for (int i = 0; i < out && i < static_cast<int>(inputs.size()); ++i) {
    EXPECT_EQ(static_cast<int64_t>(inputs[i].size()), call.Count(i)) << name << " input " << i;
    memcpy(call.Data<float>(i), inputs[i].data(), inputs[i].size() * sizeof(float));
  }
  call.FillBytes(out, kUnwrittenByte);
  const int status = call.Run();
  return {status, call.Values<float>(out)};
}

std::vector<float> RunOk(const std::string& name, const std::vector<std::vector<float>>& inputs) {
  // A non-fatal check: the output is still returned, and the caller's comparison adds its own
  // message under the same trace.
  Outcome o = Call(name, inputs);
  EXPECT_EQ(o.status, 0) << name;
  return o.out;
}

// Random inputs of a convolution: X or N, then (chunk) Q.
std::vector<std::vector<float>> ConvInputs(const ConvMember& m, uint32_t seed) {
  std::vector<std::vector<float>> in = {RandomValues(kChannels * m.in_len(), seed, -4.0f, 4.0f)};
  // Q takes the next seed so that it is not a repeat of N's leading values. Mixing up the two
  // arguments would otherwise be harder to notice.
  if (m.chunk) in.push_back(RandomValues(kChannels * m.T(), seed + 1, -4.0f, 4.0f));
  return in;
}

std::vector<float> ConvReference(const ConvMember& m, const std::vector<std::vector<float>>& in) {
  return m.chunk ? ChunkReference(m, in[0], in[1]) : CausalReference(m, in[0]);
}

// Activation inputs across the guard's reach, with the values where it matters.
std::vector<float> ActivationInput(int T, uint32_t seed) {
  // Shifted by -1, this range puts z between -31 and 119, on both sides of the overflow of expf
  // near 88.7.
  std::vector<float> y = RandomValues(kChannels * T, seed, -30.0f, 120.0f);
  // 89.0 gives z = 88, still finite in expf, while 89.8 gives z = 88.8, just past the overflow.
  // The largest finite float checks that the guard returns a finite result rather than infinity.
  const float special[] = {0.0f, -0.0f, 1.0f, 100.0f, -200.0f, 88.5f, 89.0f, 89.8f, 90.0f,
                           kInf, -kInf, kNaN, 1e-30f, -1e30f, 1e30f, 3.4028235e38f};
  // The stride 37 shares no factor with the sizes 1280, 640 and 320, so the 16 values land at
  // distinct positions even where the index wraps: for T = 4 and seed 1, value 9 goes to 334 % 320
  // = 14.
  for (size_t i = 0; i < sizeof special / sizeof special[0]; ++i) y[(i * 37 + seed) % y.size()] = special[i];
  return y;
}

std::string ActivationName(int stack) { return MemberName(kActivationBase, stack); }

TEST(ConvModuleTable, RowsFollowTheStackGeometry) {
  ASSERT_EQ(zelkor::kConv1dRowCount, 12);
  ASSERT_EQ(zelkor::kConvActivationRowCount, 3);
  int conv_kernels = 0, activation_kernels = 0;
  for (int i = 0; i < zelkor::kKernelCount; ++i) {
    const std::string name = zelkor::kKernelSignatures[i].name;
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
    // Counting over the full signature table catches a convolution kernel that is registered but
    // has no row.
    if (name.rfind("tvmgen_default_fused_nn_conv1d", 0) == 0) ++conv_kernels;
    if (name.rfind(kActivationBase, 0) == 0) ++activation_kernels;
  }
  EXPECT_EQ(conv_kernels, 12);
  EXPECT_EQ(activation_kernels, 3);

  // Body scratch: every channel's staged columns.
  const int64_t causal_bytes[3] = {9920, 7360, 3520};
  // The causal sizes are 80 channels of P + T floats: 80 * 31 * 4 = 9920. The chunk sizes add a
  // zero border on both sides, T + 2h floats: 80 * (16 + 30) * 4 = 14720.
  const int64_t chunk_bytes[3] = {14720, 12160, 5760};
  for (int j = 0; j < zelkor::kConv1dRowCount; ++j) {
    const zelkor::Conv1dRow& row = zelkor::kConv1dRows[j];
    const zelkor::KernelSignature& sig = zelkor::GetKernelSignature(row.id);
    // Fixes the row order: rows 0 to 5 are causal and rows 6 to 11 chunk, so row 9 is chunk member
    // 3. Reordering the table breaks the name check below.
    const ConvMember m{j >= 6, j % 6};
    const Stack& st = m.geometry();
    SCOPED_TRACE(sig.name);
    EXPECT_EQ(std::string(sig.name), m.name());
    EXPECT_EQ(row.channels, kChannels);
    EXPECT_EQ(row.out_len, st.T);
    EXPECT_EQ(row.in_len, m.in_len());
    EXPECT_EQ(row.taps, m.taps());
    // The causal rows have no border because their history arrives in the input as cached columns.
    EXPECT_EQ(row.border, m.chunk ? st.h : 0);
    EXPECT_EQ(row.scaled_add, m.chunk);
    EXPECT_EQ(row.scratch_bytes, m.chunk ? chunk_bytes[m.stack()] : causal_bytes[m.stack()]);
    // Pointers are compared, not values: a row must refer to the tensor of its own name, and
    // another tensor of the same shape would not pass.
    EXPECT_EQ(row.weights, m.weights());
    EXPECT_EQ(row.bias, m.bias());
    EXPECT_EQ(row.scale, m.chunk ? m.scale() : nullptr);
    // Fatal, because the loop below uses the count to index the arguments. The chunk kernels take
    // Q as an extra input between N and the output.
    ASSERT_EQ(sig.num_args, m.chunk ? 3 : 2);
    for (int a = 0; a < sig.num_args; ++a) {
      // Argument 0 alone can be longer than the chunk, when it carries the cache. Q and the output
      // have one column per new frame.
      const int64_t len = a == 0 ? m.in_len() : st.T;
      EXPECT_EQ(sig.args[a].ndim, 3);
      EXPECT_EQ(sig.args[a].shape[0], 1);
      EXPECT_EQ(sig.args[a].shape[1], kChannels);
      EXPECT_EQ(sig.args[a].shape[2], len) << "argument " << a;
    }
  }
  for (int s = 0; s < 3; ++s) {
    const zelkor::ConvActivationRow& row = zelkor::kConvActivationRows[s];
    const zelkor::KernelSignature& sig = zelkor::GetKernelSignature(row.id);
    EXPECT_EQ(std::string(sig.name), ActivationName(s));
    EXPECT_EQ(row.channels, kChannels);
    EXPECT_EQ(row.frames, kStacks[s].T);
    ASSERT_EQ(sig.num_args, 2);
    const int64_t in_shape[3] = {1, kChannels, kStacks[s].T};
    const int64_t out_shape[3] = {kStacks[s].T, 1, kChannels};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(sig.args[0].shape[k], in_shape[k]);
      EXPECT_EQ(sig.args[1].shape[k], out_shape[k]);
    }
  }
}

TEST(ConvModuleKernels, ConvolutionsMatchPlainReference) {
  for (const ConvMember& m : AllConvMembers()) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << m.name() << ", seed " << seed);
      const auto in = ConvInputs(m, seed * 100 + m.member);
      EXPECT_TRUE(SameBits(RunOk(m.name(), in), ConvReference(m, in)));
    }
  }
}

TEST(ConvModuleKernels, ActivationMatchesPlainReference) {
  for (int s = 0; s < 3; ++s) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << ActivationName(s) << ", seed " << seed);
      const std::vector<float> y = ActivationInput(kStacks[s].T, seed);
      const std::vector<float> out = RunOk(ActivationName(s), {y});
      const std::vector<float> expected = ActivationReference(kStacks[s].T, y);
      // SameBits would not do here: the NaN input gives NaN, and so does +infinity, where -0.08 x
      // is -infinity and is added to +infinity.
      ASSERT_EQ(out.size(), expected.size());
      for (size_t i = 0; i < out.size(); ++i) {
        // One NaN may differ from another in its payload; every other value agrees bit for bit.
        if (isnan(expected[i])) {
          EXPECT_TRUE(isnan(out[i])) << i;
        } else {
          ASSERT_EQ(Bits(out[i]), Bits(expected[i])) << "element " << i << ": " << out[i] << " vs " << expected[i];
        }
      }
    }
  }
}

TEST(ConvModuleWorkedValues, ShiftedSoftplusOfOffsetOne) {
  ASSERT_TRUE(isinf(expf(99.0f))) << "the x = 100 case needs the guard";
  struct Case {
    float x, expected, tolerance;
  };
  // By hand, x = 1 gives z = 0 and log 2 - 0.08 - 0.3132617 = 0.2998855, and x = 100 gives 99 - 8
  // - 0.3132617 = 90.686738. These numbers are independent of the reference function, so a mistake
  // shared by it and the kernel would show up here.
  const Case cases[] = {
      {0.0f, 0.0f, 3e-8f},
      {1.0f, 0.2998855f, 1e-6f},
      {100.0f, 90.686737f, 1e-5f},  // z = 99 through the guard
      {-200.0f, 15.686738f, 1e-5f},  // e^-201 is 0 in single precision
  };
  for (int s = 0; s < 3; ++s) {
    const int T = kStacks[s].T;
    std::vector<float> y(kChannels * T, 0.0f);
    // Case i in channel 13 i + 2 at frame (i + 1) mod T: a value lands at its own row and column.
    for (int i = 0; i < 4; ++i) y[(13 * i + 2) * T + (i + 1) % T] = cases[i].x;
    const std::vector<float> out = RunOk(ActivationName(s), {y});
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message() << ActivationName(s) << ", x = " << cases[i].x);
      // For case 2 and T = 4 the value written at y[28 * 4 + 3] = y[115] must come back at out[3 *
      // 80 + 28] = out[268].
      const float v = out[((i + 1) % T) * kChannels + 13 * i + 2];
      EXPECT_TRUE(isfinite(v));
      EXPECT_NEAR(v, cases[i].expected, cases[i].tolerance);
    }
  }
}

TEST(ConvModuleWorkedValues, CausalNewFrameZeroReachesOutputThroughMirroredTap) {
  for (int member = 0; member < 6; ++member) {
    const ConvMember m{false, member};
    SCOPED_TRACE(m.name());
    const int T = m.T(), P = m.geometry().P, L = m.in_len(), K = m.taps();
    // Each channel gets its own value, so a result computed from a neighbouring channel's input
    // would not match.
    const std::vector<float> v = RandomValues(kChannels, 40 + member, -3.0f, 3.0f);
    std::vector<float> x(kChannels * L, 0.0f);  // zero cache, new frames zero but frame 0
    for (int c = 0; c < kChannels; ++c) x[c * L + P] = v[c];
    const std::vector<float> q = RunOk(m.name(), {x});
    const float* w = m.weights();
    const float* b = m.bias();
    std::vector<float> expected(kChannels * T);
    for (int c = 0; c < kChannels; ++c) {
      // Output t reads column t + k, which is the impulse's column P when k = P - t. For stack 0
      // that runs from tap 15 at t = 0 down to tap 0 at t = 15. The zero columns add nothing, so
      // the fused chain reduces to one rounded product before the bias.
      for (int t = 0; t < T; ++t) expected[c * T + t] = w[c * K + P - t] * v[c] + b[c];
    }
    EXPECT_TRUE(SameBits(q, expected));
  }
}

TEST(ConvModuleWorkedValues, ChunkOutputFrameZeroUsesTheUpperTapsOnly) {
  // The taps of output frame 0 that meet real frames; the lower ones meet the zero border.
  struct Case {
    int member, first_tap, last_tap;
  };
  // Stacks 1 and 2 have fewer frames than upper taps, so their ranges end early: for member 2, 15
  // + 8 - 1 = 22 although the taps go up to 30.
  for (const Case& cs : {Case{0, 15, 30}, Case{1, 15, 30}, Case{2, 15, 22}, Case{3, 15, 22},
                         Case{4, 7, 10}, Case{5, 7, 10}}) {
    const ConvMember m{true, cs.member};
    const int T = m.T(), K = m.taps(), h = m.geometry().h;
    // Output frame 0 meets new frame j through tap h + j, so the real frames cover taps h to h + T - 1.
    ASSERT_EQ(cs.first_tap, h);
    ASSERT_EQ(cs.last_tap, h + T - 1);
    const float* w = m.weights();
    const float* b = m.bias();
    const float* s = m.scale();
    const std::vector<float> q = RandomValues(kChannels * T, 60 + cs.member, -2.0f, 2.0f);
    const std::vector<float> v = RandomValues(kChannels, 70 + cs.member, -3.0f, 3.0f);
    // An impulse in new frame j reaches output t through tap h + j - t alone.
    for (int j = 0; j < T; ++j) {
      SCOPED_TRACE(testing::Message() << m.name() << ", impulse in frame " << j);
      std::vector<float> n(kChannels * T, 0.0f);
      for (int c = 0; c < kChannels; ++c) n[c * T + j] = v[c];
      const std::vector<float> y = RunOk(m.name(), {n, q});
      std::vector<float> expected(kChannels * T);
      for (int c = 0; c < kChannels; ++c) {
        for (int t = 0; t < T; ++t) {
          // This stays within the taps for all j and t, because it lies between h - T + 1 and h +
          // T - 1: 0 to 30 for stack 0, 8 to 22 for stack 1 and 4 to 10 for stack 2.
          const int tap = h + j - t;
          expected[c * T + t] = fmaf(s[c * T + t], w[c * K + tap] * v[c] + b[c], q[c * T + t]);
        }
      }
      EXPECT_TRUE(SameBits(y, expected));
    }
  }
}

// The built-in scale tables hold no zero, so the chunk term is cancelled instead: an impulse v in
// new frame 0 with W[c][0][h] * v + b[c] == 0 gives output frame 0 a chunk term of exactly 0, and
// Y must then be Q bit for bit, as with a scale of 0.
TEST(ConvModuleWorkedValues, ZeroChunkTermLeavesTheCausalResult) {
  for (int member = 0; member < 6; ++member) {
    const ConvMember m{true, member};
    SCOPED_TRACE(m.name());
    const int T = m.T(), K = m.taps(), h = m.geometry().h;
    const float* w = m.weights();
    const float* b = m.bias();
    std::vector<float> n(kChannels * T, 0.0f);
    std::vector<bool> cancelled(kChannels, false);
    int count = 0;
    for (int c = 0; c < kChannels; ++c) {
      const float wc = w[c * K + h];
      // With a zero tap no input can cancel the bias, and the division below would have no usable
      // result.
      if (wc == 0.0f) continue;
      // The quotient is rounded, so wc * v + b[c] may miss zero by a little. It serves as the
      // start of a short search through neighbouring floats.
      float v = -b[c] / wc;
      for (int step = 0; step < 8 && wc * v + b[c] != 0.0f; ++step) {
        // Steps v so that the residue shrinks. A positive residue with a positive tap needs a
        // smaller v; if exactly one of them is positive, v has to grow.
        v = nextafterf(v, (wc * v + b[c] > 0.0f) == (wc > 0.0f) ? -kInf : kInf);
      }
      // Channels that never reach an exact zero keep an all-zero input and are left out of the
      // final check.
      if (wc * v + b[c] != 0.0f) continue;
      n[c * T] = v;
      cancelled[c] = true;
      ++count;
    }
    // At least 20 of the 80 channels must cancel; otherwise the loop at the end could pass while
    // comparing almost nothing.
    ASSERT_GE(count, kChannels / 4) << "too few channels whose bias can be cancelled exactly";
    const std::vector<float> q = RandomValues(kChannels * T, 80 + member, -2.0f, 2.0f);
    const std::vector<float> y = RunOk(m.name(), {n, q});
    for (int c = 0; c < kChannels; ++c) {
      if (cancelled[c]) {
        // Frame 0 alone is compared. Later frames meet the impulse through lower taps, such as h -
        // 1 for frame 1, where nothing was chosen to cancel the bias.
        EXPECT_EQ(Bits(y[c * T]), Bits(q[c * T])) << "channel " << c;
      }
    }
  }
}

// Chunk after chunk, each cache the last P columns of the previous joined input, the causal outputs
// joined are the causal convolution of the whole sequence with zero history.
TEST(ConvModuleState, ChunkedCausalConvolutionEqualsTheWholeSequence) {
  constexpr int kChunks = 3;
  for (int member = 0; member < 6; ++member) {
    const ConvMember m{false, member};
    SCOPED_TRACE(m.name());
    const int T = m.T(), P = m.geometry().P, L = m.in_len(), K = m.taps();
    const int total = kChunks * T;
    const std::vector<float> seq = RandomValues(kChannels * total, 90 + member, -4.0f, 4.0f);

    std::vector<float> x(kChannels * L, 0.0f);  // the first chunk's cache: zero history
    std::vector<float> joined(kChannels * total);
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < T; ++i) x[c * L + P + i] = seq[c * total + chunk * T + i];
      }
      const std::vector<float> q = RunOk(m.name(), {x});
      for (int c = 0; c < kChannels; ++c) {
        for (int t = 0; t < T; ++t) joined[c * total + chunk * T + t] = q[c * T + t];
      }
      std::vector<float> next(kChannels * L, 0.0f);
      for (int c = 0; c < kChannels; ++c) {
        // The last P of the P + T columns start at column T. In stack 1 the cache of 15 is longer
        // than a chunk of 8, so 7 of its columns come from the previous cache; keeping just the
        // new frames would lose them.
        for (int i = 0; i < P; ++i) next[c * L + i] = x[c * L + T + i];
      }
      x = next;
    }

    // The whole sequence after P zero columns of history.
    std::vector<float> padded(kChannels * (P + total), 0.0f);
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < total; ++i) padded[c * (P + total) + P + i] = seq[c * total + i];
    }
    // The reference sees no chunk boundary: for stack 1, 15 + 24 padded columns under 16 taps give
    // the 24 joined outputs directly.
    const std::vector<float> whole = PlainDepthwise(m.weights(), m.bias(), K, padded, P + total, total);
    EXPECT_TRUE(SameBits(joined, whole));
  }
}

using ConvModuleRuntime = RuntimeDefaultsAfter<>;

// Every convolution and activation kernel on fixed random inputs, outputs in that order.
std::vector<std::vector<float>> RunAllKernels() {
  std::vector<std::vector<float>> results;
  // The seeds are fixed, so two calls differ in nothing but the runtime's settings. Outputs 0 to
  // 11 are the convolutions and 12 to 14 the activations, which is how to read the index in a
  // failure message.
  for (const ConvMember& m : AllConvMembers()) results.push_back(RunOk(m.name(), ConvInputs(m, 7 + m.member)));
  for (int s = 0; s < 3; ++s) results.push_back(RunOk(ActivationName(s), {ActivationInput(kStacks[s].T, 9)}));
  return results;
}

bool SameBitsAll(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares raw bytes, so even NaN payloads must repeat. That is stricter than the comparison
    // with the activation reference, as here both sides come from the same kernel on the same
    // input.
    if (a[i].size() != b[i].size() || memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0) {
      ADD_FAILURE() << "kernel output " << i << " differs";
      return false;
    }
  }
  return true;
}

TEST_F(ConvModuleRuntime, ResultsDoNotDependOnThreadsOrTasks) {
  RuntimeTestSetThreadCount(1);
  const auto one = RunAllKernels();
  for (int threads : {3, 16}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    RuntimeTestSetThreadCount(threads);
    // Makes sure the setting took effect; if the runtime kept another count, the comparison would
    // pass without testing this one.
    ASSERT_EQ(RuntimeTestThreadCount(), threads);
    EXPECT_TRUE(SameBitsAll(RunAllKernels(), one));
  }
  RuntimeTestSetThreadCount(3);
  // More tasks than the activation's 16, 8 or 4 frames, so some of its tasks have no work and must
  // write nothing.
  RuntimeTestForceTaskCount(64);
  EXPECT_TRUE(SameBitsAll(RunAllKernels(), one)) << "64 tasks on 3 threads";
}

// A lone task of n stages and computes its own channels (frames for the activation) and writes
// nothing else.
TEST_F(ConvModuleRuntime, TaskWritesItsUnitsOnly) {
  struct Case {
    int task, tasks;
  };
  // 80 channels do not divide evenly by 3 or 7, which exercises uneven splits, and 16 tasks exceed
  // the frames of the two shorter stacks, so empty ranges occur as well.
  const Case cases[] = {{0, 1}, {1, 3}, {2, 3}, {5, 16}, {15, 16}, {3, 7}};
  for (const Case& cs : cases) {
    for (const ConvMember& m : {ConvMember{false, 0}, ConvMember{true, 3}, ConvMember{false, 5}}) {
      SCOPED_TRACE(testing::Message() << m.name() << ", task " << cs.task << " of " << cs.tasks);
      const auto in = ConvInputs(m, 11);
      const std::vector<float> expected = ConvReference(m, in);
      launch_control::RunOnlyTask(cs.task, cs.tasks);
      const std::vector<float> out = RunOk(m.name(), in);
      // One launch stages the columns and one computes from them, and the lone task runs in both.
      // Its results can be right only if both launches give task t the same channels; otherwise it
      // would read columns that no task had staged.
      EXPECT_EQ(launch_control::LaunchCount(), 2);
      EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0) << "the runtime chooses the count";
      const zelkor::TaskRange mine = zelkor::SplitTask(cs.task, cs.tasks, kChannels);
      for (int c = 0; c < kChannels; ++c) {
        const bool written = !mine.empty() && c >= mine.begin && c < mine.end;
        for (int t = 0; t < m.T(); ++t) {
          const float want = written ? expected[c * m.T() + t] : Unwritten();
          ASSERT_EQ(Bits(out[c * m.T() + t]), Bits(want)) << "channel " << c << ", frame " << t;
        }
      }
    }
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(testing::Message() << ActivationName(s) << ", task " << cs.task << " of " << cs.tasks);
      const int T = kStacks[s].T;
      std::vector<float> y = RandomValues(kChannels * T, 12, -5.0f, 5.0f);
      const std::vector<float> expected = ActivationReference(T, y);
      launch_control::RunOnlyTask(cs.task, cs.tasks);
      const std::vector<float> out = RunOk(ActivationName(s), {y});
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      // The activation is split over frames, the rows of its output, so a task writes one
      // contiguous run of T * 80 values and reads across all channels.
      const zelkor::TaskRange mine = zelkor::SplitTask(cs.task, cs.tasks, T);
      for (int t = 0; t < T; ++t) {
        const bool written = !mine.empty() && t >= mine.begin && t < mine.end;
        for (int c = 0; c < kChannels; ++c) {
          const float want = written ? expected[t * kChannels + c] : Unwritten();
          ASSERT_EQ(Bits(out[t * kChannels + c]), Bits(want)) << "frame " << t << ", channel " << c;
        }
      }
    }
  }
}

TEST_F(ConvModuleRuntime, FailedScratchRequestReturnsMinusOneAndLaunchesNothing) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const ConvMember& m : AllConvMembers()) {
      SCOPED_TRACE(testing::Message() << m.name() << ", " << threads << " threads");
      launch_control::PassThrough();
      RuntimeTestFailWorkspaceRequest(1);
      const Outcome o = Call(m.name(), ConvInputs(m, 13));
      // Cleared right after the call and before the checks, so the failure setting applies to this
      // one run.
      RuntimeTestFailWorkspaceRequest(0);
      EXPECT_EQ(o.status, -1);
      // The scratch is requested before the first launch, so a refusal ends the kernel while the
      // output is still untouched.
      EXPECT_EQ(launch_control::LaunchCount(), 0);
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
      for (float v : o.out) ASSERT_EQ(Bits(v), Bits(Unwritten())) << "nothing is written";
    }
  }
  // The activation takes no scratch: a refused request is never made.
  for (int s = 0; s < 3; ++s) {
    RuntimeTestFailWorkspaceRequest(1);
    // Success with the first request set to fail shows that no request was made. The setting is
    // therefore still pending and has to be cleared before the next kernel.
    EXPECT_EQ(Call(ActivationName(s), {ActivationInput(kStacks[s].T, 14)}).status, 0) << ActivationName(s);
    RuntimeTestFailWorkspaceRequest(0);
  }
}

TEST_F(ConvModuleRuntime, SuccessReturnsTheScratch) {
  for (const ConvMember& m : AllConvMembers()) {
    launch_control::PassThrough();
    EXPECT_EQ(Call(m.name(), ConvInputs(m, 15)).status, 0) << m.name();
    // The expected count is 2 for each member and not a running total, so the call to PassThrough
    // has to come before every run.
    EXPECT_EQ(launch_control::LaunchCount(), 2) << m.name();
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0) << m.name();
  }
}

TEST_F(ConvModuleRuntime, FailedLaunchIsReturnedAtOnce) {
  std::vector<std::string> names;
  for (const ConvMember& m : AllConvMembers()) names.push_back(m.name());
  for (int s = 0; s < 3; ++s) names.push_back(ActivationName(s));
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const std::string& name : names) {
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      // The inputs are not filled in, since status, launch count and scratch are checked here and
      // the output values are not.
      KernelCall call(name);
      launch_control::FailTask(0);
      EXPECT_EQ(call.Run(), -1);
      // For a convolution this means the computing launch is skipped when staging fails, and the
      // check below that its scratch is still given back on that early return.
      EXPECT_EQ(launch_control::LaunchCount(), 1) << "no launch after a failed one";
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
      // A value other than the usual -1 tells a status that is passed through from one that is
      // replaced by a generic failure code.
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(call.Run(), -7) << "the launch's result, unchanged";
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

}  // namespace
