// Range, scale and quantizer results bit for bit, through the kernels' entries, on every one of
// the 20 activation shapes.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "encoder/kernels/activation_quantizer.h"
#include "encoder/kernels/range_reduction.h"
#include "kernel_call.h"

namespace {

using quantized_test::KernelCall;
using quantized_test::MemberName;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using quantized_test::Bits;

// Copying the bytes keeps the exact pattern, so NaN and signed-zero encodings reach the kernels
// unchanged.
float FromBits(uint32_t b) {
  float f;
  memcpy(&f, &b, sizeof f);
  return f;
}

constexpr uint32_t kNaNBits = 0x7FC00000;  // any NaN compares equal to this in SameFloat

// Comparing bits rather than values keeps +0 and -0 apart: the row ending in -0 expects
// 0x80000000, which == would also accept as 0x00000000.
bool SameFloat(uint32_t expected, float actual) {
  if (expected == kNaNBits) return isnan(actual);
  return Bits(actual) == expected;
}

// An activation filled with `fill` whose last elements are `tail`. A row either measures the range
// with the kernels or hands the quantizer a given scale and minimum.
struct NumericsRow {
  const char* what;
  float fill;
  // May be empty, in which case the fill covers the whole activation.
  std::vector<float> tail;
  // When false, the range and scale kernels are not run and `maximum` is not read.
  bool measured;
  uint32_t maximum, minimum, scale;  // bits: the kernels' results, or the given scale and minimum
  int32_t zero_point;
  // Expected code of each element ahead of the tail.
  int16_t fill_code;
  // Must hold one code per tail element, since it is indexed by the tail's positions.
  std::vector<int16_t> tail_codes;
};

// Codes are not shifted by the zero point z: they are the rounded x / scale, limited to -z .. 255
// - z, and a NaN quotient gives the upper limit. In the worked example the scale is about 0.02745,
// so z = round(72.86) = 73, 1.0 becomes 36, -2.0 becomes -73 and 5.0 becomes 182, which is also
// 255 - 73.
const std::vector<NumericsRow>& Rows() {
  static const std::vector<NumericsRow> rows = {
      {"the worked example", 1.0f, {1.0f, -2.0f, 5.0f, 5.0f}, true,
       Bits(5.0f), Bits(-2.0f), 0x3CE0E0E2, 73, 36, {36, -73, 182, 182}},
      {"all zeros", 0.0f, {}, true, Bits(0.0f), Bits(0.0f), 0x00000000, 255, 0, {}},
      {"a range of 3", 0.0f, {3.0f, 1.0f, 1.5f, 2.0f}, true,
       Bits(3.0f), Bits(0.0f), 0x3C40C0C2, 0, 0, {255, 85, 127, 170}},
      {"all -7", -7.0f, {}, true, Bits(-7.0f), Bits(-7.0f), 0x3CE0E0E2, 255, -255, {}},
      {"NaN only in the last element", 2.0f, {kNaN}, true, kNaNBits, kNaNBits, kNaNBits, 255, 0, {0}},
      {"a NaN forgets everything before it", 5.0f, {kNaN, -1.0f, -3.0f}, true,
       Bits(-1.0f), Bits(-3.0f), 0x3C40C0C2, 255, 0, {0, -85, -255}},
      {"all minus infinity", -kInf, {}, true, 0xFF7FFFFF, Bits(-kInf), Bits(kInf), 255, 0, {}},
      {"all plus infinity", kInf, {}, true, Bits(kInf), 0x7F7FFFFF, Bits(kInf), 0, 255, {}},
      {"+0 then -0: the later zero wins", 0.0f, {-0.0f}, true, 0x80000000, 0x80000000, 0x00000000, 255, 0, {0}},
      {"scale 0.5 and minimum -10.25", 0.0f,
       {0.25f, -0.25f, -10.25f, 0.75f, 117.25f, 200.0f, kNaN, kInf, -kInf, 0.0f}, false,
       0, Bits(-10.25f), Bits(0.5f), 21, 0, {1, -1, -21, 2, 234, 234, 234, 234, -21, 0}},
  };
  return rows;
}

// Feeds each kernel's actual output to the next one, as a chain: maximum and minimum, then scale,
// then quantizer. A fatal assertion leaves only this row; the caller goes on with the next.
void RunRow(const NumericsRow& row, int set) {
  KernelCall maximum(MemberName("tvmgen_default_fused_max", set));
  KernelCall minimum(MemberName("tvmgen_default_fused_min", set));
  // Takes no member name: the same scale kernel serves every set.
  KernelCall scale("tvmgen_default_fused_maximum_minimum_subtract_divide");
  KernelCall quantizer(MemberName(quantized_test::kQuantizerName, set));
  const int64_t count = quantizer.Count(0);
  // The copy below would start before the buffer if the tail were longer than the activation.
  ASSERT_GE(count, static_cast<int64_t>(row.tail.size()));
  std::vector<float> x(count, row.fill);
  std::copy(row.tail.begin(), row.tail.end(), x.end() - row.tail.size());

  // These stand for rows with a given range; measured rows replace both with what the kernels
  // produced.
  float s = FromBits(row.scale), m = FromBits(row.minimum);
  if (row.measured) {
    std::copy(x.begin(), x.end(), maximum.Data<float>(0));
    std::copy(x.begin(), x.end(), minimum.Data<float>(0));
    ASSERT_EQ(maximum.Run(), 0);
    ASSERT_EQ(minimum.Run(), 0);
    EXPECT_TRUE(SameFloat(row.maximum, *maximum.Data<float>(1))) << std::hex << Bits(*maximum.Data<float>(1));
    EXPECT_TRUE(SameFloat(row.minimum, *minimum.Data<float>(1))) << std::hex << Bits(*minimum.Data<float>(1));
    *scale.Data<float>(0) = *maximum.Data<float>(1);
    *scale.Data<float>(1) = *minimum.Data<float>(1);
    ASSERT_EQ(scale.Run(), 0);
    EXPECT_TRUE(SameFloat(row.scale, *scale.Data<float>(2))) << std::hex << Bits(*scale.Data<float>(2));
    s = *scale.Data<float>(2);
    m = *minimum.Data<float>(1);
  }
  EXPECT_EQ(zelkor::QuantizeZeroPoint(s, m), row.zero_point);

  std::copy(x.begin(), x.end(), quantizer.Data<float>(0));
  *quantizer.Data<float>(1) = s;
  *quantizer.Data<float>(2) = m;
  // Presets every code to 0x7777 (30583), far outside -255 .. 255, so an element the kernel leaves
  // unwritten cannot match.
  quantizer.FillBytes(3, 0x77);
  ASSERT_EQ(quantizer.Run(), 0);
  const std::vector<int16_t> codes = quantizer.Values<int16_t>(3);
  const int64_t head = count - static_cast<int64_t>(row.tail.size());
  // Stops at the first wrong element, because the fill can be long; the tail loop reports each
  // mismatch.
  for (int64_t i = 0; i < head; ++i) ASSERT_EQ(codes[i], row.fill_code) << "element " << i;
  for (size_t i = 0; i < row.tail.size(); ++i) EXPECT_EQ(codes[head + i], row.tail_codes[i]) << "tail " << i;
}

TEST(QuantizedNumerics, TableOnEveryActivationShape) {
  for (int set = 0; set < 20; ++set) {
    for (const NumericsRow& row : Rows()) {
      SCOPED_TRACE(testing::Message() << "set " << set << ": " << row.what);
      RunRow(row, set);
    }
  }
}

TEST(QuantizedNumerics, ScaleKernelOnGivenRanges) {
  struct Case {
    float maximum, minimum;
    uint32_t scale;
  };
  const Case cases[] = {
      {-1.0f, 2.0f, 0x00000000},  // both sides clamp to 0
      {5.0f, -2.0f, 0x3CE0E0E2},  // a division by 255 would give 0x3CE0E0E1
      {3.0f, 0.0f, 0x3C40C0C2},   // a division by 255 would give 0x3C40C0C1
      {-0.0f, -0.0f, 0x00000000},
      {kNaN, -1.0f, kNaNBits},
      {1.0f, kNaN, kNaNBits},
      {kInf, 0.0f, Bits(kInf)},
  };
  // The factor nearest to 1/255 explains the expected scales. Its significand 0x808081 times 3 is
  // 0x1818183, exactly halfway between two floats, and the tie goes to the even 0xC0C0C2.
  EXPECT_EQ(Bits(zelkor::kScaleFactor), 0x3B808081u);
  // The searches start from finite limits, not infinities, which is why an activation of only -inf
  // reports the lowest finite float as its maximum.
  EXPECT_EQ(Bits(zelkor::kRangeMaximumStart), 0xFF7FFFFFu);
  EXPECT_EQ(Bits(zelkor::kRangeMinimumStart), 0x7F7FFFFFu);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maximum << ", " << c.minimum);
    KernelCall scale("tvmgen_default_fused_maximum_minimum_subtract_divide");
    *scale.Data<float>(0) = c.maximum;
    *scale.Data<float>(1) = c.minimum;
    ASSERT_EQ(scale.Run(), 0);
    EXPECT_TRUE(SameFloat(c.scale, *scale.Data<float>(2))) << std::hex << Bits(*scale.Data<float>(2));
  }
  // Confirms that true division ends one bit lower for both ranges, so the cases above do tell the
  // two calculations apart.
  EXPECT_EQ(Bits(3.0f / 255.0f), 0x3C40C0C1u);
  EXPECT_EQ(Bits(7.0f / 255.0f), 0x3CE0E0E1u);
}

