// The dequantizing epilogues that close every quantized linear layer (plain, with residual, with
// the mid-layer bypass, with the value-cache append, with the feed-forward activation, and the
// gated convolution-module form): the members against the graph and the model data, bit for bit
// against plain loops written here in the documented operation order, the documented worked
// values, evidence that each fused step is observable, the task split and failed launches.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.h"
#include "encoder/kernels/epilogue.h"
#include "encoder/network/encoder_graph.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_tensor.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::DenseName;
using quantized_test::KernelCall;
using quantized_test::MemberName;

constexpr uint32_t kUnwritten = 0x7F877777;  // a signalling-NaN pattern no epilogue produces
constexpr uint8_t kPadByte = 0x5A;
constexpr int kValueCacheWidth = 48;
constexpr int kConvChannels = 80;

template <typename To, typename From>
To BitCast(From from) {
  static_assert(sizeof(To) == sizeof(From), "same size");
  To to;
  memcpy(&to, &from, sizeof to);
  return to;
}

using quantized_test::Bits;
float FromBits(uint32_t b) { return BitCast<float>(b); }

std::vector<uint32_t> Bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = Bits(v[i]);
  return out;
}

// ---- The members, as documented: family, frames, width, cache length, feeding dense kernel. ----

enum class Tail { kPlain, kResidual, kBypass, kCacheAppend, kSoftplus, kGated };

const char* TailName(Tail tail) {
  switch (tail) {
    case Tail::kPlain: return "plain";
    case Tail::kResidual: return "residual";
    case Tail::kBypass: return "bypass";
    case Tail::kCacheAppend: return "cache append";
    case Tail::kSoftplus: return "feed-forward activation";
    case Tail::kGated: return "gated cache";
  }
  return "?";
}

struct MemberDoc {
  int T;      // frames
  int width;  // product columns
  int cache;  // cached rows (value cache) or columns (convolution cache); 0: none
  int dense;  // the dense kernel whose product it takes
};

struct FamilyDoc {
  const char* base;
  Tail tail;
  std::vector<MemberDoc> members;  // member k is named MemberName(base, k)
};

const FamilyDoc kFamilies[] = {
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add",
     Tail::kPlain,
     {{16, 80, 0, 0}, {16, 272, 0, 1}, {16, 180, 0, 4}, {8, 272, 0, 18}, {8, 180, 0, 21}, {4, 272, 0, 35},
      {4, 180, 0, 38}, {8, 160, 0, 52}}},
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add_add",
     Tail::kResidual,
     {{16, 80, 0, 3},  {16, 80, 0, 5},  {16, 80, 0, 7},  {16, 80, 0, 9},  {16, 80, 0, 13}, {16, 80, 0, 15},
      {16, 80, 0, 17}, {8, 80, 0, 20},  {8, 80, 0, 22},  {8, 80, 0, 24},  {8, 80, 0, 26},  {8, 80, 0, 30},
      {8, 80, 0, 32},  {8, 80, 0, 34},  {4, 80, 0, 37},  {4, 80, 0, 39},  {4, 80, 0, 41},  {4, 80, 0, 43},
      {4, 80, 0, 47},  {4, 80, 0, 49},  {4, 80, 0, 51}}},
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add_add_subtract_multiply_add",
     Tail::kBypass,
     {{16, 80, 0, 11}, {8, 80, 0, 28}, {4, 80, 0, 45}}},
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add_concatenate",
     Tail::kCacheAppend,
     {{16, 48, 128, 6}, {16, 48, 128, 12}, {8, 48, 64, 23}, {8, 48, 64, 29}, {4, 48, 32, 40}, {4, 48, 32, 46}}},
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add_subtract_exp_add_log_equal_where_multip_4c48fefa91f540de_",
     Tail::kSoftplus,
     {{16, 72, 0, 2}, {16, 96, 0, 10}, {16, 120, 0, 16}, {8, 72, 0, 19}, {8, 96, 0, 27}, {8, 120, 0, 33},
      {4, 72, 0, 36}, {4, 96, 0, 44}, {4, 120, 0, 50}}},
    {"tvmgen_default_fused_reshape_cast_multiply_multiply_add_strided_slice_strided_slice_sigmoid_mul_a401580945409867_",
     Tail::kGated,
     {{16, 160, 15, 8}, {16, 160, 15, 14}, {8, 160, 15, 25}, {8, 160, 15, 31}, {4, 160, 7, 42}, {4, 160, 7, 48}}},
};

// A model tensor of `count` floats, by its manifest name.
const float* ModelFloats(const std::string& name, size_t count) {
  const ModelTensor* t = model_tensor_find(name.c_str());
  if (t == nullptr || t->dtype != ModelDType::kFloat32 || t->byte_size != count * sizeof(float)) {
    throw std::runtime_error("no float32 model tensor " + name + " of " + std::to_string(count) + " values");
  }
  return static_cast<const float*>(t->data);
}

// One member with everything the reference needs, the constants read back from the model by name.
struct Member {
  std::string name;
  Tail tail;
  int T, width, cache, dense;
  int32_t bound;       // the largest |acc| the feeding layer can produce: K * 255 * 127
  const float* step;   // the weight step's model tensor
  float w;             // weight step
  const float* bias;   // [width]
  const float* c;      // mid-layer bypass weights [80], or NULL

