/*
 * Tests the grouped 2-D convolution against a plain reference, small cases worked by hand and an
 * equivalent matrix product, then checks what it refuses. A Conv record holds the extents of a
 * case, and run passes it with the data pointers to run_conv, which is given the operation under
 * test. Results are compared exactly, without a tolerance. Where a stray or missing write matters,
 * the output starts out filled with sentinel() and is inspected afterwards. The entry point that
 * takes a parameter record is held to the same reference.
 */
#include "ops/group_conv2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conv_case.h"
#include "ops/matmul.h"
#include "ops/ops_status.h"
#include "printed_call.h"
#include "random_values.h"

namespace {

// Bias comes last and may be null, which means that nothing is added.
std::int64_t run(const Conv& c, const float* in, const float* w, float* out, const float* bias) {
  return run_conv(&group_conv2d, c, in, w, out, bias);
}

GroupConv2dParams params_of(const Conv& c, const float* in, const float* w, float* out,
                            const float* bias) {
  // The values are matched to the fields by position, and many neighbours are plain extents, so a
  // swapped pair would still compile. The order here has to follow the declaration of
  // GroupConv2dParams. The two channel totals come from c_in() and c_out(), so they agree with the
  // per-group counts.
  return GroupConv2dParams{in,         w,          out,      bias,      c.n,     c.groups,
                           c.c_out_pg, c.h_out,    c.w_out,  c.c_in_pg, c.kh,    c.kw,
                           c.stride_h, c.stride_w, c.pad_h,  c.pad_w,   c.dil_h, c.dil_w,
                           c.h_in,     c.w_in,     c.c_in(), c.c_out()};
}

// Output extents are written out by hand, not computed. With stride 2 and no padding, 43 x 80
// gives (43 - 3) / 2 + 1 = 21 rows and (80 - 3) / 2 + 1 = 39 columns. In the row with 3 groups,
// the last output column starts at 4 * 2 - 1 = 7, so its taps fall on columns 7, 9 and 11; the
// last two lie beyond the 9 input columns.
const Conv kConvs[] = {
    // n groups cop hout wout cip kh kw sh sw ph pw dh dw hin win
    {1, 128, 1, 16, 19, 1, 7, 7, 1, 1, 0, 3, 1, 1, 22, 19},  // depthwise 7 x 7, padded along W
    {1, 1, 8, 43, 80, 1, 3, 3, 1, 1, 0, 1, 1, 1, 45, 80},    // the first front-end layer
    {1, 1, 32, 21, 39, 8, 3, 3, 2, 2, 0, 0, 1, 1, 43, 80},   // stride 2
    {2, 3, 2, 4, 5, 2, 3, 3, 1, 2, 2, 1, 2, 2, 6, 9},        // groups, dilation, padding
    {1, 2, 2, 3, 4, 2, 2, 3, 1, 1, 1, 2, 1, 1, 3, 4},        // padding wider than some taps
    {1, 1, 1, 2, 3, 1, 1, 3, 1, 1, 0, 0, 1, 2, 2, 7},        // dilation 2 along W
};

TEST(GroupConv2d, MatchesThePlainFormBitForBit) {
  int index = 0;
  for (const Conv& c : kConvs) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE("case " + std::to_string(index) + (with_bias ? " bias" : ""));
      // Input, weight and bias each get their own number, and no two cases share one: case 1 uses
      // 4, 5 and 6.
      const auto in = random_values(c.input_size(), index * 3 + 1);
      const auto w = random_values(c.weight_size(), index * 3 + 2);
      const auto bias = random_values(static_cast<std::size_t>(c.c_out()), index * 3 + 3);
      // The extra last element is not part of the result. It must keep its bits, which shows that
      // nothing was written just past the end.
      std::vector<float> out(c.output_size() + 1, sentinel());
      ASSERT_EQ(run(c, in.data(), w.data(), out.data(), with_bias ? bias.data() : nullptr), kOpOk);
      // Vector equality applies == to each float, so a different summation order or rounding step
      // that moves one last bit fails here.
      EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1),
                direct_convolution(c, in, w, with_bias ? bias.data() : nullptr));
      EXPECT_TRUE(same_bits(out.back(), sentinel()));
    }
    ++index;
  }
}

