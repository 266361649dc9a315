/*
 * Tests Mul, an element-wise product whose layout follows from the two shapes. A second operand
 * with one element scales the whole first one, an [N, M] operand scales the K values under each
 * position of an [N, M, K] operand, and operands of equal rank and count are paired by position.
 * The remaining tests cover an empty layout, refused shapes with their exact messages, and null
 * arguments.
 */
#include "ops/mul.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

// Each value is computed from its index, not by repeated adding, so no rounding error builds up
// along the ramp.
std::vector<float> ramp(int count, float start, float step) {
  std::vector<float> v(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(Mul, OneElementOperandScalesEveryValue) {
  const std::vector<float> a = ramp(6, -2.5f, 1.25f);
  const float two = 2.0f;
  const TensorShape as{{2, 3, 0, 0}, 2};
  // Ranks 4 and 1 both differ from the rank 2 of a, so having a single element is what selects
  // scaling here.
  for (const TensorShape& bs : {TensorShape{{1, 1, 1, 1}, 4}, TensorShape{{1, 0, 0, 0}, 1}}) {
    std::vector<float> out(6, sentinel());
    ASSERT_EQ(Mul(a.data(), &as, &two, &bs, out.data()), kOpOk);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], a[i] * 2.0f);
  }
}

TEST(Mul, RowsOfAScaleTheKValuesOfB) {
  const std::vector<float> a = ramp(6, 1.0f, 1.0f);
  const std::vector<float> b = ramp(24, -3.0f, 0.5f);
  const TensorShape as{{2, 3, 0, 0}, 2};
  const TensorShape bs{{2, 3, 4, 0}, 3};
  std::vector<float> out(24, sentinel());
  ASSERT_EQ(Mul(a.data(), &as, b.data(), &bs, out.data()), kOpOk);
  for (int n = 0; n < 2; ++n)
    for (int m = 0; m < 3; ++m)
      for (int k = 0; k < 4; ++k) {
        // Position (1, 2, 3) gives (1 * 3 + 2) * 4 + 3 = 23, which pairs b[23] with a[5].
        const int i = (n * 3 + m) * 4 + k;
        EXPECT_EQ(out[i], b[i] * a[n * 3 + m]) << i;
      }
}

TEST(Mul, EqualCountsMultiplyPositionByPositionAlsoInPlace) {
  const std::vector<float> a = ramp(6, -1.0f, 0.75f);
  const std::vector<float> b = ramp(6, 4.0f, -1.5f);
  const TensorShape as{{2, 3, 0, 0}, 2};
  // The extents differ from those of a on purpose: [2, 3] and [3, 2] share rank 2 and count 6, and
  // that is enough for pairing by position.
  const TensorShape bs{{3, 2, 0, 0}, 2};
  std::vector<float> out(6, sentinel());
  ASSERT_EQ(Mul(a.data(), &as, b.data(), &bs, out.data()), kOpOk);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], a[i] * b[i]);
  std::vector<float> in_place = a;
  // The output is also the first operand, so a[i] must not be needed again once out[i] has been
  // written.
  ASSERT_EQ(Mul(in_place.data(), &as, b.data(), &bs, in_place.data()), kOpOk);
  EXPECT_EQ(in_place, out);
}

TEST(Mul, EmptyRowsLayoutWritesNothing) {
  const float a = 1.0f, b = 1.0f;
  const TensorShape as{{2, 3, 0, 0}, 2};
  // K is 0, so there are no products. That is a success without a message, not a refusal.
  const TensorShape bs{{2, 3, 0, 0}, 3};
  float out = sentinel();
  EXPECT_EQ(run_printed([&] { return Mul(&a, &as, &b, &bs, &out); }), (Printed{kOpOk, "", ""}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

struct MulFailure {
  const char* label;
  TensorShape a, b;
  const char* err;
};

// A shape without a valid count is counted as -1, and two such shapes do not match each other,
// hence the text -1!=-1. A rank 1 operand of 4 values is neither a single element nor of equal
// rank, so it is refused. The last row needs 2^40 * 2^40 = 2^80 elements, beyond 64 bits.
const MulFailure kFailures[] = {
    {"count mismatch",
     {{2, 3, 0, 0}, 2},
     {{2, 4, 0, 0}, 2},
     "Mul error: same shape but elem count mismatch: 6!=8\n"},
    {"ranks 2 and 1",
     {{2, 3, 0, 0}, 2},
     {{4, 0, 0, 0}, 1},
     "Mul error: unsupported broadcast (a_dim=2, b_dim=1, b_elem=4)\n"},
    {"ranks 3 and 2",
     {{2, 3, 4, 0}, 3},
     {{2, 3, 0, 0}, 2},
     "Mul error: unsupported broadcast (a_dim=3, b_dim=2, b_elem=6)\n"},
    {"rows layout mismatch",
     {{2, 3, 0, 0}, 2},
     {{2, 4, 5, 0}, 3},
     "Mul error: broadcast fail (a=[2,3], b=[2,4,5])\n"},
    {"scalar with no valid a",
     {{2, 0, 0, 0}, 2},
     {{1, 0, 0, 0}, 1},
     "Mul error: invalid elem count of shape_a: -1\n"},
    {"same rank, neither valid",
     {{2, 3, 1, 1}, 5},
     {{2, 3, 1, 1}, 5},
     "Mul error: same shape but elem count mismatch: -1!=-1\n"},
    {"count beyond 64 bits",
     {{1ll << 40, 1ll << 40, 0, 0}, 2},
     {{1ll << 40, 1ll << 40, 0, 0}, 2},
     "Mul error: element count overflow\n"},
};

TEST(Mul, RefusedShapesWriteNothing) {
  const std::vector<float> in(64, 1.0f);
  for (const MulFailure& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(64, sentinel());
    // Shape problems return kOpShapeError, whereas a null pointer returns kOpInvalidArgument.
    EXPECT_EQ(run_printed([&] { return Mul(in.data(), &c.a, in.data(), &c.b, out.data()); }),
              (Printed{kOpShapeError, "", c.err}));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(Mul, NullArgumentsNameTheirCheckNumbers) {
  const float v = 1.0f;
  const TensorShape s{{1, 0, 0, 0}, 1};
  float out = sentinel();
  for (int missing = 0; missing < 5; ++missing) {
    const Printed p = run_printed([&] {
      return Mul(missing == 0 ? nullptr : &v, missing == 1 ? nullptr : &s,
                 missing == 2 ? nullptr : &v, missing == 3 ? nullptr : &s,
                 missing == 4 ? nullptr : &out);
    });
    // Numbers run from 1812 to 1816: each operand followed by its shape, then the output.
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, invalid_ptr_line("Mul", 1812 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
