// The vector forms of the element-wise and row-wise kinds (the convolution modules' activation
// and one-dimensional convolutions, the attention softmax, the range reductions, the
// normalisation, the frame-rate reductions, the nonlinear attention) and of the strided copies
// against their scalar forms, bit for bit, for every member: plain ranges, both regimes of the
// activation, values of every magnitude with signed zeros, subnormals, infinities and NaNs, and
// the inputs where a fold's order shows (a zero of either sign as the result, a NaN anywhere or
// last). The copies get arbitrary bit patterns, signalling NaNs with payloads among them, and must
// keep every bit.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "path_compare.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using path_test::Draw;
using quantized_test::KernelCall;
using zelkor::KernelPath;

struct Kind {
  const char* name;
  int members;
  zelkor::KernelId (*id)(int member);
  int (*run)(int32_t member, KernelPath path, const zelkor::KernelCall& call);
  bool moves_bits = false;  // only moves elements: fed any bit pattern, every output bit compared
};

const Kind kKinds[] = {
    {"conv1d", zelkor::kConv1dRowCount, [](int m) { return zelkor::kConv1dRows[m].id; }, zelkor::RunConv1dBody},
    {"conv activation", zelkor::kConvActivationRowCount, [](int m) { return zelkor::kConvActivationRows[m].id; },
     zelkor::RunConvActivationBody},
    {"softmax", zelkor::kSoftmaxRowCount, [](int m) { return zelkor::kSoftmaxRows[m].id; }, zelkor::RunSoftmaxBody},
    {"range", zelkor::kRangeRowCount, [](int m) { return zelkor::kRangeRows[m].id; }, zelkor::RunRangeBody},
    {"mean square", zelkor::kMeanSquareRowCount, [](int m) { return zelkor::kMeanSquareRows[m].id; },
     zelkor::RunMeanSquareBody},
    {"normalize", zelkor::kNormalizeRowCount, [](int m) { return zelkor::kNormalizeRows[m].id; },
     zelkor::RunNormalizeBody},
    {"downsample", zelkor::kDownsampleRowCount, [](int m) { return zelkor::kDownsampleRows[m].id; },
     zelkor::RunDownsampleBody},
    {"nonlinear values", zelkor::kNonlinValuesRowCount, [](int m) { return zelkor::kNonlinValuesRows[m].id; },
     zelkor::RunNonlinValuesBody},
    {"nonlinear gate", zelkor::kNonlinGateRowCount, [](int m) { return zelkor::kNonlinGateRows[m].id; },
     zelkor::RunNonlinGateBody},
    {"strided copy", zelkor::kStridedCopyRowCount, [](int m) { return zelkor::kStridedCopyRows[m].id; },
     zelkor::RunStridedCopyBody, true},
};

// Bit patterns for a kernel that moves elements: random words, one in four a value that a move
// through a float register could alter or that sorts oddly (signalling and quiet NaNs with
// payloads, zeros of both signs, subnormals, infinities). Any element size: the words are cut
// into the argument's bytes.
void FillBits(uint8_t* bytes, int64_t count, uint32_t seed) {
  static const uint32_t kSpecial[] = {0x7f800001u, 0xffa00005u, 0x7fc12345u, 0xffffffffu, 0x80000000u,
                                      0x00000000u, 0x00000001u, 0x807fffffu, 0x7f800000u, 0xff800000u};
  std::mt19937 gen(seed);
  for (int64_t k = 0; k < count; k += 4) {
    const uint32_t word = gen() % 4 == 0 ? kSpecial[gen() % (sizeof kSpecial / sizeof kSpecial[0])] : gen();
    memcpy(bytes + k, &word, count - k < 4 ? count - k : 4);
  }
}

int64_t ByteCount(const KernelCall& call, int i) { return call.Count(i) * ((call.tensor[i].dtype.bits + 7) / 8); }

std::vector<uint8_t> Bytes(const KernelCall& call, int i) {
  const auto* p = static_cast<const uint8_t*>(call.tensor[i].data);
  return std::vector<uint8_t>(p, p + ByteCount(call, i));
}

testing::AssertionResult SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return testing::AssertionFailure() << got.size() << " bytes, expected " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return testing::AssertionFailure() << "byte " << i << ": " << int{got[i]} << ", expected " << int{want[i]};
    }
  }
  return testing::AssertionSuccess();
}

std::vector<float> AsFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// How the inputs are made beyond the common draws.
enum class Shape {
  kDrawn,            // the draw alone
  kZerosOnTop,       // every value at or below zero, zeros of both signs among them: a zero maximum
  kZerosAtBottom,    // every value at or above zero, zeros of both signs: a zero minimum
  kOneNaN,           // one NaN somewhere in the first half
  kNaNLast,          // a NaN as the very last element
};