TEST(GroupConv2d, DilationTwoReadsEverySecondColumn) {
  // One input row 0..6, kernel (1, 10, 100) with dilation 2: ow reads columns ow, ow + 2, ow + 4.
  const Conv c{1, 1, 1, 1, 3, 1, 1, 3, 1, 1, 0, 0, 1, 2, 1, 7};
  const std::vector<float> in = {0, 1, 2, 3, 4, 5, 6};
  const std::vector<float> w = {1, 10, 100};
  std::vector<float> out(3);
  ASSERT_EQ(run(c, in.data(), w.data(), out.data(), nullptr), kOpOk);
  // Weights 1, 10 and 100 make the digits show which column each tap read: for ow = 0 the sum is 0
  // * 1 + 2 * 10 + 4 * 100 = 420.
  EXPECT_EQ(out, (std::vector<float>{420, 531, 642}));
}

TEST(GroupConv2d, TapsInTheZeroBorderAreSkipped) {
  // Only the centre tap meets the single input value; an infinite weight elsewhere would make
  // 0 x inf = NaN if the border were multiplied.
  const Conv c{1, 1, 1, 1, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  // Padding equal to the dilation keeps the centre tap on the input: tap 1 reads column 0 - dil_w
  // + 1 * dil_w = 0, while its neighbours land on -dil_w and +dil_w, both outside.
  for (int dil_w : {1, 2}) {
    Conv d = c;
    d.dil_w = dil_w;
    d.pad_w = dil_w;
    std::vector<float> w(9, INFINITY);
    // Index 4 is row 1, column 1 of the 3 x 3 kernel, so the expected result is 3 * 2 = 6.
    w[4] = 2.0f;
    const float in = 3.0f;
    float out = sentinel();
    ASSERT_EQ(run(d, &in, w.data(), &out, nullptr), kOpOk);
    EXPECT_EQ(out, 6.0f) << dil_w;
  }
}

TEST(GroupConv2d, PointwiseEqualsTheMatrixProductOverChannels) {
  const Conv c{1, 1, 24, 4, 5, 16, 1, 1, 1, 1, 0, 0, 1, 1, 4, 5};
  const auto in = random_values(c.input_size(), 41);
  const auto w = random_values(c.weight_size(), 42);
  std::vector<float> out(c.output_size());
  ASSERT_EQ(run(c, in.data(), w.data(), out.data(), nullptr), kOpOk);
  // Pixels as rows of channels against the weight as [C_in][C_out].
  const int pixels = 20;
  // A 1 x 1 kernel turns each of the 4 * 5 = 20 pixels into one row of the product. Input and
  // weight are both transposed for it: the convolution stores channels first and its weight as
  // [C_out][C_in].
  std::vector<float> rows(static_cast<std::size_t>(pixels * 16)), wt(16 * 24), product(pixels * 24);
  for (int p = 0; p < pixels; ++p)
    for (int i = 0; i < 16; ++i) rows[p * 16 + i] = in[i * pixels + p];
  for (int o = 0; o < 24; ++o)
    for (int i = 0; i < 16; ++i) wt[i * 24 + o] = w[o * 16 + i];
  const TensorShape rs{{pixels, 16, 0, 0}, 2}, ws{{16, 24, 0, 0}, 2}, ps{{pixels, 24, 0, 0}, 2};
  ASSERT_EQ(MatMul(rows.data(), &rs, wt.data(), &ws, nullptr, nullptr, product.data(), &ps), kOpOk);
  // The output is [C_out][pixel] and the product [pixel][C_out], hence the swapped indices.
  // Equality is exact, so both operations have to round the 16-term sums alike.
  for (int o = 0; o < 24; ++o)
    for (int p = 0; p < pixels; ++p) ASSERT_EQ(out[o * pixels + p], product[p * 24 + o]) << o << p;
}

TEST(GroupConv2d, EmptyKernelGivesTheBias) {
  const Conv c{2, 2, 1, 2, 2, 1, 3, 0, 1, 1, 0, 0, 1, 1, 2, 2};
  const std::vector<float> in(16, 5.0f), bias = {1.5f, -2.0f};
  // The kernel is 3 x 0 and holds no values, yet a valid weight address is still passed.
  const float w = 1.0f;
  std::vector<float> out(c.output_size(), sentinel());
  ASSERT_EQ(run(c, in.data(), &w, out.data(), bias.data()), kOpOk);
  // Each channel covers 2 x 2 = 4 values and there are two channels per batch item: i = 9 gives (9
  // / 4) % 2 = 0, so the bias is 1.5.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], bias[(i / 4) % 2]) << i;
}

TEST(GroupConv2d, NothingToComputeWritesNothing) {
  const Conv base{1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 0, 0, 1, 1, 2, 2};
  const std::vector<float> in(4, 1.0f);
  const float w = 1.0f;
  for (int field = 0; field < 5; ++field) {
    Conv c = base;
    // The pointers refer to the fresh copy c, so each pass spoils one extent of an otherwise valid
    // case. Even fields become 0 and odd ones -1; both count as nothing to do and return kOpOk
    // without a message.
    int* extents[5] = {&c.n, &c.groups, &c.c_out_pg, &c.h_out, &c.w_out};
    *extents[field] = field % 2 == 0 ? 0 : -1;
    std::vector<float> out(4, sentinel());
    EXPECT_EQ(run_printed([&] { return run(c, in.data(), &w, out.data(), nullptr); }),
              (Printed{kOpOk, "", ""}));
    EXPECT_TRUE(untouched(out)) << field;
  }
}

TEST(GroupConv2d, InconsistentExtentsAreRefusedBeforeAnyAccess) {
  const Conv c{1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 1, 1, 2, 2};
  const std::vector<float> in(16, 1.0f), w(8, 1.0f);
  struct Case {
    const char* label;
    int c_in, c_out, kh;
  };
  const Case cases[] = {{"C_in", 3, 4, 1}, {"C_out", 4, 5, 1}, {"negative kernel", 4, 4, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out(16, sentinel());
    // Called directly because Conv derives the channel totals through c_in() and c_out(), so run
    // could not pass a wrong one. The consistent totals are 2 * 2 = 4; the negative kernel case
    // keeps them and spoils only kh.
    const Printed p = run_printed([&] {
      return group_conv2d(in.data(), w.data(), out.data(), nullptr, c.n, c.groups, c.c_out_pg,
                          c.h_out, c.w_out, c.c_in_pg, k.kh, c.kw, 1, 1, 0, 0, 1, 1, c.h_in, c.w_in,
                          k.c_in, k.c_out);
    });
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "group_conv2d error: invalid channels or extents (C_in=%d, C_out=%d, groups=2, "
                  "C_in_per_group=2, C_out_per_group=2)\n",
                  k.c_in, k.c_out);
    EXPECT_EQ(p, (Printed{kOpShapeError, "", expected}));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(GroupConv2d, NullArgumentsNameTheirCheckNumbers) {
  const Conv c{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  const float v = 1.0f;
  float out = sentinel();
  for (int missing = 0; missing < 3; ++missing) {
    const Printed p = run_printed([&] {
      return run(c, missing == 0 ? nullptr : &v, missing == 1 ? nullptr : &v,
                 missing == 2 ? nullptr : &out, nullptr);
    });
    // Input, weight and output have the numbers 2007, 2008 and 2009 in that order. Bias is null in
    // each pass and has no number here, since it is optional.
    EXPECT_EQ(p,
              (Printed{kOpInvalidArgument, invalid_ptr_line("group_conv2d", 2007 + missing), ""}));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(GroupConv2dWithParams, RunsTheRecordAndPassesItsStatusOn) {
  // Stride (1, 2) and padding (2, 1) differ between the axes in this case, so exchanged fields in
  // the record would change the result.
  const Conv c = kConvs[3];
  const auto in = random_values(c.input_size(), 7);
  const auto w = random_values(c.weight_size(), 8);
  const auto bias = random_values(static_cast<std::size_t>(c.c_out()), 9);
  std::vector<float> out(c.output_size());
  const GroupConv2dParams params = params_of(c, in.data(), w.data(), out.data(), bias.data());
  ASSERT_EQ(group_conv2d_with_params(&params), kOpOk);
  EXPECT_EQ(out, direct_convolution(c, in, w, bias.data()));

  const GroupConv2dParams no_input = params_of(c, nullptr, w.data(), out.data(), nullptr);
  // The message names group_conv2d, so the null input is caught by the inner call and its status
  // is handed back. A null record is caught earlier, under the name of the outer function.
  EXPECT_EQ(run_printed([&] { return group_conv2d_with_params(&no_input); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("group_conv2d", 2007), ""}));
  EXPECT_EQ(run_printed([&] { return group_conv2d_with_params(nullptr); }),
            (Printed{kOpInvalidArgument, "", "group_conv2d_with_params error: params is NULL\n"}));
}

}  // namespace
