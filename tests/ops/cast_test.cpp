/*
 * Checks Cast for each listed pair of type names, and Cast_int8_to_float32 separately. Inputs and
 * expected outputs are both turned into raw bytes, so one table can hold all the element types and
 * the comparison is exact down to NaN payloads and the sign of zero. Refused calls are checked by
 * status, message and an output that keeps its sentinel fill.
 */
#include "ops/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;
using i8 = std::int8_t;
using u8 = std::uint8_t;  // "bool"

constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
constexpr i32 kI32Max = std::numeric_limits<i32>::max();
constexpr i32 kI32Min = std::numeric_limits<i32>::min();

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
  std::vector<unsigned char> b(values.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

// One conversion: the input values and the exact output bytes expected.
struct Conversion {
  const char* from;
  const char* to;
  std::vector<unsigned char> in;
  std::vector<unsigned char> expected;
  // Number of elements, not bytes; the input and output element widths may differ.
  int count;
};

template <typename From, typename To>
Conversion conversion(const char* from, const char* to, std::vector<From> in, std::vector<To> out) {
  return Conversion{from, to, bytes_of(in), bytes_of(out), static_cast<int>(in.size())};
}

// A NaN with a distinctive bit pattern: a same-type cast has to copy it, and a comparison by value
// could not tell, since NaN never equals itself.
float quiet_nan_with_payload() {
  const std::uint32_t bits = 0x7fc12345u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Casts from float to integer drop the fraction, clamp to the target's range and turn NaN into 0:
// 2.7 gives 2, 3.0e9 gives the int32 maximum and -300 gives -128 as int8. The input 2147483520 is
// the largest float below 2^31, so it must pass unclamped. For "bool" the test is against zero:
// NaN gives 1 and -0.0 gives 0.
std::vector<Conversion> conversions() {
  // Integer narrowing depends on the target. To int32 the low 32 bits are kept, so 2^32 + 1 gives
  // 1 and 2^31 gives the minimum; to int8 wider integers clamp, so 1000 gives 127. From "bool",
  // the byte is kept for integer targets, where 200 becomes -56 as int8, but float32 receives just
  // 0 or 1. Large integers round to the nearest float, ties to even: 2^24 + 1 gives 16777216 and
  // 2^24 + 3 gives 16777220.
  return {
      conversion<float, i32>("float32", "int32", {2.7f, -2.7f, 3.0e9f, NAN, -3.0e9f, 2147483520.0f},
                             {2, -2, kI32Max, 0, kI32Min, 2147483520}),
      conversion<float, i8>("float32", "int8", {200.5f, -300.0f, -1.5f, 127.9f, NAN, -128.5f},
                            {127, -128, -1, 127, 0, -128}),
      conversion<float, i64>("float32", "int64", {1e19f, -1e19f, -2.5f, 9.2233715e18f, NAN},
                             {kI64Max, kI64Min, -2, 9223371487098961920ll, 0}),
      conversion<float, u8>("float32", "bool", {-0.0f, NAN, 0.5f, 0.0f, -INFINITY},
                            {0, 1, 1, 0, 1}),
      conversion<i64, i32>("int64", "int32", {(1ll << 32) + 1, -1, 1ll << 31, -(1ll << 33) - 5},
                           {1, -1, kI32Min, -5}),
      conversion<i64, i8>("int64", "int8", {1000, -1000, 5, 127, -128}, {127, -128, 5, 127, -128}),
      conversion<i64, float>("int64", "float32", {(1ll << 24) + 1, (1ll << 24) + 3, -7},
                             {16777216.0f, 16777220.0f, -7.0f}),
      conversion<i64, u8>("int64", "bool", {0, 5, -1, kI64Min}, {0, 1, 1, 1}),
      conversion<i32, float>("int32", "float32", {16777217, -16777219, 0},
                             {16777216.0f, -16777220.0f, 0.0f}),
      conversion<i32, i8>("int32", "int8", {300, -300, -7}, {127, -128, -7}),
      conversion<i32, i64>("int32", "int64", {-7, kI32Max}, {-7, kI32Max}),
      conversion<i32, u8>("int32", "bool", {0, -3}, {0, 1}),
      conversion<u8, i32>("bool", "int32", {0, 1, 2, 255}, {0, 1, 2, 255}),
      conversion<u8, i64>("bool", "int64", {0, 1, 2, 255}, {0, 1, 2, 255}),
      conversion<u8, float>("bool", "float32", {0, 1, 2}, {0.0f, 1.0f, 1.0f}),
      conversion<u8, i8>("bool", "int8", {2, 200}, {2, -56}),
      conversion<u8, u8>("bool", "bool", {0, 2, 255}, {0, 2, 255}),
      conversion<i8, i64>("int8", "int64", {-5, 127}, {-5, 127}),
      conversion<i8, i32>("int8", "int32", {-5, -128}, {-5, -128}),
      conversion<i8, float>("int8", "float32", {-5, -128}, {-5.0f, -128.0f}),
      conversion<i8, u8>("int8", "bool", {-5, 0}, {1, 0}),
      conversion<float, float>("float32", "float32", {quiet_nan_with_payload(), -0.0f},
                               {quiet_nan_with_payload(), -0.0f}),
      conversion<i64, i64>("int64", "int64", {kI64Min, 3}, {kI64Min, 3}),
  };
}

TEST(Cast, EveryTypePairConvertsAsItsRuleSays) {
  for (const Conversion& c : conversions()) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    // Eight extra bytes of 0xAB follow the expected output; a write with too wide an element type
    // or too large a count would change them.
    std::vector<unsigned char> out(c.expected.size() + 8, 0xAB);
    EXPECT_EQ(run_printed([&] { return Cast(c.in.data(), c.count, out.data(), c.from, c.to); }),
              (Printed{kOpOk, "", ""}));
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + c.expected.size()), c.expected);
    for (std::size_t i = c.expected.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB);
  }
}

