/*
 * Checks group_conv2d_img2col against the direct form over several strides, groups, paddings and
 * dilations, then pins down what that comparison cannot show: the grouping of additions, the sign
 * of a zero result and reads beyond the input. The remaining tests pass wrong channel counts, a
 * negative extent, a buffer too large to obtain and null pointers, and expect a status, a message
 * and an untouched output. Shapes travel in a Conv through run, except where a test needs
 * arguments that a Conv cannot express or sets them directly.
 */
#include "ops/group_conv2d_img2col.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "conv_case.h"
#include "ops/ops_status.h"

namespace {

std::int64_t run(const Conv& c, const float* input, const float* weight, float* output,
                 const float* bias) {
  return run_conv(&group_conv2d_img2col, c, input, weight, output, bias);
}

// With small integers every order of the sum gives the same value, so the direct form is a
// reference for the column-buffer order too.
std::vector<float> small_integers(int count, int seed) {
  std::vector<float> v(static_cast<std::size_t>(count));
  // The values cycle through -4 to 4: i = 2 with seed 1 gives (14 + 3) % 9 - 4 = 4. Seeds that are
  // three apart give the same sequence.
  for (int i = 0; i < count; ++i) v[i] = static_cast<float>((i * 7 + seed * 3) % 9 - 4);
  return v;
}

TEST(GroupConv2dImg2col, MatchesADirectConvolution) {
  // Output extents are given, not derived from the others. In the last case output row 3 samples
  // input rows 3, 5 and 7 of a height of 4, so only the first of them contributes.
  const Conv cases[] = {
      // n groups cop hout wout cip kh kw sh sw ph pw dh dw hin win
      {1, 1, 1, 3, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 3, 3},   // same padding
      {2, 2, 3, 2, 3, 2, 2, 2, 2, 2, 0, 1, 1, 1, 5, 6},   // stride, groups
      {1, 3, 2, 3, 2, 1, 3, 2, 1, 2, 2, 0, 2, 3, 5, 7},   // dilation
      {2, 4, 1, 1, 4, 3, 1, 3, 1, 1, 0, 2, 1, 1, 1, 4},   // width only, K = 9
      {1, 2, 2, 4, 4, 2, 3, 3, 2, 2, 3, 3, 2, 2, 4, 4},   // padding wider than the kernel reach
  };
  int index = 0;
  for (const Conv& c : cases) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE("case " + std::to_string(index) + (with_bias ? " bias" : ""));
      const auto in = small_integers(c.input_size(), index);
      const auto w = small_integers(c.weight_size(), index + 5);
      const auto bias = small_integers(c.c_out(), index + 11);
      std::vector<float> out(static_cast<std::size_t>(c.output_size()), sentinel());
      ASSERT_EQ(run(c, in.data(), w.data(), out.data(), with_bias ? bias.data() : nullptr), kOpOk);
      EXPECT_EQ(out, direct_convolution(c, in, w, with_bias ? bias.data() : nullptr));
    }
    ++index;
  }
}

TEST(GroupConv2dImg2col, SecondTapBeyondTheInputReadsZero) {
  // The kernel is 2 wide over an input 1 wide without padding, so the result is 3 * 2 + 0 * 100 =
  // 6. The large second weight makes a read past the single input value stand out.
  const Conv c{1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 0, 0, 1, 1, 1, 1};
  const float in = 3.0f;
  const float w[2] = {2.0f, 100.0f};
  float out = sentinel();
  ASSERT_EQ(run(c, &in, w, &out, nullptr), kOpOk);
  EXPECT_EQ(out, 6.0f);
}

