/*
 * Tests three element-wise functions: Relu on floats, Clip and GreatOrEqual on 64-bit integers.
 * The first three tests check values at the edges of each rule, and the last runs a table of
 * refused calls over shared inputs and outputs. Outputs start from values outside the expected
 * results, so an element that was skipped or wrongly written shows up.
 */
#include "ops/plain_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

TEST(Relu, NegativesNegativeZeroAndNaNBecomePositiveZero) {
  // 2.5, infinity and 1e-30 are the values above zero; the tiny 1e-30 has to pass through without
  // being rounded away.
  const std::vector<float> in = {-1.0f, -0.0f, NAN, 0.0f, 2.5f, -INFINITY, INFINITY, 1e-30f, -3.0f};
  std::vector<float> out(in.size(), sentinel());
  ASSERT_EQ(Relu(in.data(), out.data(), static_cast<std::int32_t>(in.size())), kOpOk);
  const std::vector<float> expected = {0, 0, 0, 0, 2.5f, 0, INFINITY, 1e-30f, 0};
  // same_bits tells 0 from -0, which == would accept as equal.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same_bits(out[i], expected[i])) << i;
}

TEST(Clip, LimitsToTheRange) {
  // The limits 3 and 9 are inclusive, so both pass unchanged, and the two 64-bit extremes land on
  // them.
  const std::vector<std::int64_t> in = {std::numeric_limits<std::int64_t>::min(), -4, 3, 4, 9, 10,
                                        std::numeric_limits<std::int64_t>::max()};
  std::vector<std::int64_t> out(in.size(), 77);
  ASSERT_EQ(Clip(in.data(), static_cast<std::int64_t>(in.size()), 3, 9, out.data()), kOpOk);
  EXPECT_EQ(out, (std::vector<std::int64_t>{3, 3, 3, 4, 9, 9, 9}));
  ASSERT_EQ(Clip(in.data(), 2, 5, 5, out.data()), kOpOk);  // a single allowed value
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 5);
}

TEST(GreatOrEqual, SignedComparisonOverMoreThanOneBlock) {
  std::vector<std::int64_t> in(19);
  // Gives 0, 1, -2, 3, -4 and so on. Index 2 equals the limit and yields 1, index 4 yields 0; an
  // unsigned comparison would already fail at index 1, where 1 >= -2 must hold.
  for (int i = 0; i < 19; ++i) in[i] = (i % 2 == 0 ? -1 : 1) * i;
  std::vector<std::uint8_t> out(19, 7);
  ASSERT_EQ(GreatOrEqual(in.data(), 19, -2, out.data()), kOpOk);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(out[i], in[i] >= -2 ? 1 : 0) << i;
}

// Refused calls: the status, the one line printed, and the outputs left alone.
TEST(PlainMaps, RefusedCallsWriteNothing) {
  const float f = 1.0f;
  const std::int64_t v = 1;
  float f_out = sentinel();
  std::int64_t i_out = 77;
  std::uint8_t b_out = 7;
  struct Case {
    const char* label;
    // One signature serves all three functions; each lambda leaves the parameters it does not use
    // unnamed.
    std::int64_t (*call)(const float*, float*, const std::int64_t*, std::int64_t*, std::uint8_t*);
    std::string out;
  };
  const Case cases[] = {
      {"Relu count 0",
       [](const float* f, float* o, const std::int64_t*, std::int64_t*, std::uint8_t*) {
         // A count of 0 is refused through the status alone, with no printed line.
         return Relu(f, o, 0);
       },
       ""},
      {"Relu NULL in",
       [](const float*, float* o, const std::int64_t*, std::int64_t*, std::uint8_t*) {
         return Relu(nullptr, o, 1);
       },
       invalid_ptr_line("Relu", 2092)},
      {"Relu NULL out",
       [](const float* f, float*, const std::int64_t*, std::int64_t*, std::uint8_t*) {
         return Relu(f, nullptr, 1);
       },
       invalid_ptr_line("Relu", 2093)},
      {"Clip min above max",
       [](const float*, float*, const std::int64_t* v, std::int64_t* o, std::uint8_t*) {
         return Clip(v, 1, 5, 3, o);
       },
       ""},
      {"Clip count -1",
       [](const float*, float*, const std::int64_t* v, std::int64_t* o, std::uint8_t*) {
         return Clip(v, -1, 0, 3, o);
       },
       ""},
      {"Clip NULL in",
       [](const float*, float*, const std::int64_t*, std::int64_t* o, std::uint8_t*) {
         // The limits are reversed as well, yet the NULL line is expected, so the pointer check
         // has to come before the silent limit check.
         return Clip(nullptr, 1, 5, 3, o);
       },
       invalid_ptr_line("Clip", 1307)},
      {"Clip NULL out",
       [](const float*, float*, const std::int64_t* v, std::int64_t*, std::uint8_t*) {
         return Clip(v, 1, 0, 3, nullptr);
       },
       invalid_ptr_line("Clip", 1308)},
      {"GreatOrEqual count 0",
       [](const float*, float*, const std::int64_t* v, std::int64_t*, std::uint8_t* o) {
         return GreatOrEqual(v, 0, 0, o);
       },
       ""},
      {"GreatOrEqual NULL in",
       [](const float*, float*, const std::int64_t*, std::int64_t*, std::uint8_t* o) {
         return GreatOrEqual(nullptr, 1, 0, o);
       },
       invalid_ptr_line("GreatOrEqual", 1332)},
      {"GreatOrEqual NULL out",
       [](const float*, float*, const std::int64_t* v, std::int64_t*, std::uint8_t*) {
         return GreatOrEqual(v, 1, 0, nullptr);
       },
       invalid_ptr_line("GreatOrEqual", 1333)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_printed([&] { return c.call(&f, &f_out, &v, &i_out, &b_out); }),
              (Printed{kOpInvalidArgument, c.out, ""}));
  }
  // The cases share these outputs, so one look after the loop covers all of them.
  EXPECT_TRUE(same_bits(f_out, sentinel()));
  EXPECT_EQ(i_out, 77);
  EXPECT_EQ(b_out, 7);
}

}  // namespace
