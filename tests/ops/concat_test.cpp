/*
 * Checks that Concat joins two NCHW tensors along height, so that each channel plane holds the
 * rows of the first operand followed by those of the second. The inputs hold rising numbers from
 * separate ranges, so a misplaced value shows which operand it came from. Outputs start as a
 * sentinel, which exposes a write past the result or after a refusal. Where messages matter,
 * run_printed returns the status and the printed text for one comparison.
 */
#include "ops/concat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

// The values are exact as floats while they stay below 2^24; the largest one used here is 100000 +
// 46207.
std::vector<float> numbered(std::size_t count, float offset) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = offset + static_cast<float>(i);
  return v;
}

TEST(Concat, CachedRowsThenNewRowsInEveryChannel) {
  const TensorShape as{{1, 128, 3, 19}, 4}, bs{{1, 128, 19, 19}, 4};
  const std::vector<float> a = numbered(128 * 3 * 19, 0.0f);
  const std::vector<float> b = numbered(128 * 19 * 19, 100000.0f);
  std::vector<float> out(128 * 22 * 19 + 1, sentinel());
  TensorShape os{{0, 0, 0, 0}, 0};
  ASSERT_EQ(run_printed([&] { return Concat(a.data(), &as, b.data(), &bs, 2, out.data(), &os); }),
            (Printed{kOpOk, "", ""}));
  EXPECT_EQ(os.dim_num, 4);
  EXPECT_EQ(std::vector<std::int64_t>(os.dims, os.dims + 4),
            (std::vector<std::int64_t>{1, 128, 22, 19}));
  for (int c = 0; c < 128; ++c)
    for (int h = 0; h < 22; ++h)
      for (int w = 0; w < 19; ++w) {
        // For c = 1 and h = 3 the first row of b's second plane is due: b[(19 + 0) * 19] = b[361]
        // must land at out[(22 + 3) * 19] = out[475].
        const float expected = h < 3 ? a[(c * 3 + h) * 19 + w] : b[(c * 19 + h - 3) * 19 + w];
        ASSERT_EQ(out[(c * 22 + h) * 19 + w], expected) << c << " " << h << " " << w;
      }
  EXPECT_TRUE(same_bits(out.back(), sentinel()));
}

TEST(Concat, SeveralBatchesAndAnEmptyOperand) {
  const TensorShape as{{2, 2, 1, 2}, 4}, bs{{2, 2, 2, 2}, 4}, empty{{2, 2, 0, 2}, 4};
  const std::vector<float> a = numbered(8, 0.0f), b = numbered(16, 50.0f);
  std::vector<float> out(24, sentinel());
  TensorShape os{};
  ASSERT_EQ(Concat(a.data(), &as, b.data(), &bs, 2, out.data(), &os), kOpOk);
  // Each plane takes 2 values from a and 4 from b, and all channels of one batch come before the
  // next batch.
  const std::vector<float> expected = {0, 1, 50, 51, 52, 53, 2, 3, 54, 55, 56, 57,
                                       4, 5, 58, 59, 60, 61, 6, 7, 62, 63, 64, 65};
  EXPECT_EQ(out, expected);
  std::vector<float> only_b(16, sentinel());
  // A height of 0 is valid and adds no rows, so the result is b alone.
  ASSERT_EQ(Concat(a.data(), &empty, b.data(), &bs, 2, only_b.data(), &os), kOpOk);
  EXPECT_EQ(only_b, b);
  EXPECT_EQ(os.dims[2], 2);
}

// With a batch count of 0 the heights still add up to 1 + 2 = 3 in the shape. One float behind
// each pointer is enough because no element is copied.
TEST(Concat, NoPlanesWritesOnlyTheShape) {
  const TensorShape as{{0, 4, 1, 2}, 4}, bs{{0, 4, 2, 2}, 4};
  const float v = 1.0f;
  float out = sentinel();
  TensorShape os{};
  ASSERT_EQ(Concat(&v, &as, &v, &bs, 2, &out, &os), kOpOk);
  EXPECT_EQ(std::vector<std::int64_t>(os.dims, os.dims + 4),
            (std::vector<std::int64_t>{0, 4, 3, 2}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

struct Failure {
  const char* label;
  TensorShape a, b;
  std::int32_t axis;
  Printed printed;
};

// In the negative height case the sum -3 + 5 = 2 looks valid, so each operand has to be judged by
// itself.
const Failure kFailures[] = {
    {"axis 1",
     {{1, 128, 3, 19}, 4},
     {{1, 128, 19, 19}, 4},
     1,
     {kOpShapeError, "", "Concat error: only support 4D NCHW, axis=2 (H)\n"}},
    {"three dimensions",
     {{128, 3, 19, 0}, 3},
     {{1, 128, 19, 19}, 4},
     2,
     {kOpShapeError, "", "Concat error: only support 4D NCHW, axis=2 (H)\n"}},
    {"channels differ",
     {{1, 128, 3, 19}, 4},
     {{1, 64, 19, 19}, 4},
     2,
     {kOpShapeError, "", "Concat error: N/C/W must be same (N=1/1, C=128/64, W=19/19)\n"}},
    {"negative height",
     {{1, 2, -3, 2}, 4},
     {{1, 2, 5, 2}, 4},
     2,
     {kOpShapeError, "", "Concat error: negative extent (a dim[2]=-3, b dim[2]=5)\n"}},
    {"height beyond 64 bits",
     {{1, 1, INT64_MAX, 1}, 4},
     {{1, 1, 2, 1}, 4},
     2,
     {kOpShapeError, "", "Concat error: element count overflow\n"}},
};

TEST(Concat, RefusedShapesWriteNothing) {
  // Several of the shapes claim far more than these eight values, so a refusal has to come before
  // the data is read.
  const std::vector<float> in(8, 1.0f);
  for (const Failure& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(8, sentinel());
    TensorShape os{{7, 7, 7, 7}, 7};
    EXPECT_EQ(run_printed([&] {
                return Concat(in.data(), &c.a, in.data(), &c.b, c.axis, out.data(), &os);
              }),
              c.printed);
    EXPECT_TRUE(untouched(out));
    EXPECT_EQ(os.dim_num, 7);
  }
}

TEST(Concat, MissingArgumentsAreRefused) {
  const float v = 1.0f;
  const TensorShape s{{1, 1, 1, 1}, 4};
  float out = sentinel();
  TensorShape os{};
  // One number for each pointer, in the order a, b, out and output shape.
  const int checks[4] = {2859, 2860, 2861, 2862};
  for (int missing = 0; missing < 4; ++missing) {
    const Printed p = run_printed([&] {
      return Concat(missing == 0 ? nullptr : &v, &s, missing == 1 ? nullptr : &v, &s, 2,
                    missing == 2 ? nullptr : &out, missing == 3 ? nullptr : &os);
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("Concat", checks[missing]), ""}));
  }
  EXPECT_EQ(run_printed([&] { return Concat(&v, nullptr, &v, &s, 2, &out, &os); }),
            (Printed{kOpInvalidArgument, "", "Concat error: a shape is NULL\n"}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
