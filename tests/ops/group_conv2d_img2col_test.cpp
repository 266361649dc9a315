#include "ops/group_conv2d_img2col.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "ops/op_status.h"

namespace {

struct Conv {
  int n, groups, c_out_pg, h_out, w_out, c_in_pg, kh, kw;
  int stride_h, stride_w, pad_h, pad_w, dil_h, dil_w, h_in, w_in;
  int c_in() const { return groups * c_in_pg; }
  int c_out() const { return groups * c_out_pg; }
  int input_size() const { return n * c_in() * h_in * w_in; }
  int weight_size() const { return c_out() * c_in_pg * kh * kw; }
  int output_size() const { return n * c_out() * h_out * w_out; }
};

std::int64_t run(const Conv& c, const float* input, const float* weight, float* output,
                 const float* bias) {
  return group_conv2d_img2col(input, weight, output, bias, c.n, c.groups, c.c_out_pg, c.h_out,
                              c.w_out, c.c_in_pg, c.kh, c.kw, c.stride_h, c.stride_w, c.pad_h,
                              c.pad_w, c.dil_h, c.dil_w, c.h_in, c.w_in, c.c_in(), c.c_out());
}

// Direct convolution; with small integers every order of the sum gives the same value.
std::vector<float> naive(const Conv& c, const std::vector<float>& in, const std::vector<float>& w,
                         const float* bias) {
  std::vector<float> out(static_cast<std::size_t>(c.output_size()));
  for (int n = 0; n < c.n; ++n)
    for (int o = 0; o < c.c_out(); ++o)
      for (int y = 0; y < c.h_out; ++y)
        for (int x = 0; x < c.w_out; ++x) {
          const int g = o / c.c_out_pg;
          float s = bias ? bias[o] : 0.0f;
          for (int i = 0; i < c.c_in_pg; ++i)
            for (int r = 0; r < c.kh; ++r)
              for (int q = 0; q < c.kw; ++q) {
                const int iy = y * c.stride_h - c.pad_h + r * c.dil_h;
                const int ix = x * c.stride_w - c.pad_w + q * c.dil_w;
                if (iy < 0 || iy >= c.h_in || ix < 0 || ix >= c.w_in) continue;
                const int ic = g * c.c_in_pg + i;
                s += in[((n * c.c_in() + ic) * c.h_in + iy) * c.w_in + ix] *
                     w[((o * c.c_in_pg + i) * c.kh + r) * c.kw + q];
              }
          out[((n * c.c_out() + o) * c.h_out + y) * c.w_out + x] = s;
        }
  return out;
}

std::vector<float> small_integers(int count, int seed) {
  std::vector<float> v(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) v[i] = static_cast<float>((i * 7 + seed * 3) % 9 - 4);
  return v;
}

TEST(GroupConv2dImg2col, MatchesADirectConvolution) {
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
      EXPECT_EQ(out, naive(c, in, w, with_bias ? bias.data() : nullptr));
    }
    ++index;
  }
}

TEST(GroupConv2dImg2col, SecondTapBeyondTheInputReadsZero) {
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
  const float in[9] = {1e8f, 0, 0, 0, 2, 2, 2, 2, 2};
  const float w[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  float out = sentinel();
  ASSERT_EQ(run(c, in, w, &out, nullptr), kOpOk);
  EXPECT_EQ(out, 1e8f + 8.0f);
}

TEST(GroupConv2dImg2col, NegativeZeroSumWithoutBiasIsPositiveZero) {
  const Conv c{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  const float in = -0.0f;
  const float w = 1.0f;
  float out = sentinel();
  ASSERT_EQ(run(c, &in, &w, &out, nullptr), kOpOk);
  EXPECT_TRUE(same_bits(out, 0.0f));
}

TEST(GroupConv2dImg2col, ChannelCountsMustMatchTheGroups) {
  const std::vector<float> in(64, 1.0f), w(64, 1.0f);
  struct Case {
    int c_in, c_out;
  };
  for (const Case& k : {Case{5, 4}, Case{4, 6}, Case{8, 8}}) {
    std::vector<float> out(64, sentinel());
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] {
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
    status = group_conv2d_img2col(&in, &w, &out, nullptr, 1, 1, 1, 1 << 15, 1 << 15, 1 << 30, 1,
                                  1, 1, 1, 0, 0, 1, 1, 1, 1, 1 << 30, 1);
  });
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
    EXPECT_EQ(printed.out, invalid_ptr_line("group_conv2d_img2col", 4363 + missing));
  }
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
