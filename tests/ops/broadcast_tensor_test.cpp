/*
 * Checks BroadcastTensor, which fills a four-axis output by repeating a four-axis input along each
 * axis. Accepted expansions are compared with outputs written out by hand, and a spare element
 * behind each output shows that the call stops at its end. Refused shapes and null pointers are
 * checked by status, message and an untouched output.
 */
#include "ops/broadcast_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

struct Expansion {
  const char* label;
  TensorShape in, out;
  std::vector<float> input;
  std::vector<float> expected;
};

// Repetition is cyclic, so an input extent need not be 1 or equal the output's. Width 3 into width
// 5 reads positions 0, 1, 2, 0, 1. In "batch and width" the pair 1, 2 of batch 0 fills both output
// channels before batch 1 supplies 3, 4.
std::vector<Expansion> expansions() {
  return {
      {"one value everywhere",
       {{1, 1, 1, 1}, 4},
       {{2, 3, 4, 5}, 4},
       {2.5f},
       std::vector<float>(120, 2.5f)},
      {"channel over its plane",
       {{1, 3, 1, 1}, 4},
       {{1, 3, 2, 2}, 4},
       {1, 2, 3},
       {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}},
      {"rows repeat cyclically", {{1, 1, 2, 1}, 4}, {{1, 1, 4, 1}, 4}, {7, 8}, {7, 8, 7, 8}},
      {"width repeats cyclically",
       {{1, 1, 1, 3}, 4},
       {{1, 1, 1, 5}, 4},
       {1, 2, 3},
       {1, 2, 3, 1, 2}},
      {"batch and width",
       {{2, 1, 1, 2}, 4},
       {{2, 2, 1, 2}, 4},
       {1, 2, 3, 4},
       {1, 2, 1, 2, 3, 4, 3, 4}},
      {"same shape", {{1, 2, 1, 2}, 4}, {{1, 2, 1, 2}, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
}

TEST(BroadcastTensor, OutputTakesEachCoordinateModuloTheInputExtent) {
  for (const Expansion& e : expansions()) {
    SCOPED_TRACE(e.label);
    // One element more than the output needs; it must keep its sentinel.
    std::vector<float> out(e.expected.size() + 1, sentinel());
    EXPECT_EQ(
        run_printed([&] { return BroadcastTensor(e.input.data(), &e.in, &e.out, out.data()); }),
        (Printed{kOpOk, "", ""}));
    EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), e.expected);
    EXPECT_TRUE(same_bits(out.back(), sentinel()));
  }
}

TEST(BroadcastTensor, MovesInt32ElementsAsBits) {
  // The bits of -7 form a NaN when read as a float, so the elements have to be moved unchanged,
  // with no arithmetic or conversion on the way.
  const std::int32_t in[2] = {-7, 1 << 30};
  const TensorShape is{{1, 1, 1, 2}, 4}, os{{1, 1, 2, 2}, 4};
  std::int32_t out[4];
  ASSERT_EQ(BroadcastTensor(in, &is, &os, out), kOpOk);
  EXPECT_EQ(std::vector<std::int32_t>(out, out + 4),
            (std::vector<std::int32_t>{-7, 1 << 30, -7, 1 << 30}));
}

TEST(BroadcastTensor, RefusedShapesWriteNothing) {
  struct Case {
    const char* label;
    TensorShape in, out;
    Printed printed;
  };
  // A zero extent is treated differently on the two sides: in the input it is an error that names
  // the axis, in the output it is a success that writes nothing. The last row asks for 2^80
  // elements, which no 64-bit count can hold.
  const Case cases[] = {
      {"three-dimensional output",
       {{1, 1, 1, 1}, 4},
       {{2, 3, 4, 0}, 3},
       {kOpShapeError, "", "Broadcast error: only support 4D NCHW tensor\n"}},
      {"two-dimensional input",
       {{1, 1, 0, 0}, 2},
       {{2, 3, 4, 5}, 4},
       {kOpShapeError, "", "Broadcast error: only support 4D NCHW tensor\n"}},
      {"empty input axis",
       {{1, 0, 1, 1}, 4},
       {{1, 2, 1, 1}, 4},
       {kOpShapeError, "", "Broadcast error: input dim[1]=0 must be positive\n"}},
      {"empty output", {{1, 1, 1, 1}, 4}, {{1, 3, 0, 5}, 4}, {kOpOk, "", ""}},
      {"output beyond memory",
       {{1, 1, 1, 1}, 4},
       {{1ll << 20, 1ll << 20, 1ll << 20, 1ll << 20}, 4},
       {kOpShapeError, "", "Broadcast error: element count overflow\n"}},
  };
  const float in = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> out(8, sentinel());
    EXPECT_EQ(run_printed([&] { return BroadcastTensor(&in, &c.in, &c.out, out.data()); }),
              c.printed);
    EXPECT_TRUE(untouched(out));
  }
  // With valid 1x1x1x1 shapes, only the null pointer can cause the refusal. A null output shape
  // has a message of its own instead of a numbered pointer check.
  const TensorShape s{{1, 1, 1, 1}, 4};
  float out = sentinel();
  EXPECT_EQ(run_printed([&] { return BroadcastTensor(nullptr, &s, &s, &out); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("BroadcastTensor", 2795), ""}));
  EXPECT_EQ(run_printed([&] { return BroadcastTensor(&in, &s, &s, nullptr); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("BroadcastTensor", 2796), ""}));
  EXPECT_EQ(run_printed([&] { return BroadcastTensor(&in, &s, nullptr, &out); }),
            (Printed{kOpInvalidArgument, "", "Broadcast error: output shape is NULL\n"}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
