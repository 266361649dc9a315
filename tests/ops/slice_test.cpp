/*
 * Checks Slice against rows picked by plain index arithmetic. Inputs from numbered() hold their
 * own index, so a wrong output value tells which element was read instead. A test lists its ranges
 * as Entry rows, Request turns them into the parallel arrays Slice takes, and run() makes the
 * call. The refusal tests compare the exact message and require the output to keep its sentinel
 * fill.
 */
#include "ops/slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

// One range along one axis, half open: end itself is not taken. Negative start and end count from
// the end of the axis, so -3 on 22 rows means row 19.
struct Entry {
  std::int64_t axis, start, end, step;
};

// The four vectors are filled together and keep one length, so index i describes the same entry in
// each. Entry order is kept, which matters when an axis is named twice and the later entry wins.
struct Request {
  std::vector<std::int64_t> axes, starts, ends, steps;
  explicit Request(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      axes.push_back(e.axis);
      starts.push_back(e.start);
      ends.push_back(e.end);
      steps.push_back(e.step);
    }
  }
  std::int32_t k() const { return static_cast<std::int32_t>(axes.size()); }
};

// k is passed apart from r so that a refused case can claim a count its entries do not have. out
// must already be large enough for out_shape, because nothing here resizes it.
std::int64_t run(const std::vector<float>& in, const TensorShape& in_shape, const Request& r,
                 std::int32_t k, std::vector<float>* out, const TensorShape& out_shape) {
  return Slice(in.data(), &in_shape, r.axes.data(), r.starts.data(), r.ends.data(), r.steps.data(),
               k, out->data(), &out_shape);
}

// Floats hold integers exactly up to 2^24, far above the largest count used here, 128 * 22 * 19 =
// 53504, so no two elements share a value.
std::vector<float> numbered(std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i);
  return v;
}

const TensorShape kState{{1, 128, 22, 19}, 4};

// For every channel, input rows `rows` of the [1, 128, 22, 19] state, in order.
std::vector<float> state_rows(const std::vector<float>& in, const std::vector<int>& rows) {
  // The index is row-major with the leading extent of 1 dropped: channel 1, row 2, column 3 is (1
  // * 22 + 2) * 19 + 3 = 459.
  std::vector<float> out;
  for (int c = 0; c < 128; ++c)
    for (int h : rows)
      for (int w = 0; w < 19; ++w) out.push_back(in[(c * 22 + h) * 19 + w]);
  return out;
}

TEST(Slice, RowsOfTheHeightAxis) {
  const std::vector<float> in = numbered(128 * 22 * 19);
  struct Case {
    const char* label;
    Entry entry;
    std::int64_t out_h;
    std::vector<int> rows;
  };
  // Bounds are resolved against 22 rows before stepping: end -20 becomes 2, end 100 is cut to 22,
  // and start -100 gives -78, which is raised to 0. The extent is the range divided by the step,
  // rounded up: 0 to 5 by 2 gives 3, and 4 to 22 by 1000 still gives 1.
  const Case cases[] = {
      {"last three rows", {2, 19, 22, 1}, 3, {19, 20, 21}},
      {"start from the end", {2, -3, 22, 1}, 3, {19, 20, 21}},
      {"end past the axis", {2, 19, 100, 1}, 3, {19, 20, 21}},
      {"end from the end", {2, 0, -20, 1}, 2, {0, 1}},
      {"every second row", {2, 0, 5, 2}, 3, {0, 2, 4}},
      {"start before the axis", {2, -100, 3, 2}, 2, {0, 2}},
      {"one step over all", {2, 4, 22, 1000}, 1, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TensorShape out_shape{{1, 128, c.out_h, 19}, 4};
    // The extra last element lies outside the declared output and must keep the sentinel.
    std::vector<float> out(static_cast<std::size_t>(128 * c.out_h * 19) + 1, sentinel());
    EXPECT_EQ(run_printed([&] { return run(in, kState, Request({c.entry}), 1, &out, out_shape); }),
              (Printed{kOpOk, "", ""}));
    const std::vector<float> expected = state_rows(in, c.rows);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), expected);
    EXPECT_TRUE(same_bits(out.back(), sentinel()));
  }
}

TEST(Slice, EveryAxisHonoursItsStartAndStep) {
  const TensorShape in_shape{{3, 5, 7, 2}, 4};
  const std::vector<float> in = numbered(3 * 5 * 7 * 2);
  // Axis 1 from 1 by 3 (rows 1, 4), axis 2 from -6 by 2 (1, 3, 5), axis 0 replaced by its second
  // entry (1, 2), axis 3 whole.
  const Request r({{1, 1, 5, 3}, {2, -6, 7, 2}, {0, 0, 1, 1}, {0, 1, 3, 1}});
  // Axis 0 takes 2 rows from its second entry, axis 1 gives 4 / 3 rounded up to 2, axis 2 gives 6
  // / 2 = 3, and axis 3 keeps 2: 24 elements in all.
  const TensorShape out_shape{{2, 2, 3, 2}, 4};
  std::vector<float> out(24, sentinel());
  ASSERT_EQ(run(in, in_shape, r, r.k(), &out, out_shape), kOpOk);
  std::vector<float> expected;
  for (int a : {1, 2})
    for (int b : {1, 4})
      for (int c : {1, 3, 5})
        for (int d : {0, 1}) expected.push_back(in[((a * 5 + b) * 7 + c) * 2 + d]);
  EXPECT_EQ(out, expected);
}