  int acc_arg() const { return 0; }
  int scale_arg() const { return 1; }
  int out_arg() const {
    switch (tail) {
      case Tail::kPlain:
      case Tail::kSoftplus: return 2;
      case Tail::kResidual:
      case Tail::kCacheAppend: return 3;
      case Tail::kBypass:
      case Tail::kGated: return 4;
    }
    return -1;
  }
  int channels() const { return tail == Tail::kGated ? width / 2 : width; }
  // Output layout: `units()` parallel units of `unit_size()` contiguous values.
  int units() const { return tail == Tail::kGated ? kConvChannels : tail == Tail::kCacheAppend ? cache + T : T; }
  int unit_size() const { return tail == Tail::kGated ? cache + T : width; }
  int out_count() const { return units() * unit_size(); }
  int stack() const { return T == 16 ? 0 : T == 8 ? 1 : 2; }
};

std::vector<Member> BuildMembers() {
  std::vector<Member> out;
  for (const FamilyDoc& f : kFamilies) {
    for (size_t k = 0; k < f.members.size(); ++k) {
      const MemberDoc& d = f.members[k];
      Member m;
      m.name = MemberName(f.base, static_cast<int>(k));
      m.tail = f.tail;
      m.T = d.T;
      m.width = d.width;
      m.cache = d.cache;
      m.dense = d.dense;
      m.bound = zelkor::kDenseRows[d.dense].K * 255 * 127;
      m.step = ModelFloats("encoder_dense_step_" + std::to_string(d.dense), 1);
      m.w = *m.step;
      m.bias = ModelFloats("encoder_dense_bias_" + std::to_string(d.dense), d.width);
      m.c = f.tail == Tail::kBypass
                ? ModelFloats("encoder_stack" + std::to_string(m.stack()) + "_mid_bypass_weight", 80)
                : nullptr;
      out.push_back(m);
    }
  }
  return out;
}

const std::vector<Member>& Members() {
  static const std::vector<Member> members = BuildMembers();
  return members;
}

std::vector<const Member*> MembersOf(Tail tail) {
  std::vector<const Member*> out;
  for (const Member& m : Members()) {
    if (m.tail == tail) out.push_back(&m);
  }
  return out;
}

const Tail kTails[] = {Tail::kPlain, Tail::kResidual, Tail::kBypass, Tail::kCacheAppend, Tail::kSoftplus, Tail::kGated};

// ---- Inputs of one call. ----

struct Inputs {
  std::vector<int32_t> acc;    // [T, width]
  float scale = 0.0f;          // s_x
  std::vector<float> stream;   // residual r [T, 80] (residual, bypass)
  std::vector<float> layer;    // layer input a [T, 80] (bypass)
  std::vector<float> cache;    // [L, 48] or [80, P]
  std::vector<uint8_t> mask;   // [80, T], nonzero: the frame is forced to zero
};

// The float arguments of a member other than the output, with their values, in argument order.
std::vector<std::pair<int, const std::vector<float>*>> FloatInputs(const Member& m, const Inputs& in) {
  switch (m.tail) {
    case Tail::kResidual: return {{2, &in.stream}};
    case Tail::kBypass: return {{2, &in.stream}, {3, &in.layer}};
    case Tail::kCacheAppend: return {{2, &in.cache}};
    case Tail::kGated: return {{3, &in.cache}};
    default: return {};
  }
}

class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}

  int32_t Int(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen_); }
  float Real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }

  // Accumulators across the whole reachable range: the bounds and their neighbours, small values,
  // zero, and uniform values (for the front projection mostly beyond 2^24, where float() rounds).
  std::vector<int32_t> Accumulators(size_t count, int32_t bound) {
    std::vector<int32_t> acc(count);
    for (int32_t& a : acc) {
      switch (Int(0, 15)) {
        case 0: a = bound - Int(0, 2); break;
        case 1: a = -bound + Int(0, 2); break;
        case 2: a = 0; break;
        case 3:
        case 4: a = Int(-300, 300); break;
        default: a = Int(-bound, bound); break;
      }
    }
    return acc;
  }

  // A scale: zero, or log-uniform over a range that takes the activation's argument from tiny to
  // far past the exponential's overflow.
  float Scale(bool allow_zero) {
    if (allow_zero && Int(0, 5) == 0) return 0.0f;
    return expf(Real(logf(1e-6f), logf(1e3f)));
  }

  // Stream values of varied magnitude; with `specials`, also signed zeros, subnormals, infinities
  // and NaNs with assorted payloads (quiet and signalling, both signs).
  std::vector<float> Stream(size_t count, bool specials, bool nans) {
    std::vector<float> v(count);
    for (float& x : v) {
      const int kind = specials ? Int(0, 19) : 19;
      switch (kind) {
        case 0: x = -0.0f; break;
        case 1: x = 0.0f; break;
        case 2: x = FromBits(static_cast<uint32_t>(Int(1, 0x007FFFFF)) | (Int(0, 1) ? 0x80000000u : 0u)); break;
        case 3: x = Int(0, 1) ? INFINITY : -INFINITY; break;
        case 4:
        case 5:
          if (nans) {
            // Exponent all ones, a nonzero payload that may or may not have the quiet bit.
            x = FromBits(0x7F800000u | static_cast<uint32_t>(Int(1, 0x007FFFFF)) | (Int(0, 1) ? 0x80000000u : 0u));
            break;
          }
          [[fallthrough]];
        default: x = Real(-1.0f, 1.0f) * exp2f(static_cast<float>(Int(-12, 6))); break;
      }
    }
    return v;
  }

  // Mask bytes: a share of frames forced to zero, each by an arbitrary nonzero byte.
  std::vector<uint8_t> Mask(size_t count, int percent_true) {
    static const uint8_t kTrue[] = {1, 2, 0x80, 0xFF, 0x3C};
    std::vector<uint8_t> m(count);
    for (uint8_t& b : m) b = Int(0, 99) < percent_true ? kTrue[Int(0, 4)] : 0;
    return m;
  }

 private:
  std::mt19937 gen_;
};

