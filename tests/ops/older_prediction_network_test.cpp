/*
 * Checks the network entry point decoder against two references: decoder_merge_layers, which takes
 * the same arguments, and closed_form, a plain evaluation of the formula in double precision. The
 * table-driven tests let call_for wrap weights and ids in a Call over a sentinel-filled output,
 * spoil part of that Call, and compare status, printed text and output. Some failures are reported
 * while the computation goes on with zeros; others stop before the output is written. Weights, ids
 * and output vector have to outlive the Call, which holds bare pointers into them.
 */
#include "ops/older_prediction_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "network_call.h"
#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

// Valid ids run from 0 to 196, so 196 reaches the last table row and 197 is the first id past it.
constexpr int kV = 197;
constexpr int kWidth = 320;  // convolution channels and projection width

// Weights of one embedding width E: table [V][E], convolution [320][E / 80][2], projection
// [320][320] with bias.
struct Weights {
  int e;
  std::vector<float> table, conv, proj, bias;
};

// Small integers: every sum is exact, whatever its order or fusing.
Weights integer_weights(int e) {
  Weights w{e, std::vector<float>(kV * e), std::vector<float>(kWidth * (e / 80) * 2),
            std::vector<float>(kWidth * kWidth), std::vector<float>(kWidth)};
  // The remainder becomes a float before 5 is taken off, since unsigned index arithmetic cannot go
  // below zero. Values run from -5 to 5; i = 1 gives 31 % 11 - 5 = 4.
  for (std::size_t i = 0; i < w.table.size(); ++i)
    w.table[i] = static_cast<float>((i * 31) % 11) - 5;
  for (std::size_t i = 0; i < w.conv.size(); ++i) w.conv[i] = static_cast<float>((i * 7) % 5) - 2;
  for (std::size_t i = 0; i < w.proj.size(); ++i) w.proj[i] = static_cast<float>((i * 13) % 5) - 2;
  for (std::size_t i = 0; i < w.bias.size(); ++i) w.bias[i] = static_cast<float>(i % 7) - 3;
  return w;
}

Weights random_weights(int e, unsigned seed) {
  // Taken for the vector sizes alone; the loop below overwrites every value.
  Weights w = integer_weights(e);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto* v : {&w.table, &w.conv, &w.proj, &w.bias})
    for (float& x : *v) x = u(rng);
  return w;
}

using Call = NetworkCall;

Call call_for(const Weights& w, const std::vector<std::int64_t>& ids, std::vector<float>* out) {
  // The ids are flat pairs, two context positions per row, so ten ids give n = 5.
  const int n = static_cast<int>(ids.size()) / 2;
  // The fill lets a test tell an output that was never written from one that was written with
  // zeros.
  out->assign(static_cast<std::size_t>(n * kWidth), sentinel());
  return Call{ids.data(),
              "int64",
              n,
              2,
              n,
              2,
              w.e,
              w.table.data(),
              kV,
              w.e,
              w.conv.data(),
              w.proj.data(),
              w.bias.data(),
              out->data(),
              n,
              kWidth};
}

std::int64_t run_decoder(const Call& c) { return run_network(&decoder, c); }

std::int64_t run_merge_layers(const Call& c) { return run_network(&decoder_merge_layers, c); }

// out[n][j] = bias[j] + sum over o of max(conv[o], 0) * proj[j][o], conv[o] = sum over the
// group's E / 80 input channels i and positions p of w[o][i][p] * x(p)[g * E / 80 + i], g = o / 4,
// with x(p) the table row of ids[p] (zero for negative ids and from flat position `gathered` on).
std::vector<float> closed_form(const Weights& w, const std::vector<std::int64_t>& ids,
                               std::size_t gathered, bool with_conv) {
  const int n = static_cast<int>(ids.size()) / 2;
  const int per_group = w.e / 80;
  std::vector<float> out(static_cast<std::size_t>(n * kWidth));
  for (int r = 0; r < n; ++r) {
    auto x = [&](int p, int c) -> double {
      const std::size_t f = static_cast<std::size_t>(r * 2 + p);
      // The limit and the sign are tested before the lookup, so the id that stopped the gather is
      // not used as an index: the 197 in bad_id sits at flat position 3, and gathered is 3 for
      // that case.
      return (f >= gathered || ids[f] < 0) ? 0.0 : w.table[ids[f] * w.e + c];
    };
    // Stays all zero when with_conv is false, which reduces every output row to the bias.
    std::vector<double> conv(kWidth, 0.0);
    for (int o = 0; with_conv && o < kWidth; ++o)
      for (int i = 0; i < per_group; ++i)
        for (int p = 0; p < 2; ++p)
          conv[o] += w.conv[(o * per_group + i) * 2 + p] * x(p, (o / 4) * per_group + i);
    for (int j = 0; j < kWidth; ++j) {
      double s = w.bias[j];
      for (int o = 0; o < kWidth; ++o) s += std::max(conv[o], 0.0) * w.proj[j * kWidth + o];
      out[r * kWidth + j] = static_cast<float>(s);
    }
  }
  return out;
}

