// The vector form of the two-dimensional convolutions against their scalar form, bit for bit, for
// every member on random inputs: plain ranges, both regimes of the activation, and values of every
// magnitude mixed with signed zeros, subnormals, infinities and NaNs. Also the lane helpers the
// vector form is built from.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "encoder/kernels/conv2d.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "path_compare.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;
using zelkor::KernelPath;

using path_test::BodyCall;
using path_test::Draw;
using path_test::Fill;
using path_test::SameValues;

// Runs every convolution member through its registered kernel and through both forms of its body,
// and requires the same output from all three. RunPaths draws the inputs once per call and keeps
// each output in a PathOutputs, which the comparison and finite-value tests then inspect. The
// remaining tests check the lane helpers alone, at four lanes and, for most of them, at the widest
// width, by reading lanes back as raw bits or against a scalar result.
struct PathOutputs {
  std::vector<float> registered, vector, scalar;
};

// Member `member` three ways on the same inputs: the registered entry and both forms of the body.
PathOutputs RunPaths(int member, Draw draw, uint32_t seed) {
  // The index is not checked here, so callers must keep member from 0 to kConv2dRowCount - 1.
  const zelkor::Conv2dRow& row = zelkor::kConv2dRows[member];
  KernelCall call(zelkor::GetKernelSignature(row.id).name);
  const int out = call.num_args - 1;
  // The output is the last argument and is left out. Each input gets its own seed: with seed 3,
  // input 0 draws from 3 and input 1 from 103.
  for (int i = 0; i < out; ++i) Fill(call.Data<float>(i), call.Count(i), draw, seed + 100 * i);
  const zelkor::KernelCall body = BodyCall(call);
  PathOutputs r;
  call.FillBytes(out, 0x77);
  EXPECT_EQ(call.Run(), 0);
  r.registered = call.Values<float>(out);
  // All three runs write the same output buffer. Without this refill, an element that the vector
  // form skipped would still hold the registered kernel's value and compare equal.
  call.FillBytes(out, 0x77);
  EXPECT_EQ(zelkor::RunConv2dBody(member, KernelPath::kVector, body), 0);
  r.vector = call.Values<float>(out);
  call.FillBytes(out, 0x77);
  EXPECT_EQ(zelkor::RunConv2dBody(member, KernelPath::kScalar, body), 0);
  r.scalar = call.Values<float>(out);
  return r;
}

using Conv2dPaths = RuntimeDefaultsAfter<>;

TEST_F(Conv2dPaths, VectorFormGivesTheScalarBitsForEveryMember) {
  struct Case {
    Draw draw;
    uint32_t seed;
  };
  const Case cases[] = {{Draw::kUnit, 1}, {Draw::kWide, 2}, {Draw::kEveryMagnitude, 3}, {Draw::kEveryMagnitude, 4}};
  for (int member = 0; member < zelkor::kConv2dRowCount; ++member) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << zelkor::GetKernelSignature(zelkor::kConv2dRows[member].id).name << ", seed "
                                      << c.seed);
      const PathOutputs r = RunPaths(member, c.draw, c.seed);
      EXPECT_TRUE(SameValues(r.vector, r.scalar));
      // Together with the check above, this ties the registered kernel to the scalar form as well.
      EXPECT_TRUE(SameValues(r.registered, r.vector)) << "the registered kernel runs the vector form";
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

TEST_F(Conv2dPaths, EveryMemberProducesFiniteValuesFromPlainInputs) {
  // Guards the comparison above against two paths that agree on garbage.
  for (int member = 0; member < zelkor::kConv2dRowCount; ++member) {
    SCOPED_TRACE(member);
    const PathOutputs r = RunPaths(member, Draw::kUnit, 9);
    size_t finite = 0;
    for (float v : r.scalar) finite += isfinite(v) ? 1 : 0;
    EXPECT_EQ(finite, r.scalar.size());
  }
}

TEST_F(Conv2dPaths, UnknownMemberIsRefused) {
  const zelkor::KernelCall none{nullptr, {}, 0};
  // These are the nearest invalid indices on either side of the table.
  for (int member : {-1, zelkor::kConv2dRowCount}) {
    for (KernelPath path : {KernelPath::kScalar, KernelPath::kVector}) {
      EXPECT_EQ(zelkor::RunConv2dBody(member, path, none), -1);
    }
  }
}

