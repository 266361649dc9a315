/*
 * Tests Sub and Max through one table of variants, since both take the same arguments and share
 * their broadcasting rules. Accepted shapes are checked against a slow reference that works out,
 * for each output coordinate, which element of each operand belongs there. Refused shapes,
 * oversized counts and null pointers are checked by status, printed text and an output that still
 * holds its sentinel fill.
 */
#include "ops/broadcast_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"
#include "random_values.h"

namespace {

using BinaryFn = decltype(&Sub);

struct Variant {
  const char* name;
  BinaryFn fn;
  // Check number expected when the first data pointer is null; the other five pointers follow it
  // consecutively.
  int first_check;
  float (*op)(float, float);
};
const Variant kVariants[] = {
    {"Sub", &Sub, 2135, [](float x, float y) { return x - y; }},
    {"Max", &Max, 2258, [](float x, float y) { return std::fmax(x, y); }},
};

// Offset of an operand at output coordinates o: axes paired from the last one backwards, extent 1
// read at 0, axes beyond the output's rank read at 0.
std::size_t operand_offset(const TensorShape& s, const TensorShape& out, const std::int64_t* o) {
  std::size_t offset = 0;
  for (int d = 0; d < s.dim_num; ++d) {
    // Negative when the operand has more axes than the output: a rank 3 operand under a rank 2
    // output gives -1 for its first axis, and indexing o with that would read before the array.
    const int out_axis = out.dim_num - s.dim_num + d;
    const std::int64_t c = (out_axis < 0 || s.dims[d] == 1) ? 0 : o[out_axis];
    offset = offset * static_cast<std::size_t>(s.dims[d]) + static_cast<std::size_t>(c);
  }
  return offset;
}

struct BroadcastCase {
  const char* label;
  TensorShape a, b, out;
};

// Either operand may be the one that repeats, and both may repeat in one call: in "column against
// rows" a has extents {4, 1}, b has {1, 5}, and the output adds a leading axis of 2 over both.
const BroadcastCase kBroadcasts[] = {
    {"row vector", {{2, 3, 0, 0}, 2}, {{3, 0, 0, 0}, 1}, {{2, 3, 0, 0}, 2}},
    {"one value", {{2, 3, 0, 0}, 2}, {{1, 0, 0, 0}, 1}, {{2, 3, 0, 0}, 2}},
    {"both sides", {{2, 1, 3, 1}, 4}, {{3, 1, 0, 0}, 2}, {{2, 4, 3, 4}, 4}},
    {"column against rows", {{4, 1, 0, 0}, 2}, {{1, 5, 0, 0}, 2}, {{2, 4, 5, 0}, 3}},
    {"extra operand axis", {{5, 2, 3, 0}, 3}, {{2, 1, 0, 0}, 2}, {{2, 3, 0, 0}, 2}},
    {"same shapes", {{2, 3, 4, 5}, 4}, {{2, 3, 4, 5}, 4}, {{2, 3, 4, 5}, 4}},
};

TEST(BroadcastBinary, EveryOutputReadsItsPairedOperandPositions) {
  for (const Variant& v : kVariants) {
    for (const BroadcastCase& c : kBroadcasts) {
      SCOPED_TRACE(std::string(v.name) + " " + c.label);
      std::size_t na = 1, nb = 1, nout = 1;
      for (int d = 0; d < c.a.dim_num; ++d) na *= static_cast<std::size_t>(c.a.dims[d]);
      for (int d = 0; d < c.b.dim_num; ++d) nb *= static_cast<std::size_t>(c.b.dims[d]);
      for (int d = 0; d < c.out.dim_num; ++d) nout *= static_cast<std::size_t>(c.out.dims[d]);
      const std::vector<float> a = random_values(na, 1, 4.0f), b = random_values(nb, 2, 4.0f);
      std::vector<float> out(nout, sentinel());
      ASSERT_EQ(
          run_printed([&] { return v.fn(a.data(), &c.a, b.data(), &c.b, out.data(), &c.out); }),
          (Printed{kOpOk, "", ""}));
      // Coordinates of output element i, kept in step with i.
      std::int64_t o[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < nout; ++i) {
        const float expected =
            v.op(a[operand_offset(c.a, c.out, o)], b[operand_offset(c.b, c.out, o)]);
        ASSERT_EQ(out[i], expected) << i;
        // Advances the coordinates like an odometer, last axis fastest, to match row-major
        // storage. With output {2, 3}, {0, 2} becomes {0, 3}, wraps to {0, 0} and carries to {1,
        // 0}. After the final element all of them wrap to zero.
        for (int d = c.out.dim_num - 1; d >= 0; --d) {
          if (++o[d] < c.out.dims[d]) break;
          o[d] = 0;
        }
      }
    }
  }
}

TEST(BroadcastBinary, OutputMayBeAnOperand) {
  const TensorShape s{{2, 3, 0, 0}, 2};
  const std::vector<float> a = random_values(6, 3), b = random_values(6, 4);
  for (const Variant& v : kVariants) {
    // The in-place run works on a copy of a, so both calls see the same operands. Here the output
    // aliases the first operand, and the shapes are equal, so no element is read for more than one
    // output position.
    std::vector<float> separate(6), in_place = a;
    ASSERT_EQ(v.fn(a.data(), &s, b.data(), &s, separate.data(), &s), kOpOk);
    ASSERT_EQ(v.fn(in_place.data(), &s, b.data(), &s, in_place.data(), &s), kOpOk);
    EXPECT_EQ(in_place, separate) << v.name;
  }
}

// A NaN gives way to a number on either side, and the result is NaN only where both operands are
// NaN. This is the rule of std::fmax; a plain x > y ? x : y would return y in position 1, which is
// NaN.
TEST(BroadcastBinary, MaxTakesTheNumberOverANaN) {
  const float a[3] = {NAN, 2.0f, NAN};
  const float b[3] = {1.0f, NAN, NAN};
  const TensorShape s{{3, 0, 0, 0}, 1};
  float out[3];
  ASSERT_EQ(Max(a, &s, b, &s, out, &s), kOpOk);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_TRUE(std::isnan(out[2]));
}

struct ShapeFailure {
  const char* label;
  TensorShape a, b, out;
  const char* max_out;  // Max's words; Sub prints nothing
};

// The rows also fix which problem is reported first. In "a does not pair" neither 4 nor 2 fits the
// output's last extent 3, yet the expected text names a, so a is tested before b. A shape without
// a valid count shows as -1: a zero or negative extent, or a rank of 5 when four extents are
// stored.
const ShapeFailure kShapeFailures[] = {
    {"b does not pair",
     {{2, 3, 0, 0}, 2},
     {{2, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：广播失败！src2维度[0]=2, dst维度[1]=3\n"},
    {"a does not pair",
     {{4, 0, 0, 0}, 1},
     {{2, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：src1广播失败！src1维度[0]=4, dst维度[1]=3\n"},
    {"a inner axis",
     {{3, 3, 0, 0}, 2},
     {{1, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：src1广播失败！src1维度[0]=3, dst维度[0]=2\n"},
    {"no output count",
     {{2, 3, 0, 0}, 2},
     {{3, 0, 0, 0}, 1},
     {{2, 0, 0, 0}, 2},
     "错误：维度非法！src1_elems=6, src2_elems=3, dst_elems=-1\n"},
    {"no count of a",
     {{2, 3, 1, 1}, 5},
     {{3, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：维度非法！src1_elems=-1, src2_elems=3, dst_elems=6\n"},
    {"no count of b",
     {{2, 3, 0, 0}, 2},
     {{-3, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：维度非法！src1_elems=6, src2_elems=-1, dst_elems=6\n"},
};

TEST(BroadcastBinary, RefusedShapesWriteNothing) {
  const std::vector<float> in(16, 1.0f);
  for (const Variant& v : kVariants) {
    for (const ShapeFailure& c : kShapeFailures) {
      SCOPED_TRACE(std::string(v.name) + " " + c.label);
      std::vector<float> out(16, sentinel());
      // Both variants must return the same status, but the text depends on the function, so the
      // variant is recognised by its pointer.
      const Printed expected{kOpInvalidArgument, v.fn == &Max ? c.max_out : "", ""};
      EXPECT_EQ(
          run_printed([&] { return v.fn(in.data(), &c.a, in.data(), &c.b, out.data(), &c.out); }),
          expected);
      EXPECT_TRUE(untouched(out));
    }
  }
}

TEST(BroadcastBinary, CountBeyond64BitsIsRefused) {
  // 2^40 times 2^40 is 2^80 elements. Each pointer refers to a single float, so the refusal has to
  // come before any element is touched.
  const TensorShape huge{{1ll << 40, 1ll << 40, 0, 0}, 2};
  const float v = 1.0f;
  float out = sentinel();
  for (const Variant& variant : kVariants) {
    EXPECT_EQ(run_printed([&] { return variant.fn(&v, &huge, &v, &huge, &out, &huge); }),
              (Printed{kOpInvalidArgument, "",
                       std::string(variant.name) + " error: element count overflow\n"}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(BroadcastBinary, PointersAreTestedDataFirstThenShapes) {
  const float v = 1.0f;
  const TensorShape s{{1, 0, 0, 0}, 1};
  float out = sentinel();
  for (const Variant& variant : kVariants) {
    for (int missing = 0; missing < 6; ++missing) {
      const Printed p = run_printed([&] {
        // The index runs over a, b and out first and then over their shapes, unlike the argument
        // order. Missing 3 is therefore a's shape, and expects check 2138 from Sub and 2261 from
        // Max.
        return variant.fn(missing == 0 ? nullptr : &v, missing == 3 ? nullptr : &s,
                          missing == 1 ? nullptr : &v, missing == 4 ? nullptr : &s,
                          missing == 2 ? nullptr : &out, missing == 5 ? nullptr : &s);
      });
      EXPECT_EQ(p, (Printed{kOpInvalidArgument,
                            invalid_ptr_line(variant.name, variant.first_check + missing), ""}));
    }
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
