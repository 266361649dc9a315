/*
 * Runs Add on small float tensors and compares its status, its printed text and the output bits
 * with what is expected. Output buffers start out filled with a sentinel value, so a call that
 * should write nothing can be told from one that wrote. The failure table drives one test that
 * goes through each row with the same eight-float input.
 */
#include "ops/add.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

TEST(Add, EqualCountsAddPositionByPositionWhateverTheExtents) {
  const std::vector<float> a = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -1.0f};
  const std::vector<float> b = {0.5f, 2.0f, -0.25f, -0.0f, 1e-7f, 4.0f};
  // All three shapes hold six elements, as 2x3, 3x2 and 6x1, so they are accepted although no
  // extent agrees; the ranks are all 2, because a differing rank is refused in the table below.
  const TensorShape as{{2, 3, 0, 0}, 2}, bs{{3, 2, 0, 0}, 2}, os{{6, 1, 0, 0}, 2};
  std::vector<float> out(6, sentinel());
  ASSERT_EQ(Add(a.data(), &as, b.data(), &bs, out.data(), &os), kOpOk);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], a[i] + b[i]) << i;
  std::vector<float> in_place = b;
  ASSERT_EQ(Add(a.data(), &as, in_place.data(), &bs, in_place.data(), &os), kOpOk);
  EXPECT_EQ(in_place, out);
}

TEST(Add, ShapesWithNoCountAddNothing) {
  const float v = 1.0f;
  // A zero extent on all three shapes is a quiet success, not an error: the status is kOpOk and
  // nothing is printed.
  const TensorShape none{{2, 0, 0, 0}, 2};
  float out = sentinel();
  EXPECT_EQ(run_printed([&] { return Add(&v, &none, &v, &none, &out, &none); }),
            (Printed{kOpOk, "", ""}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

struct AddFailure {
  const char* label;
  TensorShape a, b, out;
  Printed printed;
};

// The last row multiplies 65536 by 65536, which is 2^32 elements and gets its own overflow text.
// The input has eight floats, so these shapes must be refused before any element is read.
const AddFailure kFailures[] = {
    {"output rank differs",
     {{2, 3, 0, 0}, 2},
     {{3, 2, 0, 0}, 2},
     {{6, 0, 0, 0}, 1},
     {kOpInvalidArgument, "Error: input shape is not equal\n", ""}},
    {"counts differ",
     {{2, 3, 0, 0}, 2},
     {{2, 4, 0, 0}, 2},
     {{2, 3, 0, 0}, 2},
     {kOpInvalidArgument, "Error: input shape is not equal\n", ""}},
    {"one without a count",
     {{2, 3, 0, 0}, 2},
     {{2, -3, 0, 0}, 2},
     {{2, 3, 0, 0}, 2},
     {kOpInvalidArgument, "Error: input shape is not equal\n", ""}},
    {"count beyond 32 bits",
     {{1 << 16, 1 << 16, 0, 0}, 2},
     {{1 << 16, 1 << 16, 0, 0}, 2},
     {{1 << 16, 1 << 16, 0, 0}, 2},
     {kOpInvalidArgument, "", "Add error: element count overflow\n"}},
};

TEST(Add, RefusedShapesWriteNothing) {
  const std::vector<float> in(8, 1.0f);
  for (const AddFailure& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(8, sentinel());
    EXPECT_EQ(
        run_printed([&] { return Add(in.data(), &c.a, in.data(), &c.b, out.data(), &c.out); }),
        c.printed);
    EXPECT_TRUE(untouched(out));
  }
}

TEST(Add, NullArgumentsNameTheirCheckNumbers) {
  const float v = 1.0f;
  const TensorShape s{{1, 0, 0, 0}, 1};
  float out = sentinel();
  // Check numbers follow the argument order, data and shape alternating: missing 3 is b's shape
  // and expects check 2443.
  for (int missing = 0; missing < 6; ++missing) {
    const Printed p = run_printed([&] {
      return Add(missing == 0 ? nullptr : &v, missing == 1 ? nullptr : &s,
                 missing == 2 ? nullptr : &v, missing == 3 ? nullptr : &s,
                 missing == 4 ? nullptr : &out, missing == 5 ? nullptr : &s);
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("Add", 2440 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