Inputs RandomInputs(const Member& m, Random& rng, float scale, int mask_percent = 30) {
  Inputs in;
  in.acc = rng.Accumulators(static_cast<size_t>(m.T) * m.width, m.bound);
  in.scale = scale;
  const size_t stream = static_cast<size_t>(m.T) * 80;
  if (m.tail == Tail::kResidual || m.tail == Tail::kBypass) in.stream = rng.Stream(stream, true, true);
  // The layer input carries no NaN, so every NaN result comes from one operand and its payload is
  // determined whatever operand order the arithmetic uses.
  if (m.tail == Tail::kBypass) in.layer = rng.Stream(stream, true, false);
  if (m.tail == Tail::kCacheAppend) in.cache = rng.Stream(static_cast<size_t>(m.cache) * kValueCacheWidth, true, true);
  if (m.tail == Tail::kGated) {
    in.cache = rng.Stream(static_cast<size_t>(kConvChannels) * m.cache, true, true);
    in.mask = rng.Mask(static_cast<size_t>(kConvChannels) * m.T, mask_percent);
  }
  return in;
}

// ---- The plain reference, one operation per line in the documented order. ----

// Forms of the arithmetic: the documented one, and the nearby forms it must be told apart from.
enum class Form {
  kDocumented,
  kRoundedProduct,  // float(acc) * f rounded, then + bias
  kScaleTwoSteps,   // (float(acc) * s_x) * w instead of float(acc) * (s_x * w)
  kTailReordered,   // the tail computed in a nearby order (see ApplyTail)
};

float Dequantize(int32_t acc, float s_x, float w, float bias, Form form) {
  const float a = static_cast<float>(acc);  // nearest float32, ties to even
  if (form == Form::kScaleTwoSteps) return fmaf(a * s_x, w, bias);
  const float f = s_x * w;
  if (form == Form::kRoundedProduct) {
    const float p = a * f;
    return p + bias;
  }
  return fmaf(a, f, bias);
}

float ShiftedSoftplus4(float x, Form form) {
  const float u = x + (-4.0f);
  const float s = logf(expf(u) + 1.0f);
  const float g = s == INFINITY ? u : s;
  float v;
  if (form == Form::kTailReordered) {
    const float slope = x * (-0.08f);
    v = g + slope;
  } else {
    v = fmaf(x, -0.08f, g);
  }
  return v + (-0.035f);
}

float Gate(float a, float g, Form form) {
  const float e = expf(0.0f - g);
  const float sum = e + 1.0f;
  if (form == Form::kTailReordered) return a / sum;
  const float reciprocal = 1.0f / sum;
  return a * reciprocal;
}

std::vector<float> Reference(const Member& m, const Inputs& in, Form form = Form::kDocumented) {
  std::vector<float> out(static_cast<size_t>(m.out_count()));
  const Form dq = form == Form::kTailReordered ? Form::kDocumented : form;
  auto y = [&](int t, int n) { return Dequantize(in.acc[t * m.width + n], in.scale, m.w, m.bias[n], dq); };
  switch (m.tail) {
    case Tail::kPlain:
      for (int t = 0; t < m.T; ++t) {
        for (int n = 0; n < m.width; ++n) out[t * m.width + n] = y(t, n);
      }
      break;
    case Tail::kResidual:
      for (int t = 0; t < m.T; ++t) {
        for (int n = 0; n < 80; ++n) {
          const int i = t * 80 + n;
          if (form == Form::kTailReordered) {
            // The residual folded into the bias before the fused multiply-add.
            const float folded = m.bias[n] + in.stream[i];
            out[i] = fmaf(static_cast<float>(in.acc[i]), in.scale * m.w, folded);
          } else {
            out[i] = in.stream[i] + y(t, n);
          }
        }
      }
      break;
    case Tail::kBypass:
      for (int t = 0; t < m.T; ++t) {
        for (int n = 0; n < 80; ++n) {
          const int i = t * 80 + n;
          const float z = in.stream[i] + y(t, n);
          const float d = z - in.layer[i];
          if (form == Form::kTailReordered) {
            const float p = d * m.c[n];
            out[i] = in.layer[i] + p;
          } else {
            out[i] = fmaf(d, m.c[n], in.layer[i]);
          }
        }
      }
      break;
    case Tail::kCacheAppend:
      for (int i = 0; i < m.cache + m.T; ++i) {
        for (int n = 0; n < kValueCacheWidth; ++n) {
          out[i * kValueCacheWidth + n] = i < m.cache ? in.cache[i * kValueCacheWidth + n] : y(i - m.cache, n);
        }
      }
      break;
    case Tail::kSoftplus:
      for (int t = 0; t < m.T; ++t) {
        for (int n = 0; n < m.width; ++n) out[t * m.width + n] = ShiftedSoftplus4(y(t, n), form);
      }
      break;
    case Tail::kGated: {
      const int P = m.cache;
      for (int c = 0; c < kConvChannels; ++c) {
        for (int j = 0; j < P; ++j) out[c * (P + m.T) + j] = in.cache[c * P + j];
        for (int t = 0; t < m.T; ++t) {
          float v = 0.0f;
          if (in.mask[c * m.T + t] == 0) {
            const float g = y(t, kConvChannels + c);
            const float a = y(t, c);
            v = Gate(a, g, form);
          }
          out[c * (P + m.T) + P + t] = v;
        }
      }
      break;
    }
  }
  return out;
}

