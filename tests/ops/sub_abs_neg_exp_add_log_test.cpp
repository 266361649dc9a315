/*
 * Checks log(exp(-|s - x|) + a) element by element against reference(), which rounds at the same
 * steps, so most comparisons can demand exact equality. s and a must hold one element each, and x
 * and the output must agree in rank and element count. Refused calls have to print the exact
 * message and leave the sentinel fill alone.
 */
#include "ops/sub_abs_neg_exp_add_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

const TensorShape kOne{{1, 0, 0, 0}, 1};

// The precision of each step: float difference, double exponential rounded to float, float sum,
// double logarithm rounded to float.
float reference(float x, float s, float a) {
  // s - x is taken in float before widening, and e + a is a float sum before the logarithm. Doing
  // either in double would change the last bits and break the exact comparisons.
  const float e = static_cast<float>(std::exp(-static_cast<double>(std::fabs(s - x))));
  return static_cast<float>(std::log(static_cast<double>(e + a)));
}

TEST(SubAbsNegExpAddLog, SoftplusTermAtWorkedPoints) {
  const std::vector<float> x = {0.0f, 5.0f, -5.0f, 0.3f, -12.5f, 40.0f};
  const float s = 0.0f, a = 1.0f;
  const TensorShape xs{{2, 3, 0, 0}, 2};
  std::vector<float> out(6, sentinel());
  ASSERT_EQ(Sub_Abs_Neg_Exp_Add_Log(x.data(), &xs, &s, &kOne, &a, &kOne, out.data(), &xs), kOpOk);
  EXPECT_EQ(out[0], static_cast<float>(std::log(2.0)));
  // 5 and -5 are equally far from s = 0, so the absolute value must make their results identical.
  EXPECT_EQ(out[1], out[2]);
  // This reference is computed in double, while the tested sum 1 + exp(-5) is rounded to float,
  // off by at most 2^-24, about 6e-8. The tolerance leaves room for that.
  EXPECT_NEAR(out[1], std::log1p(std::exp(-5.0)), 1e-7);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], reference(x[i], s, a)) << i;
  EXPECT_EQ(out[5], 0.0f);  // exp(-40) vanishes beside 1 in single precision
}

// The output is x itself, so the expected values come from a copy taken before the call. s has
// rank 4 and a has rank 1: only their element count has to be one.
TEST(SubAbsNegExpAddLog, OtherCentreAndOffsetInPlace) {
  std::vector<float> x = {1.0f, 2.5f, -0.75f, 3.0f};
  const std::vector<float> original = x;
  const float s = 2.0f, a = 0.5f;
  const TensorShape xs{{1, 1, 1, 4}, 4};
  const TensorShape one4{{1, 1, 1, 1}, 4};
  ASSERT_EQ(Sub_Abs_Neg_Exp_Add_Log(x.data(), &xs, &s, &one4, &a, &kOne, x.data(), &xs), kOpOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], reference(original[i], s, a)) << i;
}

struct Failure {
  const char* label;
  TensorShape x, s, a, out;
  const char* printed;
};

// An extent of 0 is reported as a count of -1, not 0. "ranks differ" has 6 elements on both sides,
// so rank alone refuses it; "counts differ" has equal ranks and 6 against 8 elements.
const Failure kFailures[] = {
    {"s of two elements",
     {{2, 3, 0, 0}, 2},
     {{2, 0, 0, 0}, 1},
     {{1, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：Sub或Add的元素数不正确！(sub_elt_total=2 ?= 1) or (add_elt_total=1 ?= 1) "
     "暂只支持这两个Tensor为1个元素\n"},
    {"a with no count",
     {{2, 3, 0, 0}, 2},
     {{1, 0, 0, 0}, 1},
     {{0, 0, 0, 0}, 1},
     {{2, 3, 0, 0}, 2},
     "错误：Sub或Add的元素数不正确！(sub_elt_total=1 ?= 1) or (add_elt_total=-1 ?= 1) "
     "暂只支持这两个Tensor为1个元素\n"},
    {"ranks differ",
     {{2, 3, 0, 0}, 2},
     {{1, 0, 0, 0}, 1},
     {{1, 0, 0, 0}, 1},
     {{6, 0, 0, 0}, 1},
     "错误：输入输出维度或元素数不一致！(input_dim_num=2 ?= output_dim_num=1) or "
     "(input_elt_total:6 ?= output_elt_total:6)\n"},
    {"counts differ",
     {{2, 3, 0, 0}, 2},
     {{1, 0, 0, 0}, 1},
     {{1, 0, 0, 0}, 1},
     {{2, 4, 0, 0}, 2},
     "错误：输入输出维度或元素数不一致！(input_dim_num=2 ?= output_dim_num=2) or "
     "(input_elt_total:6 ?= output_elt_total:8)\n"},
};

TEST(SubAbsNegExpAddLog, RefusedShapesWriteNothing) {
  // One buffer of eight ones serves as x, s and a, and eight is also the largest output in the
  // table, 2 * 4.
  const std::vector<float> in(8, 1.0f);
  for (const Failure& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(8, sentinel());
    const Printed p = run_printed([&] {
      return Sub_Abs_Neg_Exp_Add_Log(in.data(), &c.x, in.data(), &c.s, in.data(), &c.a, out.data(),
                                     &c.out);
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument, c.printed, ""}));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(SubAbsNegExpAddLog, NoValidCountWritesNothing) {
  const float v = 1.0f;
  // The second extent is 0, so there is nothing to compute. Input and output share this shape, so
  // the agreement check passes and the call succeeds silently.
  const TensorShape none{{3, 0, 0, 0}, 2};
  float out = sentinel();
  EXPECT_EQ(run_printed([&] {
              return Sub_Abs_Neg_Exp_Add_Log(&v, &none, &v, &kOne, &v, &kOne, &out, &none);
            }),
            (Printed{kOpOk, "", ""}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(SubAbsNegExpAddLog, NullArgumentsNameTheirCheckNumbers) {
  const float v = 1.0f;
  float out = sentinel();
  for (int missing = 0; missing < 8; ++missing) {
    // The arguments differ in type, so they pass through const void* and are cast back at the
    // call. Casting const away for the output is allowed because out itself is not const.
    auto arg = [missing](int i, const void* p) { return i == missing ? nullptr : p; };
    const Printed p = run_printed([&] {
      return Sub_Abs_Neg_Exp_Add_Log(
          static_cast<const float*>(arg(0, &v)), static_cast<const TensorShape*>(arg(1, &kOne)),
          static_cast<const float*>(arg(2, &v)), static_cast<const TensorShape*>(arg(3, &kOne)),
          static_cast<const float*>(arg(4, &v)), static_cast<const TensorShape*>(arg(5, &kOne)),
          static_cast<float*>(const_cast<void*>(arg(6, &out))),
          static_cast<const TensorShape*>(arg(7, &kOne)));
    });
    EXPECT_EQ(p, (Printed{kOpInvalidArgument,
                          invalid_ptr_line("Sub_Abs_Neg_Exp_Add_Log", 2386 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
