/*
 * Exercises decoder_merge_layers end to end on a fixture of small-integer weights. call_for turns
 * ids and a context length into a full argument set, a test alters the fields it cares about, run
 * makes the call, and closed_form recomputes the expected output in double precision. The tests
 * cover normal input, failures that are reported while later stages still run, failures that leave
 * the output alone, and extents refused up front. The argument set borrows pointers from the
 * fixture, the ids and the output vector, so these must stay alive and keep their size until the
 * call returns.
 */
#include "ops/prediction_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "captured_output.h"
#include "network_call.h"
#include "ops/ops_status.h"

namespace {

// One width serves as embedding size, convolution channels and projection width, which gives 160 /
// 4 = 40 groups.
constexpr int kE = 160;
constexpr int kV = 197;

// Small-integer weights: every sum of the network is exact, whatever its order.
class PredictionNetwork : public testing::Test {
 protected:
  PredictionNetwork()
      : table_(kV * kE), conv_(kE * 4 * 2), proj_(kE * kE), bias_(kE) {
    // The arithmetic is in int, so taking 5 off can go below zero; t = 1, c = 0 gives 31 % 11 - 5
    // = 4.
    for (int t = 0; t < kV; ++t)
      for (int c = 0; c < kE; ++c)
        table_[t * kE + c] = static_cast<float>((t * 31 + c * 7) % 11 - 5);
    for (int o = 0; o < kE; ++o)
      for (int i = 0; i < 4; ++i)
        for (int p = 0; p < 2; ++p)
          conv_[(o * 4 + i) * 2 + p] = static_cast<float>((o * 5 + i * 3 + p) % 5 - 2);
    for (int j = 0; j < kE; ++j)
      for (int o = 0; o < kE; ++o) proj_[j * kE + o] = static_cast<float>((j * 13 + o * 3) % 5 - 2);
    for (int j = 0; j < kE; ++j) bias_[j] = static_cast<float>(j % 7 - 3);
  }

  // The arguments of one call; tests change what they look at.
  using Call = NetworkCall;

  Call call_for(const std::vector<std::int64_t>& ids, int ctx, std::vector<float>* out) {
    // ctx must not be zero, and the ids should fill whole rows, as a remainder is dropped.
    const int n = static_cast<int>(ids.size()) / ctx;
    out->assign(static_cast<std::size_t>(n * kE), sentinel());
    return Call{ids.data(), "int64", n, ctx, n, ctx, kE, table_.data(), kV, kE, conv_.data(),
                proj_.data(), bias_.data(), out->data(), n, kE};
  }

  static std::int64_t run(const Call& c) { return run_network(&decoder_merge_layers, c); }

  // conv[o] = sum over i, p of w[o][i][p] * x(p)[4g + i]; out[j] = bias[j] + sum over o of
  // max(conv[o], 0) * proj[j][o], with x(p) row ids[p] of the table read as [V][row_len] (0 past
  // row_len), and 0 for negative ids and for flat positions from gathered_until on.
  std::vector<float> closed_form(const std::vector<std::int64_t>& ids, int ctx,
                                 std::size_t gathered_until, int row_len, bool with_bias,
                                 bool with_conv = true) const {
    const int n = static_cast<int>(ids.size()) / ctx;
    std::vector<float> out(static_cast<std::size_t>(n * kE));
    for (int r = 0; r < n; ++r) {
      auto x = [&](int p, int c) -> double {
        const std::size_t f = static_cast<std::size_t>(r * ctx + p);
        // The reasons for a zero are tested before the table is read, so a negative id does not
        // become an index; for an id past the table the caller has to pass gathered_until at or
        // before its position. With ctx = 1 the second position ends here too.
        if (p >= ctx || f >= gathered_until || ids[f] < 0 || c >= row_len) return 0.0;
        // The stride is row_len, not kE: with 100, row 8 starts at float 800 instead of 1280.
        return table_[ids[f] * row_len + c];
      };
      std::vector<double> conv(kE, 0.0);
      // Group o / 4 reads its own four channels, so o = 159 takes channels 156 to 159.
      for (int o = 0; with_conv && o < kE; ++o)
        for (int i = 0; i < 4; ++i)
          for (int p = 0; p < 2; ++p) conv[o] += conv_[(o * 4 + i) * 2 + p] * x(p, 4 * (o / 4) + i);
      for (int j = 0; j < kE; ++j) {
        double s = with_bias ? bias_[j] : 0.0;
        for (int o = 0; o < kE; ++o) s += std::max(conv[o], 0.0) * proj_[j * kE + o];
        out[r * kE + j] = static_cast<float>(s);
      }
    }
    return out;
  }