// ---- Calling a member. ----

void Load(KernelCall& call, const Member& m, const Inputs& in) {
  std::copy(in.acc.begin(), in.acc.end(), call.Data<int32_t>(m.acc_arg()));
  *call.Data<float>(m.scale_arg()) = in.scale;
  for (const auto& [arg, values] : FloatInputs(m, in)) std::copy(values->begin(), values->end(), call.Data<float>(arg));
  if (m.tail == Tail::kGated) std::copy(in.mask.begin(), in.mask.end(), call.Data<uint8_t>(2));
  // Every output value and the padding after it start as marks the kernel must overwrite or leave.
  call.FillBytes(m.out_arg(), kPadByte);
  std::fill_n(call.Data<uint32_t>(m.out_arg()), m.out_count(), kUnwritten);
}

// The storage bytes after the output's last value are still the padding mark.
bool PaddingUntouched(KernelCall& call, const Member& m) {
  const auto* p = call.Data<uint8_t>(m.out_arg());
  const size_t used = static_cast<size_t>(m.out_count()) * sizeof(float);
  const size_t storage = ((used + 7) / 8 + 1) * 8;
  return std::all_of(p + used, p + storage, [](uint8_t b) { return b == kPadByte; });
}

struct Result {
  int status;
  std::vector<uint32_t> bits;
};

// The row of a member's kernel.
int RowOf(const Member& m) {
  for (int r = 0; r < zelkor::kEpilogueRowCount; ++r) {
    if (m.name == zelkor::GetKernelSignature(zelkor::kEpilogueRows[r].id).name) return r;
  }
  return -1;
}

// The member's body in one form on the loaded arguments, as the registered kernel runs it after
// the argument check.
Result RunBody(const Member& m, const Inputs& in, zelkor::KernelPath path) {
  KernelCall call(m.name);
  Load(call, m, in);
  zelkor::KernelCall body{&call.signature(), {}, 0};
  for (int i = 0; i < call.num_args; ++i) body.data[i] = call.tensor[i].data;
  return {zelkor::RunEpilogueBody(RowOf(m), path, body), Bits(call.Values<float>(m.out_arg()))};
}

Result RunMember(const Member& m, const Inputs& in) {
  KernelCall call(m.name);
  Load(call, m, in);
  Result r{call.Run(), Bits(call.Values<float>(m.out_arg()))};
  EXPECT_TRUE(PaddingUntouched(call, m)) << m.name << ": wrote past its output";
  EXPECT_EQ(call.Values<int32_t>(m.acc_arg()), in.acc) << "the product is only read";
  for (const auto& [arg, values] : FloatInputs(m, in)) {
    EXPECT_EQ(Bits(call.Values<float>(arg)), Bits(*values)) << "argument " << arg << " is only read";
  }
  if (m.tail == Tail::kGated) {
    EXPECT_EQ(call.Values<uint8_t>(2), in.mask) << "the mask is only read";
  }
  return r;
}

// Indices where two results differ, and a description of the first.
std::string FirstDifference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int unit_size) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[160];
      snprintf(text, sizeof text, "first difference at unit %zu, value %zu: got %.9g (0x%08x), want %.9g (0x%08x)",
               i / unit_size, i % unit_size, FromBits(got[i]), got[i], FromBits(want[i]), want[i]);
      return text;
    }
  }
  return "";
}

int CountDifferences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

#define EXPECT_SAME_BITS(member, got, want) \
  EXPECT_EQ(FirstDifference((got), (want), (member).unit_size()), "") << (member).name

using EpilogueKernels = RuntimeDefaultsAfter<>;

// ---- The members against the generated rows, the graph and the model. ----

TEST(EpilogueMembers, AgreeWithTheRowsTheGraphAndTheModel) {
  ASSERT_EQ(Members().size(), 53u);
  ASSERT_EQ(zelkor::kEpilogueRowCount, 53);
  const nlohmann::json graph = nlohmann::json::parse(encoder_graph_json);
  const auto& nodes = graph.at("nodes");
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    const zelkor::EpilogueRow* row = nullptr;
    for (const zelkor::EpilogueRow& r : zelkor::kEpilogueRows) {
      if (m.name == zelkor::GetKernelSignature(r.id).name) row = &r;
    }
    ASSERT_NE(row, nullptr) << "no row";
    const zelkor::EpilogueTail tails[] = {zelkor::EpilogueTail::kPlain,       zelkor::EpilogueTail::kResidual,
                                          zelkor::EpilogueTail::kBypass,      zelkor::EpilogueTail::kCacheAppend,
                                          zelkor::EpilogueTail::kShiftedSoftplus4, zelkor::EpilogueTail::kGatedCache};
    EXPECT_EQ(row->tail, tails[static_cast<int>(m.tail)]);
    EXPECT_EQ(row->rows, m.T);
    EXPECT_EQ(row->width, m.width);
    EXPECT_EQ(row->cache, m.cache);
    EXPECT_EQ(row->step, m.step) << "the weight step of dense kernel " << m.dense;
    EXPECT_EQ(row->bias, m.bias) << "the bias of dense kernel " << m.dense;
    EXPECT_EQ(row->bypass, m.c);
    // The feeding dense kernel makes exactly this product.
    EXPECT_EQ(zelkor::kDenseRows[m.dense].M, m.T);
    EXPECT_EQ(zelkor::kDenseRows[m.dense].N, m.width);

    int node_count = 0;
    for (const auto& node : nodes) {
      if (!node.contains("attrs") || node["attrs"].at("func_name") != m.name) continue;
      ++node_count;
      const auto& inputs = node.at("inputs");
      EXPECT_EQ(nodes.at(inputs.at(0).at(0).get<int>())["attrs"].at("func_name"), DenseName(m.dense));
      EXPECT_EQ(nodes.at(inputs.at(1).at(0).get<int>())["attrs"].at("func_name"),
                "tvmgen_default_fused_maximum_minimum_subtract_divide");
    }
    EXPECT_EQ(node_count, 1) << "one graph node per member";

    KernelCall call(m.name);
    EXPECT_EQ(call.Count(m.out_arg()), m.out_count());
    EXPECT_EQ(call.signature().args[m.scale_arg()].ndim, 0);
  }
}