// Row by row: no token, one token in the second position, the first table row with row 5, the last
// row twice, and two ordinary ids.
const std::vector<std::int64_t> kIds = {-1, -1, -1, 5, 0, 5, 196, 196, 17, 3};

// At E = 320 the convolution has 80 groups of four input channels in both networks, so one set of
// weights serves both, and integer weights make bit equality a fair demand.
TEST(OlderPredictionNetwork, AgreesWithTheMergedNetworkAtWidth320) {
  const Weights w = integer_weights(kWidth);
  std::vector<float> older, merged;
  const Call c = call_for(w, kIds, &older);
  EXPECT_EQ(run_printed([&] { return run_decoder(c); }), (Printed{kOpOk, "", ""}));
  ASSERT_EQ(run_merge_layers(call_for(w, kIds, &merged)), kOpOk);
  for (std::size_t i = 0; i < older.size(); ++i) ASSERT_TRUE(same_bits(older[i], merged[i])) << i;
  EXPECT_EQ(older, closed_form(w, kIds, kIds.size(), true));
}

TEST(OlderPredictionNetwork, AgreesWithTheMergedNetworkOnRandomWeights) {
  // The two convolutions sum in other orders (one fused product at a time against groups of
  // four), so they agree to rounding.
  const Weights w = random_weights(kWidth, 5);
  std::vector<float> older, merged;
  ASSERT_EQ(run_decoder(call_for(w, kIds, &older)), kOpOk);
  ASSERT_EQ(run_merge_layers(call_for(w, kIds, &merged)), kOpOk);
  for (std::size_t i = 0; i < older.size(); ++i) {
    // The tolerance is relative with a floor: a merged value of 9 allows 1e-4, one near 0 allows
    // 1e-5.
    ASSERT_NEAR(older[i], merged[i], 1e-5f * (1.0f + std::fabs(merged[i]))) << i;
  }
}

// With E = 160 output channel o reads input channel 2 * (o / 4) and the one after it, so o = 319
// reads 158 and 159.
TEST(OlderPredictionNetwork, Width160ReadsTwoChannelsPerGroup) {
  const Weights w = integer_weights(160);
  std::vector<float> out;
  ASSERT_EQ(run_decoder(call_for(w, kIds, &out)), kOpOk);
  EXPECT_EQ(out, closed_form(w, kIds, kIds.size(), true));
  // No token yet: only the bias is left.
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + kWidth), w.bias);
}

