/*
 * Runs Shape and Unsqueeze on small fixed shapes and compares status, printed text and output with
 * exact expectations. Output buffers start full of sentinel(), so a write past the result, or by a
 * refused call, shows as a changed element. Comparing a whole Printed also proves that a
 * successful call stays silent on both streams.
 */
#include "ops/shape_unsqueeze.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

TEST(Shape, WritesTheExtentsAsFloats) {
  const TensorShape s{{1, 128, 16, 19}, 4};
  std::vector<float> out(5, sentinel());
  ASSERT_EQ(Shape(&s, out.data(), 4), kOpOk);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4),
            (std::vector<float>{1.0f, 128.0f, 16.0f, 19.0f}));
  EXPECT_TRUE(same_bits(out[4], sentinel()));
  // 2^24 + 1 lies midway between two floats and rounds to the even one, 16777216. out[0] still
  // holds 1.0f from the first call, so a call that writes nothing cannot pass.
  const TensorShape big{{(1ll << 24) + 1, 0, 0, 0}, 1};
  ASSERT_EQ(Shape(&big, out.data(), 1), kOpOk);
  EXPECT_EQ(out[0], 16777216.0f);
}

TEST(Shape, RefusedCallsWriteNothing) {
  struct Case {
    const char* label;
    TensorShape shape;
    std::int32_t len;
    Printed printed;
  };
  // In the second case len equals dim_num, so the length check cannot be what refuses it. The last
  // case succeeds, but zero dimensions also leave the buffer untouched.
  const Case cases[] = {
      {"length below dim_num",
       {{1, 128, 16, 19}, 4},
       3,
       {kOpInvalidArgument, "Error: Shape:2722, output len(3) not match input dim num(4)\n", ""}},
      {"dim_num past the record",
       {{1, 2, 3, 4}, 6},
       6,
       {kOpInvalidArgument, "Error: Shape: input dim num(6) exceeds max(4)\n", ""}},
      {"no dimensions", {{1, 2, 3, 4}, 0}, 0, {kOpOk, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(8, sentinel());
    EXPECT_EQ(run_printed([&] { return Shape(&c.shape, out.data(), c.len); }), c.printed);
    EXPECT_TRUE(untouched(out));
  }
  float out = sentinel();
  const TensorShape s{{1, 0, 0, 0}, 1};
  EXPECT_EQ(run_printed([&] { return Shape(nullptr, &out, 1); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Shape", 2715), ""}));
  EXPECT_EQ(run_printed([&] { return Shape(&s, nullptr, 1); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Shape", 2716), ""}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(Unsqueeze, CopiesTheDataUnchanged) {
  const std::vector<float> in = {1.5f, -2.0f, 3.0f, 4.0f, -0.0f, 6.0f};
  struct Case {
    TensorShape shape;
    std::vector<std::int64_t> axes;
    std::size_t copied;
  };
  // copied is the product of the extents in use: 1 * 2 * 3 = 6, while the zero in {2, 0, 3} makes
  // it 0. With dim_num 0 the 9s are ignored.
  const Case cases[] = {
      {{{1, 2, 3, 0}, 3}, {3}, 6}, {{{2, 3, 0, 0}, 2}, {0, 1}, 6},
      {{{6, 0, 0, 0}, 1}, {}, 6},  {{{9, 9, 9, 9}, 0}, {0}, 1},  // no dimensions: one element
      {{{2, 0, 3, 0}, 3}, {0}, 0},                               // an empty axis: nothing
  };
  for (const Case& c : cases) {
    std::vector<float> out(7, sentinel());
    // data() of an empty vector may be null, so the case without axes passes another non-null
    // pointer along with its count of 0.
    const std::int64_t* axes = c.axes.empty() ? &c.shape.dims[0] : c.axes.data();
    EXPECT_EQ(run_printed([&] {
                return Unsqueeze(in.data(), &c.shape, axes,
                                 static_cast<std::int32_t>(c.axes.size()), out.data());
              }),
              (Printed{kOpOk, "", ""}));
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(same_bits(out[i], i < c.copied ? in[i] : sentinel())) << i;
    }
  }
}

TEST(Unsqueeze, RefusedCallsWriteNothing) {
  struct Case {
    const char* label;
    TensorShape shape;
    std::vector<std::int64_t> axes;
    std::int32_t count;
    Printed printed;
  };
  // count is separate from axes so that the two can disagree: with -3, a sum of 6 - 3 = 3 would
  // fit in four dimensions, so the count itself must be rejected. Axes are judged against the
  // output rank, 3 + 1 or 2 + 2, hence [0, 4).
  const Case cases[] = {
      {"five dimensions",
       {{1, 2, 3, 0}, 3},
       {0, 1},
       2,
       {kOpShapeError, "", "Unsqueeze error: output dim num(5) exceed max(4)\n"}},
      {"negative axis",
       {{1, 2, 3, 0}, 3},
       {-1},
       1,
       {kOpShapeError, "", "Unsqueeze error: axis -1 out of range [0, 4)\n"}},
      {"axis past the output",
       {{2, 3, 0, 0}, 2},
       {1, 4},
       2,
       {kOpShapeError, "", "Unsqueeze error: axis 4 out of range [0, 4)\n"}},
      {"negative count",
       {{1, 2, 3, 4}, 6},
       {0},
       -3,
       {kOpShapeError, "", "Unsqueeze error: invalid axes count -3\n"}},
  };
  const std::vector<float> in(24, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(24, sentinel());
    EXPECT_EQ(run_printed([&] {
                return Unsqueeze(in.data(), &c.shape, c.axes.data(), c.count, out.data());
              }),
              c.printed);
    EXPECT_TRUE(untouched(out));
  }
  const TensorShape s{{1, 0, 0, 0}, 1};
  const std::int64_t axis = 0;
  float out = sentinel();
  // Each round nulls one pointer, and the expected check number moves with it from 2754 to 2756. A
  // null shape is tested apart because its message goes to stderr and carries no number.
  for (int missing = 0; missing < 3; ++missing) {
    const Printed p = run_printed([&] {
      return Unsqueeze(missing == 0 ? nullptr : in.data(), &s, missing == 1 ? nullptr : &axis, 1,
                       missing == 2 ? nullptr : &out);
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("Unsqueeze", 2754 + missing), ""}));
  }
  EXPECT_EQ(run_printed([&] { return Unsqueeze(in.data(), nullptr, &axis, 1, &out); }),
            (Printed{kOpInvalidArgument, "", "Unsqueeze error: input shape is NULL\n"}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