  std::vector<float> table_, conv_, proj_, bias_;
};

TEST_F(PredictionNetwork, MatchesTheClosedForm) {
  // Four rows: no token, one token, the first table row with row 5, and the last table row twice.
  const std::vector<std::int64_t> ids = {-1, -1, -1, 5, 0, 5, 196, 196};
  std::vector<float> out;
  const Call c = call_for(ids, 2, &out);
  std::int64_t status = 1;
  const CapturedOutput printed = capture_output([&] { status = run(c); });
  EXPECT_EQ(status, kOpOk);
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_EQ(out, closed_form(ids, 2, ids.size(), kE, true));
  // No token yet: only the bias is left.
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + kE), bias_);
}

TEST_F(PredictionNetwork, OneContextPositionLeavesTheSecondTapEmpty) {
  // With ctx = 1 these are three rows, and the middle one has no token, so it comes out as the
  // bias.
  const std::vector<std::int64_t> ids = {5, -1, 196};
  std::vector<float> out;
  ASSERT_EQ(run(call_for(ids, 1, &out)), kOpOk);
  EXPECT_EQ(out, closed_form(ids, 1, ids.size(), kE, true));
}

TEST_F(PredictionNetwork, ShorterTableRowsLeaveTheRestZero) {
  const std::vector<std::int64_t> ids = {3, 8, 0, 196};
  std::vector<float> out;
  Call c = call_for(ids, 2, &out);
  // Row 196 now covers floats 19600 to 19699, within the 31520 stored, and channels 100 to 159
  // stay zero. A short row is accepted here, whereas decoder is expected to refuse row_len 80 at E
  // = 160.
  c.row_len = 100;  // the table read as [197][100]
  ASSERT_EQ(run(c), kOpOk);
  EXPECT_EQ(out, closed_form(ids, 2, ids.size(), 100, true));
}

TEST_F(PredictionNetwork, WithoutBias) {
  const std::vector<std::int64_t> ids = {2, 9, -1, 40};
  std::vector<float> out;
  Call c = call_for(ids, 2, &out);
  // A NULL bias is valid input and adds nothing, unlike NULL ids, table or projection weight,
  // which are errors.
  c.bias = nullptr;
  ASSERT_EQ(run(c), kOpOk);
  EXPECT_EQ(out, closed_form(ids, 2, ids.size(), kE, false));
}

TEST_F(PredictionNetwork, IdPastTheTableStopsTheGatherAndIsReported) {
  struct Case {
    std::vector<std::int64_t> ids;
    // Flat position of the offending id; the ids before it still count.
    std::size_t flat;
    const char* message;
  };
  // 2^40 cut to 32 bits would be 0, a valid id, so the range check has to see all 64 bits. In the
  // first case row 1 keeps id 7 while its second position stays zero.
  const Case cases[] = {
      {{3, 4, 7, 197}, 3, "Gather error: index 197 out of range [0, 197) idx_flat:3/4\n"},
      {{1ll << 40, 4, -1, 6}, 0,
       "Gather error: index 1099511627776 out of range [0, 197) idx_flat:0/4\n"},
  };
  for (const Case& k : cases) {
    std::vector<float> out;
    const Call c = call_for(k.ids, 2, &out);
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] { status = run(c); });
    EXPECT_EQ(status, kOpShapeError);
    EXPECT_EQ(printed.err, k.message);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(out, closed_form(k.ids, 2, k.flat, kE, true));
  }
}

TEST_F(PredictionNetwork, MissingConvolutionWeightLeavesTheBias) {
  const std::vector<std::int64_t> ids = {0, 5, 196, 196};
  std::vector<float> out;
  Call c = call_for(ids, 2, &out);
  // The gather still succeeds in full, but the convolution result counts as all zeros, so the
  // projection leaves the bias.
  c.conv = nullptr;
  std::int64_t status = 0;
  const CapturedOutput printed = capture_output([&] { status = run(c); });
  EXPECT_EQ(status, kOpInvalidArgument);
  EXPECT_EQ(printed.out, invalid_ptr_line("group_conv2d_img2col", 4364));
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(out, closed_form(ids, 2, ids.size(), kE, true, false));
}