// ---- Bit for bit against the reference. ----

TEST_F(EpilogueKernels, MatchThePlainReferenceBitForBit) {
  uint32_t seed = 1;
  for (const Member& m : Members()) {
    Random rng(seed++);
    // The scale kernel's usual range, zero, and a random spread; the first pass lets every frame
    // of the gated members through.
    const float scales[] = {0.0f, 0.5f / (m.bound * m.w), 8.0f / (m.bound * m.w), rng.Scale(false), rng.Scale(false),
                            rng.Scale(true)};
    for (size_t k = 0; k < std::size(scales); ++k) {
      SCOPED_TRACE(testing::Message() << m.name << ", scale " << scales[k]);
      const Inputs in = RandomInputs(m, rng, scales[k], k == 0 ? 0 : 35);
      const Result r = RunMember(m, in);
      ASSERT_EQ(r.status, 0);
      EXPECT_SAME_BITS(m, r.bits, Bits(Reference(m, in)));
      // Both forms of the body: the registered kernel is the vector form, the scalar one its reference.
      for (zelkor::KernelPath path : {zelkor::KernelPath::kVector, zelkor::KernelPath::kScalar}) {
        const Result form = RunBody(m, in, path);
        ASSERT_EQ(form.status, 0);
        EXPECT_SAME_BITS(m, form.bits, r.bits);
      }
    }
  }
}

TEST_F(EpilogueKernels, UnknownBodyMemberIsRefused) {
  const zelkor::KernelCall none{nullptr, {}, 0};
  for (int member : {-1, zelkor::kEpilogueRowCount}) {
    for (zelkor::KernelPath path : {zelkor::KernelPath::kScalar, zelkor::KernelPath::kVector}) {
      EXPECT_EQ(zelkor::RunEpilogueBody(member, path, none), -1);
    }
  }
}

TEST_F(EpilogueKernels, CachedValuesAreCopiedBitForBit) {
  // Signed zeros and NaNs of every kind, in every cached position.
  const uint32_t patterns[] = {0x80000000u, 0x00000000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF812345u,
                               0x7FBFFFFFu, 0x00000001u, 0x807FFFFFu, 0x7F800000u};
  for (Tail tail : {Tail::kCacheAppend, Tail::kGated}) {
    for (const Member* m : MembersOf(tail)) {
      SCOPED_TRACE(m->name);
      Random rng(77);
      Inputs in = RandomInputs(*m, rng, rng.Scale(false), 100);
      for (size_t i = 0; i < in.cache.size(); ++i) in.cache[i] = FromBits(patterns[i % std::size(patterns)]);
      const Result r = RunMember(*m, in);
      ASSERT_EQ(r.status, 0);
      for (int u = 0; u < m->units(); ++u) {
        for (int j = 0; j < m->unit_size(); ++j) {
          const int i = u * m->unit_size() + j;
          if (tail == Tail::kCacheAppend && u < m->cache) {
            ASSERT_EQ(r.bits[i], Bits(in.cache[i])) << "cache row " << u << ", value " << j;
          } else if (tail == Tail::kGated && j < m->cache) {
            ASSERT_EQ(r.bits[i], Bits(in.cache[u * m->cache + j])) << "channel " << u << ", cached column " << j;
          } else if (tail == Tail::kGated) {
            ASSERT_EQ(r.bits[i], 0u) << "every frame is masked: exactly +0.0";
          }
        }
      }
      if (tail == Tail::kCacheAppend) {
        // Row L holds the chunk's first new frame, row L+T-1 its last.
        const std::vector<float> want = Reference(*m, in);
        for (int n = 0; n < kValueCacheWidth; ++n) {
          EXPECT_EQ(r.bits[m->cache * kValueCacheWidth + n],
                    Bits(fmaf(static_cast<float>(in.acc[n]), in.scale * m->w, m->bias[n])));
          const int last = (m->cache + m->T - 1) * kValueCacheWidth + n;
          EXPECT_EQ(r.bits[last], Bits(want[last]));
        }
      }
    }
  }
}

// ---- The documented worked values. ----

