// The vector forms of the element-wise and row-wise kinds (the convolution modules' activation
// and one-dimensional convolutions, the attention softmax, the range reductions, the normalisation, the frame-rate reductions, the nonlinear attention) against their scalar forms, bit for bit, for every
// member: plain ranges, both regimes of the activation, values of every magnitude with signed
// zeros, subnormals, infinities and NaNs, and the inputs where a fold's order shows (a zero of
// either sign as the result, a NaN anywhere or last).
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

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
};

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
      for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        SCOPED_TRACE(testing::Message() << kind.name << " " << name << ", case " << c);
        KernelCall call(name);
        const int out = call.num_args - 1;
        const uint32_t seed = static_cast<uint32_t>(member * 131 + c);
        std::mt19937 gen(seed);
        for (int i = 0; i < out; ++i) {
          path_test::Fill(call.Data<float>(i), call.Count(i), cases[c].draw, seed + 100 * i);
          Reshape(call.Data<float>(i), call.Count(i), cases[c].shape, gen);
        }
        const zelkor::KernelCall body = path_test::BodyCall(call);
        std::vector<float> registered, vector, scalar;
        call.FillBytes(out, 0x77);
        ASSERT_EQ(call.Run(), 0);
        registered = call.Values<float>(out);
        call.FillBytes(out, 0x77);
        ASSERT_EQ(kind.run(member, KernelPath::kVector, body), 0);
        vector = call.Values<float>(out);
        call.FillBytes(out, 0x55);
        ASSERT_EQ(kind.run(member, KernelPath::kScalar, body), 0);
        scalar = call.Values<float>(out);
        EXPECT_TRUE(path_test::SameValues(vector, scalar));
        EXPECT_TRUE(path_test::SameValues(registered, vector)) << "the registered kernel runs the vector form";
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