void Reshape(float* x, int64_t count, Shape shape, std::mt19937& gen) {
  switch (shape) {
    case Shape::kDrawn:
      break;
    case Shape::kZerosOnTop:
    case Shape::kZerosAtBottom:
      for (int64_t i = 0; i < count; ++i) {
        const float magnitude = fabsf(x[i]);
        const float zero = gen() % 2 == 0 ? 0.0f : -0.0f;
        const float v = gen() % 4 == 0 ? zero : (isnan(magnitude) ? 1.0f : magnitude);
        x[i] = shape == Shape::kZerosOnTop ? (v == 0.0f ? v : -v) : v;
      }
      break;
    case Shape::kOneNaN:
      x[gen() % ((count + 1) / 2)] = NAN;
      break;
    case Shape::kNaNLast:
      x[count - 1] = NAN;
      break;
  }
}

using VectorForms = RuntimeDefaultsAfter<>;

TEST_F(VectorForms, GiveTheScalarBitsForEveryMember) {
  struct Case {
    Draw draw;
    Shape shape;
  };
  const Case cases[] = {{Draw::kUnit, Shape::kDrawn},         {Draw::kWide, Shape::kDrawn},
                        {Draw::kEveryMagnitude, Shape::kDrawn}, {Draw::kUnit, Shape::kZerosOnTop},
                        {Draw::kUnit, Shape::kZerosAtBottom},  {Draw::kWide, Shape::kOneNaN},
                        {Draw::kWide, Shape::kNaNLast}};
  for (const Kind& kind : kKinds) {
    for (int member = 0; member < kind.members; ++member) {
      const char* name = zelkor::GetKernelSignature(kind.id(member)).name;
      // A move has no regimes to reach: one case of bit patterns.
      const size_t case_count = kind.moves_bits ? 1 : sizeof cases / sizeof cases[0];
      for (size_t c = 0; c < case_count; ++c) {
        SCOPED_TRACE(testing::Message() << kind.name << " " << name << ", case " << c);
        KernelCall call(name);
        const int out = call.num_args - 1;
        const uint32_t seed = static_cast<uint32_t>(member * 131 + c);
        std::mt19937 gen(seed);
        for (int i = 0; i < out; ++i) {
          if (kind.moves_bits) {
            FillBits(call.Data<uint8_t>(i), ByteCount(call, i), seed + 100 * i);
            continue;
          }
          path_test::Fill(call.Data<float>(i), call.Count(i), cases[c].draw, seed + 100 * i);
          Reshape(call.Data<float>(i), call.Count(i), cases[c].shape, gen);
        }
        const zelkor::KernelCall body = path_test::BodyCall(call);
        std::vector<uint8_t> registered, vector, scalar;
        call.FillBytes(out, 0x77);
        ASSERT_EQ(call.Run(), 0);
        registered = Bytes(call, out);
        call.FillBytes(out, 0x77);
        ASSERT_EQ(kind.run(member, KernelPath::kVector, body), 0);
        vector = Bytes(call, out);
        call.FillBytes(out, 0x55);
        ASSERT_EQ(kind.run(member, KernelPath::kScalar, body), 0);
        scalar = Bytes(call, out);
        if (kind.moves_bits) {
          EXPECT_TRUE(SameBytes(vector, scalar));
          EXPECT_TRUE(SameBytes(registered, vector)) << "the registered kernel runs the vector form";
        } else {
          EXPECT_TRUE(path_test::SameValues(AsFloats(vector), AsFloats(scalar)));
          EXPECT_TRUE(path_test::SameValues(AsFloats(registered), AsFloats(vector)))
              << "the registered kernel runs the vector form";
        }
      }
    }
  }
}

TEST_F(VectorForms, ZeroResultsKeepTheSerialFoldsSign) {
  // Guards the comparison above: the cases where the order shows do reach a zero of the later sign.
  for (int member = 0; member < zelkor::kRangeRowCount; ++member) {
    const zelkor::RangeRow& row = zelkor::kRangeRows[member];
    SCOPED_TRACE(member);
    KernelCall call(zelkor::GetKernelSignature(row.id).name);
    float* x = call.Data<float>(0);
    const float first = row.minimum ? 0.0f : -0.0f, last = row.minimum ? -0.0f : 0.0f;
    for (int64_t i = 0; i < call.Count(0); ++i) x[i] = row.minimum ? 1.0f : -1.0f;
    // The earlier zero in a higher lane than the later one, for lanes of 4 or 8.
    x[7] = first;
    x[call.Count(0) - 8] = last;
    for (KernelPath path : {KernelPath::kScalar, KernelPath::kVector}) {
      ASSERT_EQ(zelkor::RunRangeBody(member, path, path_test::BodyCall(call)), 0);
      const float got = call.Values<float>(1)[0];
      EXPECT_EQ(got, 0.0f);
      EXPECT_EQ(signbit(got), signbit(last)) << "the later zero stays";
    }
  }
}

TEST_F(VectorForms, UnknownMemberIsRefused) {
  const zelkor::KernelCall none{nullptr, {}, 0};
  for (const Kind& kind : kKinds) {
    for (int member : {-1, kind.members}) {
      for (KernelPath path : {KernelPath::kScalar, KernelPath::kVector}) EXPECT_EQ(kind.run(member, path, none), -1);
    }
  }
}

}  // namespace