TEST_F(PredictionNetwork, FatalNullPointersLeaveTheOutputUntouched) {
  struct Case {
    const char* label;
    void (*spoil)(Call*);
    std::string out;
    std::string err;
  };
  // A NULL table ends the call here, while decoder reports it and goes on with zeros. The
  // projection weight is reported under the name Gemm, and even then the output must hold its
  // fill.
  const Case cases[] = {
      {"ids", [](Call* c) { c->ids = nullptr; }, invalid_ptr_line("decoder_merge_layers", 3470),
       ""},
      {"projection weight", [](Call* c) { c->proj = nullptr; }, invalid_ptr_line("Gemm", 1217),
       ""},
      {"embedding table", [](Call* c) { c->table = nullptr; }, "",
       "decoder_merge_layers error: embedding table is NULL\n"},
  };
  const std::vector<std::int64_t> ids = {0, 5, 1, 2};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out;
    Call c = call_for(ids, 2, &out);
    k.spoil(&c);
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] { status = run(c); });
    EXPECT_EQ(status, kOpInvalidArgument);
    EXPECT_EQ(printed.out, k.out);
    EXPECT_EQ(printed.err, k.err);
    for (float v : out) EXPECT_TRUE(same_bits(v, sentinel()));
  }
}

TEST_F(PredictionNetwork, NullOutputIsReportedByTheProjection) {
  const std::vector<std::int64_t> ids = {0, 5};
  std::vector<float> out;
  Call c = call_for(ids, 2, &out);
  c.out = nullptr;
  std::int64_t status = 0;
  const CapturedOutput printed = capture_output([&] { status = run(c); });
  EXPECT_EQ(status, kOpInvalidArgument);
  EXPECT_EQ(printed.out, invalid_ptr_line("Gemm", 1218));
}

TEST_F(PredictionNetwork, InconsistentExtentsAreRefusedBeforeAnyAccess) {
  struct Case {
    const char* label;
    void (*spoil)(Call*);
  };
  // E, out_cols and row_len become 162 together, so they still agree and the refusal comes from
  // 162 % 4 = 2. In the out cols case kE + 4 is a multiple of 4, which leaves the mismatch with E
  // as the reason.
  const Case cases[] = {
      {"gathered rows", [](Call* c) { c->rows = c->n + 1; }},
      {"gathered positions", [](Call* c) { c->positions = 3; }},
      {"row length above E", [](Call* c) { c->row_len = kE + 1; }},
      {"negative row length", [](Call* c) { c->row_len = -1; }},
      {"out rows", [](Call* c) { c->out_rows = c->n + 1; }},
      {"out cols", [](Call* c) { c->out_cols = kE + 4; }},
      {"E not a multiple of 4", [](Call* c) { c->e = c->out_cols = c->row_len = 162; }},
      {"E zero", [](Call* c) { c->e = c->out_cols = c->row_len = 0; }},
      {"negative N", [](Call* c) { c->n = c->rows = c->out_rows = -1; }},
      {"negative ctx", [](Call* c) { c->ctx = c->positions = -2; }},
  };
  const std::vector<std::int64_t> ids = {0, 5, 1, 2};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<float> out;
    Call c = call_for(ids, 2, &out);
    k.spoil(&c);
    std::int64_t status = 0;
    const CapturedOutput printed = capture_output([&] { status = run(c); });
    EXPECT_EQ(status, kOpInvalidArgument);
    char expected[256];
    // Formatted after spoil, so the message must quote the altered extents.
    std::snprintf(expected, sizeof expected,
                  "decoder_merge_layers error: inconsistent extents (N=%d, ctx=%d, rows=%d, "
                  "positions=%d, E=%d, row_len=%d, out_rows=%d, out_cols=%d)\n",
                  c.n, c.ctx, c.rows, c.positions, c.e, c.row_len, c.out_rows, c.out_cols);
    EXPECT_EQ(printed.err, expected);
    EXPECT_EQ(printed.out, "");
    for (float v : out) EXPECT_TRUE(same_bits(v, sentinel()));
  }
}

TEST_F(PredictionNetwork, NoRowsWritesNothing) {
  // A real address keeps the NULL check on ids out of play. Zero rows count as success without a
  // message, where decoder returns an error.
  const std::int64_t ids = 0;
  float out = sentinel();
  std::int64_t status = 1;
  const CapturedOutput printed = capture_output([&] {
    status = decoder_merge_layers(&ids, "int64", 0, 2, 0, 2, kE, table_.data(), kV, kE,
                                  conv_.data(), proj_.data(), bias_.data(), &out, 0, kE);
  });
  EXPECT_EQ(status, kOpOk);
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