// The front projection converts its accumulators to the nearest float32 (ties to even) before the
// fused multiply-add: an accumulator gives the same output as the integer its float equals.
TEST_F(EpilogueKernels, FrontProjectionRoundsLargeAccumulators) {
  struct Case {
    int32_t acc;
    int32_t as_float;
  };
  const Case cases[] = {
      {16777217, 16777216},   {16777219, 16777220},  {-16777217, -16777216}, {16777218, 16777218},
      {33554435, 33554436},   {33554433, 33554432},  {78760320, 78760320},   {78760321, 78760320},
      {-78760323, -78760320}, {2147483647 / 32, 67108864}, {16777216, 16777216}, {12345678, 12345678}, {33554434, 33554432},
  };
  const Member& m = *MembersOf(Tail::kPlain).front();
  ASSERT_EQ(m.dense, 0);
  ASSERT_GE(m.bound, 78760320);
  for (const Case& c : cases) ASSERT_EQ(static_cast<float>(c.acc), static_cast<float>(c.as_float)) << c.acc;
  // f near 1, so outputs of neighbouring representable integers differ.
  const float scale = 1.0f / m.w;
  Inputs in;
  in.scale = scale;
  in.acc.assign(static_cast<size_t>(m.T) * m.width, 0);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const int col = static_cast<int>(k) * 5 % m.width;
    in.acc[0 * m.width + col] = cases[k].acc;
    in.acc[1 * m.width + col] = cases[k].as_float;
  }
  const Result r = RunMember(m, in);
  ASSERT_EQ(r.status, 0);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].acc);
    const int col = static_cast<int>(k) * 5 % m.width;
    EXPECT_EQ(r.bits[col], r.bits[m.width + col]);
    EXPECT_EQ(r.bits[col], Bits(fmaf(static_cast<float>(cases[k].as_float), scale * m.w, m.bias[col])));
  }
  // The conversion is observable: 16,777,216 and 16,777,218 give different outputs.
  in.acc[2 * m.width] = 16777218;
  in.acc[3 * m.width] = 16777216;
  const Result neighbours = RunMember(m, in);
  EXPECT_NE(neighbours.bits[2 * m.width], neighbours.bits[3 * m.width]);
}

// What every member writes when the activation is zero everywhere (s_x = 0), from the biases alone.
std::vector<float> AtZeroScale(const Member& m, const Inputs& in) {
  std::vector<float> out(static_cast<size_t>(m.out_count()));
  for (int u = 0; u < m.units(); ++u) {
    for (int j = 0; j < m.unit_size(); ++j) {
      const int i = u * m.unit_size() + j;
      switch (m.tail) {
        case Tail::kPlain: out[i] = m.bias[j]; break;
        case Tail::kResidual: out[i] = in.stream[i] + m.bias[j]; break;
        case Tail::kBypass: out[i] = fmaf((in.stream[i] + m.bias[j]) - in.layer[i], m.c[j], in.layer[i]); break;
        case Tail::kCacheAppend: out[i] = u < m.cache ? in.cache[i] : m.bias[j]; break;
        case Tail::kSoftplus: out[i] = ShiftedSoftplus4(m.bias[j], Form::kDocumented); break;
        case Tail::kGated:
          if (j < m.cache) {
            out[i] = in.cache[u * m.cache + j];
          } else if (in.mask[u * m.T + (j - m.cache)] != 0) {
            out[i] = 0.0f;
          } else {
            out[i] = m.bias[u] * (1.0f / (expf(0.0f - m.bias[kConvChannels + u]) + 1.0f));
          }
          break;
      }
    }
  }
  return out;
}

TEST_F(EpilogueKernels, ZeroScaleLeavesTheBiasesThroughTheTail) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Random rng(5);
    Inputs in = RandomInputs(m, rng, 0.0f);
    in.stream = rng.Stream(in.stream.size(), false, false);
    in.layer = rng.Stream(in.layer.size(), false, false);
    const Result r = RunMember(m, in);
    ASSERT_EQ(r.status, 0);
    EXPECT_SAME_BITS(m, r.bits, Bits(AtZeroScale(m, in)));
    // An all-zero product as the scale kernel's zero case comes with.
    std::fill(in.acc.begin(), in.acc.end(), 0);
    EXPECT_SAME_BITS(m, RunMember(m, in).bits, Bits(AtZeroScale(m, in)));
  }
}

float NextFloat(float x, int steps) {
  for (; steps > 0; --steps) x = nextafterf(x, INFINITY);
  for (; steps < 0; ++steps) x = nextafterf(x, -INFINITY);
  return x;
}

// An accumulator and a non-negative scale that dequantize exactly to `target` in some column of
// [first, end): acc = ±2^k, and s_x searched so that fl(s_x * w) * acc + bias rounds to target.
struct ExactValue {
  bool found = false;
  int column = 0;
  int32_t acc = 0;
  float scale = 0.0f;
};

ExactValue FindExactValue(const Member& m, int first, int end, float target) {
  for (int col = first; col < end; ++col) {
    const float b = m.bias[col];
    for (int k = 0; (1 << k) <= m.bound; ++k) {
      for (int32_t sign : {1, -1}) {
        const int32_t acc = sign * (1 << k);
        const double s = (static_cast<double>(target) - b) / acc / m.w;
        if (!(s > 0.0)) continue;
        for (int d = -6; d <= 6; ++d) {
          const float scale = NextFloat(static_cast<float>(s), d);
          if (Dequantize(acc, scale, m.w, b, Form::kDocumented) == target) return {true, col, acc, scale};
        }
      }
    }
  }
  return {};
}