template <int N>
void ExpectFusedPerLane() {
  using L = zelkor::FloatLanes<N>;
  // a * b = 1 - 2^-46 exactly; unfused it rounds to 1 and the sum to 0, fused the sum is -2^-46.
  const float a = 1.0f + 0x1p-23f, b = 1.0f - 0x1p-23f;
  const float c_values[] = {-1.0f, 0.5f, -0.0f, 3.0f, NAN, 1e30f, -1e-30f, 2.0f};
  L va, vb, vc;
  for (int k = 0; k < N; ++k) {
    // Lane 0 multiplies by 1 and so keeps a exactly, which the last check of this function relies
    // on.
    va[k] = a * static_cast<float>(k + 1);
    vb[k] = b;
    // Four lanes use only the first four addends; the NaN is reached from the fifth lane on.
    vc[k] = c_values[k % 8];
  }
  const L r = zelkor::FusedMultiplyAdd(va, vb, vc);
  for (int k = 0; k < N; ++k) {
    const float want = fmaf(va[k], vb[k], vc[k]);
    const float got = r[k];
    // A NaN result only has to be NaN, while any other result must match in every bit, including
    // the sign of a zero.
    if (isnan(want)) {
      EXPECT_TRUE(isnan(got)) << "lane " << k;
    } else {
      EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << "lane " << k << ": " << got << ", expected " << want;
    }
  }
  EXPECT_EQ(r[0], -0x1p-46f) << "one rounding";
}

TEST(FloatLanes, FusedMultiplyAddRoundsOncePerLane) {
  ExpectFusedPerLane<4>();
  ExpectFusedPerLane<zelkor::kWidestFloatLanes>();
}

template <int N>
void ExpectSplatKeepsBits(uint32_t bits) {
  float x;
  memcpy(&x, &bits, sizeof x);
  const zelkor::FloatLanes<N> v = zelkor::SplatLanes<N>(x);
  float lanes[N];
  zelkor::StoreLanes(lanes, v);
  for (int k = 0; k < N; ++k) {
    uint32_t got;
    memcpy(&got, &lanes[k], sizeof got);
    // Compared as integers, because a NaN never equals itself as a float and -0.0 would equal
    // +0.0.
    EXPECT_EQ(got, bits) << "lane " << k;
  }
}

TEST(FloatLanes, SplatAndLoadKeepEveryBit) {
  // -0.0, a NaN with a payload, the smallest subnormal, an ordinary value.
  for (uint32_t bits : {0x80000000u, 0x7fc12345u, 0x00000001u, 0x3f9e0419u}) {
    SCOPED_TRACE(bits);
    ExpectSplatKeepsBits<4>(bits);
    ExpectSplatKeepsBits<zelkor::kWidestFloatLanes>(bits);
  }
  const float source[9] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
  const zelkor::FloatLanes<4> v = zelkor::LoadLanes<4>(source + 1);  // not 16-byte aligned
  for (int k = 0; k < 4; ++k) EXPECT_EQ(v[k], source[1 + k]);
}

template <int N>
void ExpectTransposeTurnsRowsIntoColumns() {
  zelkor::FloatLanes<N> rows[N];
  // Every element gets a distinct pattern while N is at most 16. Row 1, lane 2 holds 0x7fc00012,
  // which must end up in row 2, lane 1.
  auto bits_at = [](int r, int c) { return 0x7fc00000u + static_cast<uint32_t>(r * 16 + c); };  // NaN payloads
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      const uint32_t bits = bits_at(r, c);
      memcpy(&rows[r][c], &bits, sizeof bits);
    }
  }
  zelkor::TransposeLanes(rows);
  for (int r = 0; r < N; ++r) {
    float lanes[N];
    zelkor::StoreLanes(lanes, rows[r]);
    for (int c = 0; c < N; ++c) {
      uint32_t got;
      memcpy(&got, &lanes[c], sizeof got);
      EXPECT_EQ(got, bits_at(c, r)) << N << " lanes, row " << r << ", lane " << c;
    }
  }
}

TEST(FloatLanes, TransposeTurnsRowsIntoColumnsKeepingEveryBit) {
  ExpectTransposeTurnsRowsIntoColumns<4>();
  ExpectTransposeTurnsRowsIntoColumns<8>();
}

TEST(FloatLanes, LanesForAGroupDivideIt) {
  for (int outputs : {4, 8, 12, 16}) {
    const int n = zelkor::LanesFor(outputs);
    // A group must split into whole vectors: 12 outputs cannot use 8 lanes, since 4 would be left
    // over.
    EXPECT_EQ(outputs % n, 0) << outputs;
    EXPECT_TRUE(n == 4 || n == zelkor::kWidestFloatLanes);
  }
  EXPECT_EQ(zelkor::LanesFor(4), 4);
  EXPECT_EQ(zelkor::LanesFor(16), zelkor::kWidestFloatLanes);
}

}  // namespace