TEST(Slice, OneDimension) {
  const std::vector<float> in = numbered(10);
  const TensorShape in_shape{{10, 0, 0, 0}, 1};
  const TensorShape out_shape{{3, 0, 0, 0}, 1};
  std::vector<float> out(3, sentinel());
  ASSERT_EQ(run(in, in_shape, Request({{0, 1, 10, 3}}), 1, &out, out_shape), kOpOk);
  EXPECT_EQ(out, (std::vector<float>{1, 4, 7}));
}

// k is stored beside entries rather than derived from them, so the "no entries" case can pass 0
// while the arrays stay filled.
struct Failure {
  const char* label;
  TensorShape in_shape;
  std::vector<Entry> entries;
  std::int32_t k;
  TensorShape out_shape;
  const char* err;
};

// Messages show the bounds after resolving: for start 30 and end 100, only the end is cut to 22,
// giving [30, 22). In the rank 6 case both shapes have the same rank, so a mismatch cannot be the
// reason. In the last case, adding the extent -5 to the smallest 64-bit start would overflow, yet
// the expected range is still [0, -5).
const Failure kFailures[] = {
    {"step 0",
     kState,
     {{2, 19, 22, 0}},
     1,
     {{1, 128, 3, 19}, 4},
     "Error: step=0 must be positive (axis=2)\n"},
    {"axis 4",
     kState,
     {{4, 0, 1, 1}},
     1,
     {{1, 128, 3, 19}, 4},
     "Error: invalid axis=4 (input dim num=4)\n"},
    {"negative axis",
     kState,
     {{-1, 0, 1, 1}},
     1,
     {{1, 128, 3, 19}, 4},
     "Error: invalid axis=-1 (input dim num=4)\n"},
    {"empty range",
     kState,
     {{2, 5, 5, 1}},
     1,
     {{1, 128, 3, 19}, 4},
     "Error: invalid slice range [5, 5) (axis=2, len=22)\n"},
    {"start past the end",
     kState,
     {{2, 30, 100, 1}},
     1,
     {{1, 128, 3, 19}, 4},
     "Error: invalid slice range [30, 22) (axis=2, len=22)\n"},
    {"no entries",
     kState,
     {{2, 19, 22, 1}},
     0,
     {{1, 128, 3, 19}, 4},
     "Error: invalid slice_dim_num=0 (input dim num=4)\n"},
    {"more entries than axes",
     {{4, 5, 0, 0}, 2},
     {{0, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}},
     3,
     {{1, 1, 0, 0}, 2},
     "Error: invalid slice_dim_num=3 (input dim num=2)\n"},
    {"sliced extent",
     kState,
     {{2, 19, 22, 1}},
     1,
     {{1, 128, 4, 19}, 4},
     "Error: output dim[2] len=4 mismatch expect=3\n"},
    {"extent not sliced",
     kState,
     {{2, 19, 22, 1}},
     1,
     {{1, 64, 3, 19}, 4},
     "Error: output dim[1] len=64 mismatch input=128 (not sliced)\n"},
    {"output of another rank",
     kState,
     {{2, 19, 22, 1}},
     1,
     {{1, 128, 3, 0}, 3},
     "Error: output dim num(3) mismatch input dim num(4)\n"},
    {"input rank past the record",
     {{1, 2, 3, 4}, 6},
     {{0, 0, 1, 1}},
     1,
     {{1, 2, 3, 4}, 6},
     "Error: invalid input dim num=6 (at most 4)\n"},
    {"start from the end of a negative extent",
     {{2, -5, 0, 0}, 2},
     {{1, std::numeric_limits<std::int64_t>::min(), 1, 1}},
     1,
     {{2, -5, 0, 0}, 2},
     "Error: invalid slice range [0, -5) (axis=1, len=-5)\n"},
};

TEST(Slice, RefusedRequestsWriteNothing) {
  const std::vector<float> in(128 * 22 * 19, 1.0f);
  for (const Failure& c : kFailures) {
    SCOPED_TRACE(c.label);
    // Four rows per channel cover the largest output shape in the table, so even a call wrongly
    // accepted would stay within the buffer.
    std::vector<float> out(128 * 4 * 19, sentinel());
    EXPECT_EQ(run_printed(
                  [&] { return run(in, c.in_shape, Request(c.entries), c.k, &out, c.out_shape); }),
              (Printed{kOpInvalidArgument, "", c.err}));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(Slice, NullArgumentsNameTheirCheckNumbers) {
  const float in = 1.0f;
  const TensorShape shape{{1, 0, 0, 0}, 1};
  const std::int64_t axis = 0, start = 0, end = 1, step = 1;
  float out = sentinel();
  for (int missing = 0; missing < 8; ++missing) {
    // Returns a null pointer of p's own type when i is the missing position, otherwise p. The
    // remaining arguments form a valid one-element slice, so the null is the sole reason to
    // refuse, and its check number is 2541 plus its position.
    auto pick = [missing](int i, auto* p) { return i == missing ? nullptr : p; };
    const Printed p = run_printed([&] {
      return Slice(pick(0, &in), pick(1, &shape), pick(2, &axis), pick(3, &start), pick(4, &end),
                   pick(5, &step), 1, pick(6, &out), pick(7, &shape));
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("Slice", 2541 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