TEST(QuantizedNumerics, ZeroPointRoundsHalfAwayAndClamps) {
  struct Case {
    float scale, minimum;
    int32_t zero_point;
  };
  // The value 0.49999997 catches rounding done by adding 0.5 and truncating: that sum rounds to
  // 1.0 in float and would give 1 instead of 0.
  const Case cases[] = {
      {0.5f, -10.25f, 21},   // 20.5 rounds up
      {1.0f, -0.5f, 1},      // 0.5 rounds away from zero
      {1.0f, -0.49999997f, 0},
      {1.0f, -300.0f, 255},  // clamped above
      {1.0f, 4.0f, 0},       // clamped below
      {0.0f, 0.0f, 255},     // 0 / 0
      {kNaN, -1.0f, 255},
      {1.0f, -kInf, 255},
      {1.0f, kInf, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zelkor::QuantizeZeroPoint(c.scale, c.minimum), c.zero_point) << c.scale << ", " << c.minimum;
  }
  // The last argument is the zero point, which moves the limits: with 255 the codes span -255 ..
  // 0, with 0 they span 0 .. 255.
  EXPECT_EQ(zelkor::QuantizeElement(2.5f, 1.0f, 0), 3);
  EXPECT_EQ(zelkor::QuantizeElement(-2.5f, 1.0f, 255), -3);
  EXPECT_EQ(zelkor::QuantizeElement(0.49999997f, 1.0f, 0), 0);
  EXPECT_EQ(zelkor::QuantizeElement(-1000.0f, 1.0f, 255), -255);
  EXPECT_EQ(zelkor::QuantizeElement(1000.0f, 1.0f, 0), 255);
}

}  // namespace