// Both types take four bytes, so each result lands exactly on the element it came from. The
// results are copied out with memcpy because the storage is still declared as floats.
TEST(Cast, SameWidthConversionMayWorkInPlace) {
  std::vector<float> values = {2.7f, -2.7f, 3.0e9f, NAN};
  ASSERT_EQ(Cast(values.data(), 4, values.data(), "float32", "int32"), kOpOk);
  i32 converted[4];
  std::memcpy(converted, values.data(), sizeof converted);
  EXPECT_EQ(std::vector<i32>(converted, converted + 4), (std::vector<i32>{2, -2, kI32Max, 0}));
}

struct Refusal {
  const char* label;
  int len;
  const char* from;
  const char* to;
  Printed printed;
};

TEST(Cast, RefusedCallsWriteNothing) {
  // Type names are matched by exact spelling, so "INT8" is refused. An unknown target is reported
  // together with the source type, which has already been recognised by then.
  const Refusal refusals[] = {
      {"length 0",
       0,
       "int8",
       "float32",
       {kOpInvalidArgument, "", "Cast error: invalid length 0 (must > 0)\n"}},
      {"negative length",
       -3,
       "int8",
       "float32",
       {kOpInvalidArgument, "", "Cast error: invalid length -3 (must > 0)\n"}},
      {"capital source",
       2,
       "INT8",
       "float32",
       {kOpInvalidArgument, "", "Cast error: unsupported from type INT8\n"}},
      {"unknown target",
       2,
       "int32",
       "float64",
       {kOpInvalidArgument, "", "Cast error: unsupported to type float64 (from int32)\n"}},
      {"unknown target from bool",
       2,
       "bool",
       "uint8",
       {kOpInvalidArgument, "", "Cast error: unsupported to type uint8 (from bool)\n"}},
      {"NULL source type",
       2,
       nullptr,
       "float32",
       {kOpInvalidArgument, invalid_ptr_line("Cast", 1506), ""}},
      {"NULL target type",
       2,
       "int8",
       nullptr,
       {kOpInvalidArgument, invalid_ptr_line("Cast", 1507), ""}},
  };
  // Sixteen bytes, enough for two elements of whichever source type a row names.
  const std::int64_t in[2] = {1, 2};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    std::vector<float> out(4, sentinel());
    EXPECT_EQ(run_printed([&] { return Cast(in, r.len, out.data(), r.from, r.to); }), r.printed);
    EXPECT_TRUE(untouched(out));
  }
  // The pointer checks are numbered in the order input, output, source type, target type, from
  // 1504 to 1507; the last two are in the table above.
  float out = sentinel();
  EXPECT_EQ(run_printed([&] { return Cast(nullptr, 1, &out, "int8", "int8"); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Cast", 1504), ""}));
  EXPECT_EQ(run_printed([&] { return Cast(in, 1, nullptr, "int8", "int8"); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Cast", 1505), ""}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(CastInt8ToFloat32, UsesTheLowThirtyTwoBitsOfTheCount) {
  const i8 in[4] = {-5, 0, 127, -128};
  std::vector<float> out(4, sentinel());
  // The count 2^32 + 3 has 3 in its low 32 bits, so three elements are converted and the fourth
  // output keeps its sentinel.
  Cast_int8_to_float32(in, (1ll << 32) + 3, out.data());
  EXPECT_EQ(out[0], -5.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 127.0f);
  EXPECT_TRUE(same_bits(out[3], sentinel()));
  for (std::int64_t count : {0ll, -1ll, (1ll << 32) - 1}) {  // the last is -1 in 32 bits
    std::vector<float> none(4, sentinel());
    Cast_int8_to_float32(in, count, none.data());
    EXPECT_TRUE(untouched(none)) << count;
  }
  // A null pointer on either side makes the call return without writing. The count of 4 would
  // reach out[3], the one element still holding its sentinel, so that element shows whether
  // anything was converted.
  Cast_int8_to_float32(nullptr, 4, out.data());
  Cast_int8_to_float32(in, 4, nullptr);
  EXPECT_TRUE(same_bits(out[3], sentinel()));
}

}  // namespace