TEST_F(EpilogueKernels, FeedForwardActivationWorkedValues) {
  struct Case {
    float x;
    double documented;
    double tolerance;
  };
  const Case cases[] = {
      {4.0f, 0.3381472, 1e-7},   // u = 0: ln 2 - 0.32 - 0.035
      {0.0f, -0.0168500, 1e-7},  //
      {100.0f, 87.965, 1e-5},    // expf(96) overflows; the guard takes u = 96
      {-200.0f, 15.965, 1e-5},   // e^u is 0: only the slope remains
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    const float value = ShiftedSoftplus4(c.x, Form::kDocumented);
    EXPECT_NEAR(value, c.documented, c.tolerance);
    EXPECT_TRUE(isfinite(value));
    for (const Member* m : MembersOf(Tail::kSoftplus)) {
      SCOPED_TRACE(m->name);
      const ExactValue e = FindExactValue(*m, 0, m->width, c.x);
      ASSERT_TRUE(e.found) << "no accumulator and scale give x exactly";
      Random rng(11);
      Inputs in = RandomInputs(*m, rng, e.scale);
      for (int t = 0; t < m->T; ++t) in.acc[t * m->width + e.column] = e.acc;
      const Result r = RunMember(*m, in);
      ASSERT_EQ(r.status, 0);
      for (int t = 0; t < m->T; ++t) ASSERT_EQ(r.bits[t * m->width + e.column], Bits(value)) << "row " << t;
      EXPECT_SAME_BITS(*m, r.bits, Bits(Reference(*m, in)));
    }
  }
  // Far above the knee the output grows as 0.92 x - 4.035 (finite past the guard), far below it
  // as -0.08 x - 0.035.
  for (float x : {90.0f, 1000.0f, 1e6f}) {
    EXPECT_TRUE(isfinite(ShiftedSoftplus4(x, Form::kDocumented)));
    EXPECT_NEAR(ShiftedSoftplus4(x, Form::kDocumented), 0.92 * x - 4.035, 1e-6 * x + 1e-4);
  }
  for (float x : {-30.0f, -1000.0f, -1e6f}) {
    EXPECT_NEAR(ShiftedSoftplus4(x, Form::kDocumented), -0.08 * x - 0.035, -1e-6 * x + 1e-4);
  }
}

TEST_F(EpilogueKernels, BypassGivesTheLayerInputWhereTheStreamEqualsIt) {
  for (const Member* m : MembersOf(Tail::kBypass)) {
    SCOPED_TRACE(m->name);
    Random rng(21);
    Inputs in = RandomInputs(*m, rng, 4.0f / (m->bound * m->w));
    in.stream = rng.Stream(in.stream.size(), false, false);
    // a = r + y exactly, so (r + y) - a is 0 and the mix returns a.
    for (int t = 0; t < m->T; ++t) {
      for (int n = 0; n < 80; ++n) {
        const int i = t * 80 + n;
        in.layer[i] = in.stream[i] + Dequantize(in.acc[i], in.scale, m->w, m->bias[n], Form::kDocumented);
      }
    }
    const Result r = RunMember(*m, in);
    ASSERT_EQ(r.status, 0);
    EXPECT_SAME_BITS(*m, r.bits, Bits(in.layer));
  }
}

TEST_F(EpilogueKernels, GatedWorkedValues) {
  for (const Member* m : MembersOf(Tail::kGated)) {
    SCOPED_TRACE(m->name);
    const int P = m->cache;
    // A gate of exactly 0 (sigmoid 0.5) halves the value.
    const ExactValue e = FindExactValue(*m, kConvChannels, m->width, 0.0f);
    ASSERT_TRUE(e.found) << "no accumulator and scale give a zero gate";
    const int c = e.column - kConvChannels;
    Random rng(31);
    Inputs in = RandomInputs(*m, rng, e.scale, 0);
    for (int t = 0; t < m->T; ++t) in.acc[t * m->width + e.column] = e.acc;
    // A masked frame in that channel gives exactly +0.0 and leaves the cache alone.
    in.mask[c * m->T + 1] = 1;
    const Result r = RunMember(*m, in);
    ASSERT_EQ(r.status, 0);
    for (int t = 0; t < m->T; ++t) {
      const float a = Dequantize(in.acc[t * m->width + c], in.scale, m->w, m->bias[c], Form::kDocumented);
      ASSERT_EQ(r.bits[c * (P + m->T) + P + t], Bits(t == 1 ? 0.0f : a * 0.5f)) << "frame " << t;
    }
    for (int j = 0; j < P; ++j) ASSERT_EQ(r.bits[c * (P + m->T) + j], Bits(in.cache[c * P + j]));
    EXPECT_SAME_BITS(*m, r.bits, Bits(Reference(*m, in)));
  }
}

// ---- Each fused step shows in the results. ----

// For one member of each tail, every nearby form of the arithmetic differs from the kernel's
// output somewhere, while the documented form matches it everywhere.
TEST_F(EpilogueKernels, EveryFusedStepIsObservable) {
  struct Case {
    Tail tail;
    std::vector<Form> alternatives;
  };
  const Case cases[] = {
      {Tail::kPlain, {Form::kRoundedProduct, Form::kScaleTwoSteps}},
      {Tail::kResidual, {Form::kRoundedProduct, Form::kScaleTwoSteps, Form::kTailReordered}},
      {Tail::kBypass, {Form::kRoundedProduct, Form::kScaleTwoSteps, Form::kTailReordered}},
      {Tail::kCacheAppend, {Form::kRoundedProduct, Form::kScaleTwoSteps}},
      {Tail::kSoftplus, {Form::kRoundedProduct, Form::kScaleTwoSteps, Form::kTailReordered}},
      {Tail::kGated, {Form::kRoundedProduct, Form::kScaleTwoSteps, Form::kTailReordered}},
  };
  for (const Case& c : cases) {
    for (const Member* m : {MembersOf(c.tail).front(), MembersOf(c.tail).back()}) {
      SCOPED_TRACE(testing::Message() << TailName(c.tail) << ": " << m->name);
      Random rng(41);
      Inputs in = RandomInputs(*m, rng, 8.0f / (m->bound * m->w), 0);
      in.stream = rng.Stream(in.stream.size(), false, false);
      in.layer = rng.Stream(in.layer.size(), false, false);
      const Result r = RunMember(*m, in);
      ASSERT_EQ(r.status, 0);
      EXPECT_SAME_BITS(*m, r.bits, Bits(Reference(*m, in)));
      for (Form form : c.alternatives) {
        EXPECT_GT(CountDifferences(r.bits, Bits(Reference(*m, in, form))), 0)
            << "form " << static_cast<int>(form) << " is not told apart";
      }
    }
  }
}

