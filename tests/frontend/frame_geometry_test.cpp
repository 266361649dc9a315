/*
 * Checks the frame arithmetic against tables of worked values, with edge cases such as zero,
 * negative and very large input.
 */
#include "frontend/frame_geometry.h"

#include <gtest/gtest.h>

#include "frontend/uncalled_operations.h"

namespace {

TEST(FrameGeometry, FrameStartSample) {
  struct Case { int64_t index, shift, start; };
  // The first window starts 120 samples before the stream. With shift 161, frame 3 starts at 483 -
  // 120 = 363.
  const Case cases[] = {{0, 160, -120}, {1, 160, 40}, {2, 160, 200}, {1000000, 160, 159999880},
                        {int64_t{1} << 40, 160, (int64_t{1} << 40) * 160 - 120}, {3, 161, 363}};
  for (const Case& k : cases) EXPECT_EQ(FrameStartSample(k.index, k.shift), k.start) << k.index;
}

TEST(FrameGeometry, FrameCountKeepsOnlyWholeWindows) {
  struct Case { int64_t samples, shift, length, count; };
  // Window 0 ends at sample 279, so 280 samples make one frame and 440 two. A zero shift gives 0.
  const Case cases[] = {
      {0, 160, 400, 0},     {-500, 160, 400, -2}, {279, 160, 400, 0}, {280, 160, 400, 1},
      {439, 160, 400, 1},   {440, 160, 400, 2},   {16000, 160, 400, 99}, {100, 0, 400, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(FrameCount(k.samples, k.shift, k.length), k.count) << k.samples;
}

TEST(FrameGeometry, NextPowerOfTwoAndPaddedLength) {
  struct Case { uint32_t v, pow2; };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {400, 512}, {512, 512}, {513, 1024},
                        {1u << 30, 1u << 30}, {(1u << 29) + 1, 1u << 30}};
  for (const Case& k : cases) EXPECT_EQ(NextPowerOfTwo(k.v), k.pow2) << k.v;
  EXPECT_EQ(PaddedWindowLength(1, 400), 512);
  EXPECT_EQ(PaddedWindowLength(0, 400), 400);
  // Any nonzero flag asks for rounding up; 512 already is a power of two and stays.
  EXPECT_EQ(PaddedWindowLength(7, 512), 512);
}

}  // namespace