// The status and message of the failing stage come back, yet the later stages still run and fill
// the output. gathered is the number of flat ids handled before the gather stopped; from there on
// the inputs count as zero.
TEST(OlderPredictionNetwork, PassedOverFailuresContinueWithZeros) {
  const Weights w = integer_weights(160);
  const std::vector<std::int64_t> bad_id = {3, 4, 7, 197};
  struct Case {
    const char* label;
    const std::vector<std::int64_t>* ids;
    void (*spoil)(Call*);
    std::size_t gathered;
    bool with_conv;
    Printed printed;
  };
  // For bad_id the gather stops at flat position 3, so row 1 keeps id 7 and has zeros in its
  // second position.
  const Case cases[] = {
      {"id past the table",
       &bad_id,
       [](Call*) {},
       3,
       true,
       {kOpShapeError, "", "Gather error: index 197 out of range [0, 197) idx_flat:3/4\n"}},
      {"no table",
       &kIds,
       [](Call* c) { c->table = nullptr; },
       0,
       true,
       {kOpInvalidArgument, invalid_ptr_line("Gather", 1413), ""}},
      {"empty table",
       &kIds,
       [](Call* c) { c->v = 0; },
       0,
       true,
       {kOpShapeError, "", "Gather error: params dim 0 is non-positive (value: 0)\n"}},
      {"no convolution weight",
       &kIds,
       [](Call* c) { c->conv = nullptr; },
       kIds.size(),
       false,
       {kOpInvalidArgument, invalid_ptr_line("group_conv2d", 2008), ""}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out;
    Call c = call_for(w, *k.ids, &out);
    k.spoil(&c);
    EXPECT_EQ(run_printed([&] { return run_decoder(c); }), k.printed);
    // spoil changes the Call alone; w stays whole, so the reference can still read the weights.
    EXPECT_EQ(out, closed_form(w, *k.ids, k.gathered, k.with_conv));
  }
}

TEST(OlderPredictionNetwork, FatalFailuresLeaveTheOutputUntouched) {
  const Weights w = integer_weights(160);
  struct Case {
    const char* label;
    void (*spoil)(Call*);
    Printed printed;
  };
  const Case cases[] = {
      {"type name", [](Call* c) { c->type = "int32"; }, {kOpInvalidArgument, "", ""}},
      {"no type name", [](Call* c) { c->type = nullptr; }, {kOpInvalidArgument, "", ""}},
      {"no ids",
       [](Call* c) { c->ids = nullptr; },
       {kOpInvalidArgument, invalid_ptr_line("decoder", 869), ""}},
      {"width of the merged network",
       [](Call* c) { c->out_cols = 160; },
       {kOpInvalidArgument,
        "Error: GEMM dimension mismatch!\nInput(col=160) must == weight_eff_row(320); "
        "Output(row=5) must == Input(row=5); Output(col=320) must == weight_eff_col(320)\n",
        ""}},
      {"no projection weight",
       [](Call* c) { c->proj = nullptr; },
       {kOpInvalidArgument, invalid_ptr_line("Gemm", 1217), ""}},
      {"no output",
       [](Call* c) { c->out = nullptr; },
       {kOpInvalidArgument, invalid_ptr_line("Gemm", 1218), ""}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out;
    Call c = call_for(w, kIds, &out);
    k.spoil(&c);
    EXPECT_EQ(run_printed([&] { return run_decoder(c); }), k.printed);
    EXPECT_TRUE(untouched(out));
  }
}

TEST(OlderPredictionNetwork, InconsistentExtentsAreRefusedBeforeAnyAccess) {
  const Weights w = integer_weights(160);
  struct Case {
    const char* label;
    void (*spoil)(Call*);
  };
  // Setting E and row_len to 100 together keeps them equal, so the refusal comes from 100 not
  // being a multiple of 80.
  const Case cases[] = {
      {"E not a multiple of 80", [](Call* c) { c->e = c->row_len = 100; }},
      {"row length", [](Call* c) { c->row_len = 80; }},
      {"gathered rows", [](Call* c) { c->rows = c->n + 1; }},
      {"gathered positions", [](Call* c) { c->positions = 3; }},
      {"out rows", [](Call* c) { c->out_rows = c->n - 1; }},
      {"negative N", [](Call* c) { c->n = c->rows = c->out_rows = -1; }},
      {"ids past 32 bits",
       [](Call* c) {
         // 2^30 rows of 4 positions make 2^32 ids, past a 32-bit count, while the array behind the
         // call holds ten. The refusal has to come before the first read.
         c->n = c->rows = c->out_rows = 1 << 30;
         c->ctx = c->positions = 4;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out;
    Call c = call_for(w, kIds, &out);
    k.spoil(&c);
    char expected[256];
    // Built after spoil, so it quotes the altered numbers. out_cols is not among them; a wrong
    // value there surfaces in the projection's message instead.
    std::snprintf(expected, sizeof expected,
                  "decoder error: inconsistent extents (N=%d, ctx=%d, rows=%d, positions=%d, "
                  "E=%d, row_len=%d, out_rows=%d)\n",
                  c.n, c.ctx, c.rows, c.positions, c.e, c.row_len, c.out_rows);
    EXPECT_EQ(run_printed([&] { return run_decoder(c); }),
              (Printed{kOpInvalidArgument, "", expected}));
    EXPECT_TRUE(untouched(out));
  }
}

// The cast and the gather both report the empty input, in that order, and the status is an error.
// decoder_merge_layers is expected to return kOpOk and print nothing when it gets no rows.
TEST(OlderPredictionNetwork, NoRowsReportsTheEmptyMaskAndIndices) {
  const Weights w = integer_weights(160);
  // One real id gives the call a valid address, so a NULL report on ids cannot take the place of
  // the length checks.
  const std::int64_t ids = 0;
  float out = sentinel();
  const Printed p = run_printed([&] {
    return decoder(&ids, "int64", 0, 2, 0, 2, 160, w.table.data(), kV, 160, w.conv.data(),
                   w.proj.data(), w.bias.data(), &out, 0, kWidth);
  });
  EXPECT_EQ(p, (Printed{kOpInvalidArgument, "",
                        "Cast error: invalid length 0 (must > 0)\n"
                        "Gather error: indices dim 0 is non-positive (value: 0)\n"}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