// ---- Task split, threads and failures. ----

// The task ranges of the documented split: chunk = ceil(U / n), task t takes [t*chunk, min(...)).
std::pair<int, int> TaskUnits(int task, int tasks, int units) {
  const int chunk = (units + tasks - 1) / tasks;
  const int first = task * chunk;
  return {first, std::min(first + chunk, units)};
}

TEST_F(EpilogueKernels, EachTaskWritesItsUnitsOnly) {
  for (Tail tail : kTails) {
    for (const Member* m : {MembersOf(tail).front(), MembersOf(tail).back()}) {
      Random rng(51);
      const Inputs in = RandomInputs(*m, rng, rng.Scale(false));
      const std::vector<uint32_t> want = Bits(Reference(*m, in));
      for (int tasks : {1, 3, 7, m->units() + 5}) {
        for (int t = 0; t < tasks; ++t) {
          SCOPED_TRACE(testing::Message() << m->name << ", task " << t << " of " << tasks);
          launch_control::RunOnlyTask(t, tasks);
          const Result r = RunMember(*m, in);
          ASSERT_EQ(r.status, 0);
          EXPECT_EQ(launch_control::LaunchCount(), 1);
          EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0) << "the runtime chooses the count";
          const auto [first, end] = TaskUnits(t, tasks, m->units());
          for (int i = 0; i < m->out_count(); ++i) {
            const int unit = i / m->unit_size();
            ASSERT_EQ(r.bits[i], unit >= first && unit < end ? want[i] : kUnwritten) << "unit " << unit;
          }
        }
      }
    }
  }
}

std::vector<Inputs> FixedInputs() {
  std::vector<Inputs> inputs;
  uint32_t seed = 600;
  for (const Member& m : Members()) {
    Random rng(seed++);
    inputs.push_back(RandomInputs(m, rng, 2.0f / (m.bound * m.w)));
  }
  return inputs;
}

std::vector<std::vector<uint32_t>> RunAll(const std::vector<Inputs>& inputs) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t k = 0; k < Members().size(); ++k) {
    const Result r = RunMember(Members()[k], inputs[k]);
    EXPECT_EQ(r.status, 0) << Members()[k].name;
    out.push_back(r.bits);
  }
  return out;
}

TEST_F(EpilogueKernels, ResultsDoNotDependOnThreadsOrTasks) {
  const std::vector<Inputs> inputs = FixedInputs();
  RuntimeTestSetThreadCount(1);
  const auto one = RunAll(inputs);
  for (size_t k = 0; k < Members().size(); ++k) {
    EXPECT_SAME_BITS(Members()[k], one[k], Bits(Reference(Members()[k], inputs[k])));
  }
  for (int threads : {3, 16}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    RuntimeTestSetThreadCount(threads);
    ASSERT_EQ(RuntimeTestThreadCount(), threads);
    EXPECT_EQ(RunAll(inputs), one);
  }
  // More tasks than units (rows, cache rows plus new rows, or channels) leave the surplus idle.
  RuntimeTestSetThreadCount(3);
  for (int tasks : {2, 5, 17, 81, 200}) {
    SCOPED_TRACE(testing::Message() << tasks << " tasks on 3 threads");
    RuntimeTestForceTaskCount(tasks);
    EXPECT_EQ(RunAll(inputs), one);
  }
}

TEST_F(EpilogueKernels, FailedTaskReachesTheCaller) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Member& m : Members()) {
      SCOPED_TRACE(testing::Message() << m.name << ", " << threads << " threads");
      KernelCall call(m.name);
      for (int task : {0, threads - 1}) {
        launch_control::FailTask(task);
        EXPECT_EQ(call.Run(), -1);
        EXPECT_EQ(launch_control::LaunchCount(), 1);
      }
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(call.Run(), -7) << "the launch's result, unchanged";
      launch_control::PassThrough();
      EXPECT_EQ(call.Run(), 0);
    }
  }
}

TEST_F(EpilogueKernels, TakeNoWorkspace) {
  const std::vector<Inputs> inputs = FixedInputs();
  RuntimeTestSetThreadCount(3);
  const auto expected = RunAll(inputs);
  // The next request fails; if no epilogue asks, it is still pending afterwards.
  RuntimeTestFailWorkspaceRequest(1);
  EXPECT_EQ(RunAll(inputs), expected);
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
  void* block = TVMBackendAllocWorkspace(1, 0, 64, 2, 32);
  EXPECT_EQ(block, nullptr) << "an epilogue took workspace";
  if (block != nullptr) TVMBackendFreeWorkspace(1, 0, block);
}

}  // namespace