TEST(GroupConv2dImg2col, SumsFourRowsBeforeAddingThemToTheRunningSum) {
  // K = 9: rows 0-3 give 1e8, rows 4-7 give 2 each. Added as a group of four (8), they move the
  // running sum to 1e8 + 8; added one by one, each 2 would be rounded away. Row 8 comes alone.
  const Conv c{1, 1, 1, 1, 1, 9, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  // The nine rows are nine input channels under a 1 x 1 kernel.
  const float in[9] = {1e8f, 0, 0, 0, 2, 2, 2, 2, 2};
  const float w[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  float out = sentinel();
  ASSERT_EQ(run(c, in, w, &out, nullptr), kOpOk);
  // Floats near 1e8 are 8 apart, so the 2 from row 8 is rounded away and the sum stays at 1e8 + 8.
  EXPECT_EQ(out, 1e8f + 8.0f);
}

TEST(GroupConv2dImg2col, NegativeZeroSumWithoutBiasIsPositiveZero) {
  const Conv c{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  const float in = -0.0f;
  const float w = 1.0f;
  float out = sentinel();
  ASSERT_EQ(run(c, &in, &w, &out, nullptr), kOpOk);
  // The product is -0, and adding it to a sum that starts at +0 gives +0. Only a comparison of
  // bits tells the two apart.
  EXPECT_TRUE(same_bits(out, 0.0f));
}

TEST(GroupConv2dImg2col, ChannelCountsMustMatchTheGroups) {
  const std::vector<float> in(64, 1.0f), w(64, 1.0f);
  struct Case {
    int c_in, c_out;
  };
  // Two groups of 2 channels need exactly 4 on each side, so 8 and 8 is refused although both
  // divide by the groups.
  for (const Case& k : {Case{5, 4}, Case{4, 6}, Case{8, 8}}) {
    std::vector<float> out(64, sentinel());
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
      // Called directly because run_conv derives both channel counts from the groups and so cannot
      // pass wrong ones.
      status = group_conv2d_img2col(in.data(), w.data(), out.data(), nullptr, 1, 2, 2, 1, 1, 2, 1,
                                    1, 1, 1, 0, 0, 1, 1, 1, 1, k.c_in, k.c_out);
    });
    EXPECT_EQ(status, kOpShapeError);
    EXPECT_EQ(printed.err, "img2col error: invalid channels or extents (C_in=" +
                               std::to_string(k.c_in) + ", C_out=" + std::to_string(k.c_out) +
                               ", groups=2, C_in_per_group=2, C_out_per_group=2)\n");
    EXPECT_EQ(printed.out, "");
    for (float v : out) EXPECT_TRUE(same_bits(v, sentinel()));
  }
}

TEST(GroupConv2dImg2col, NegativeExtentsAreRefused) {
  const float in = 1.0f, w = 1.0f;
  float out = sentinel();
  std::int64_t status = 0;
  const CapturedOutput printed = capture_output([&] {
    // The output height is the -1; the other extents are valid.
    status = group_conv2d_img2col(&in, &w, &out, nullptr, 1, 1, 1, -1, 1, 1, 1, 1, 1, 1, 0, 0, 1,
                                  1, 1, 1, 1, 1);
  });
  EXPECT_EQ(status, kOpShapeError);
  EXPECT_NE(printed.err.find("img2col error: invalid channels or extents"), std::string::npos);
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(GroupConv2dImg2col, UnobtainableColumnBufferIsReported) {
  // K = 2^30 rows and P = 2^30 columns: nothing is read before the buffer is requested.
  const float in = 1.0f, w = 1.0f;
  float out = sentinel();
  std::int64_t status = 0;
  const CapturedOutput printed = capture_output([&] {
    // P is the product of the output extents, 2^15 * 2^15, and K comes from 2^30 input channels,
    // so the buffer would need 2^60 elements.
    status = group_conv2d_img2col(&in, &w, &out, nullptr, 1, 1, 1, 1 << 15, 1 << 15, 1 << 30, 1,
                                  1, 1, 1, 0, 0, 1, 1, 1, 1, 1 << 30, 1);
  });
  // A failed allocation counts as a shape error here, whereas Gemm returns kOpInvalidArgument when
  // its scratch cannot be had.
  EXPECT_EQ(status, kOpShapeError);
  EXPECT_EQ(without_sanitizer_lines(printed.err),
            "img2col malloc failed! col size: 1073741824×1073741824\n");
  EXPECT_TRUE(same_bits(out, sentinel()));
}

TEST(GroupConv2dImg2col, NullArgumentsNameTheirCheckNumbers) {
  const float in = 1.0f, w = 1.0f;
  float out = sentinel();
  for (int missing = 0; missing < 3; ++missing) {
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
      status = group_conv2d_img2col(missing == 0 ? nullptr : &in, missing == 1 ? nullptr : &w,
                                    missing == 2 ? nullptr : &out, nullptr, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1);
    });
    EXPECT_EQ(status, kOpInvalidArgument);
    // Input, weight and output have the numbers 4363, 4364 and 4365. The bias is null in each call
    // as well, which is a valid choice and has no number here.
    EXPECT_EQ(printed.out, invalid_ptr_line("group_conv2d_img2col", 4363 + missing));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
