// The masked attention scores and the attention softmax, through their entries: bit for bit
// against plain loops written here (the gathered relative-position score added to each admitted
// query-key score; maximum, exponentials, sum in key order and true division), rows with large,
// equal, masked and non-finite scores, the worked values, the split over tasks and failed launches.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;
using quantized_test::MemberName;

constexpr char kSoftmaxBase[] = "tvmgen_default_fused_nn_softmax";
constexpr char kScoreBase[] = "tvmgen_default_fused_expand_dims_cast_reshape_reshape_gather_reshape_add_where";
constexpr int kHeads = 4;
constexpr float kMaskedScore = -1000.0f;
constexpr float kLowestFinite = -3.4028235e38f;
constexpr uint32_t kUnwritten = 0x7F877777;  // a signalling-NaN pattern no kernel produces
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using quantized_test::Bits;

// Equal bits, or NaN on both sides (a NaN's sign and payload are not part of the contract).
bool Same(float a, float b) { return Bits(a) == Bits(b) || (isnan(a) && isnan(b)); }

testing::AssertionResult SameRows(const std::vector<float>& got, const std::vector<float>& expected, int width) {
  if (got.size() != expected.size()) {
    return testing::AssertionFailure() << got.size() << " values, expected " << expected.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], expected[i])) {
      return testing::AssertionFailure() << "row " << i / width << ", key " << i % width << ": got 0x" << std::hex
                                         << Bits(got[i]) << " (" << got[i] << "), expected 0x" << Bits(expected[i])
                                         << " (" << expected[i] << ")";
    }
  }
  return testing::AssertionSuccess();
}

// ---- The stacks as documented: T queries, N keys, R = N + T - 1 relative positions. ----

struct Stack {
  int member;  // of both kinds
  int T, N;
  int R() const { return N + T - 1; }
  int rows() const { return kHeads * T; }  // one unit per (head, query) row
  std::string softmax() const { return MemberName(kSoftmaxBase, member); }
  std::string scores() const { return MemberName(kScoreBase, member); }
};

const Stack kStacks[] = {{0, 16, 144}, {1, 8, 72}, {2, 4, 36}};

// ---- Plain references. ----

std::vector<float> ReferenceSoftmax(const std::vector<float>& x, int width) {
  std::vector<float> out;
  std::vector<float> e(width);
  for (size_t row = 0; row < x.size() / width; ++row) {
    const float* r = &x[row * width];
    float m = kLowestFinite;
    for (int j = 0; j < width; ++j) {
      if (!(m > r[j])) m = r[j];
    }
    for (int j = 0; j < width; ++j) {
      float d = r[j] - m;
      e[j] = expf(d);
    }
    float s = 0.0f;
    for (int j = 0; j < width; ++j) s = s + e[j];
    for (int j = 0; j < width; ++j) out.push_back(e[j] / s);
  }
  return out;
}

// T_where[h][0][t][j]: -1000 for an excluded key, else p1[h][t][j] + p2[h][t][(T - 1 - t) + j].
std::vector<float> ReferenceScores(const Stack& s, const std::vector<int8_t>& mask, const std::vector<float>& p1,
                                   const std::vector<float>& p2) {
  std::vector<float> out;
  for (int h = 0; h < kHeads; ++h) {
    for (int t = 0; t < s.T; ++t) {
      for (int j = 0; j < s.N; ++j) {
        const int r = (s.T - 1 - t) + j;
        out.push_back(mask[j] != 0 ? kMaskedScore
                                   : p1[(h * s.T + t) * s.N + j] + p2[(h * s.T + t) * s.R() + r]);
      }
    }
  }
  return out;
}

// ---- Calls. ----

// One kernel call: the mask (masked scores only), the float inputs and the expected output.
struct Case {
  std::string name;
  int width;  // keys per row; one unit per row
  std::vector<int8_t> mask;
  std::vector<std::vector<float>> floats;
  std::vector<float> expected;
};

Case SoftmaxCase(const Stack& s, std::vector<float> x) {
  Case c{s.softmax(), s.N, {}, {std::move(x)}, {}};
  c.expected = ReferenceSoftmax(c.floats[0], s.N);
  return c;
}

Case ScoreCase(const Stack& s, std::vector<int8_t> mask, std::vector<float> p1, std::vector<float> p2) {
  Case c{s.scores(), s.N, std::move(mask), {std::move(p1), std::move(p2)}, {}};
  c.expected = ReferenceScores(s, c.mask, c.floats[0], c.floats[1]);
  return c;
}

// Runs the entry; the output starts as kUnwritten.
int RunCase(const Case& c, std::vector<float>* out) {
  KernelCall call(c.name);
  int arg = 0;
  if (!c.mask.empty()) call.Set(arg++, c.mask);
  for (const std::vector<float>& in : c.floats) call.Set(arg++, in);
  if (arg != call.num_args - 1) throw std::invalid_argument("inputs of " + c.name);
  return call.RunFloatOutput(kUnwritten, out);
}

std::vector<float> RunOk(const Case& c) {
  std::vector<float> out;
  EXPECT_EQ(RunCase(c, &out), 0) << c.name;
  return out;
}

std::vector<float> RandomValues(std::mt19937& rng, int64_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(dist(rng));
  return v;
}

// Mostly admitting bytes; the excluding ones of every kind.
std::vector<int8_t> RandomMask(std::mt19937& rng, int n) {
  const int8_t bytes[] = {0, 0, 0, 0, 1, 2, -1, 127, -128};
  std::uniform_int_distribution<int> pick(0, 8);
  std::vector<int8_t> mask;
  for (int j = 0; j < n; ++j) mask.push_back(bytes[pick(rng)]);
  return mask;
}

Case RandomScoreCase(const Stack& s, std::mt19937& rng, float scale = 8.0f) {
  return ScoreCase(s, RandomMask(rng, s.N), RandomValues(rng, int64_t{s.rows()} * s.N, -scale, scale),
                   RandomValues(rng, int64_t{s.rows()} * s.R(), -scale, scale));
}

// Every kernel of both kinds on random inputs.
std::vector<Case> RandomCases(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Case> cases;
  for (const Stack& s : kStacks) {
    cases.push_back(RandomScoreCase(s, rng));
    cases.push_back(SoftmaxCase(s, RandomValues(rng, int64_t{s.rows()} * s.N, -12.0f, 12.0f)));
  }
  return cases;
}

TEST(AttentionScoreKernels, TablesHereMatchTheNetwork) {
  std::set<std::string> rows, here;
  for (const zelkor::SoftmaxRow& r : zelkor::kSoftmaxRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const zelkor::MaskedScoreRow& r : zelkor::kMaskedScoreRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const Stack& s : kStacks) {
    SCOPED_TRACE(testing::Message() << "stack " << s.member);
    here.insert(s.softmax());
    here.insert(s.scores());
    KernelCall softmax(s.softmax());
    ASSERT_EQ(softmax.num_args, 2);
    EXPECT_EQ(softmax.Count(0), int64_t{s.rows()} * s.N);
    EXPECT_EQ(softmax.Count(1), int64_t{s.rows()} * s.N);
    KernelCall scores(s.scores());
    ASSERT_EQ(scores.num_args, 4);
    EXPECT_EQ(scores.Count(0), s.N);
    EXPECT_EQ(scores.Count(1), int64_t{s.rows()} * s.N);
    EXPECT_EQ(scores.Count(2), int64_t{s.rows()} * s.R());
    EXPECT_EQ(scores.Count(3), int64_t{s.rows()} * s.N);
  }
  EXPECT_EQ(rows, here);
  EXPECT_EQ(rows.size(), 6u);
}

// ---- Masked scores. ----

TEST(MaskedScoreKernels, MatchThePlainReferenceBitForBit) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (const Stack& s : kStacks) {
      for (float scale : {1.0f, 1e4f, 1e38f}) {
        SCOPED_TRACE(testing::Message() << s.scores() << ", seed " << seed << ", scale " << scale);
        const Case c = RandomScoreCase(s, rng, scale);
        EXPECT_TRUE(SameRows(RunOk(c), c.expected, s.N));
      }
    }
  }
}

// NaN and infinite scores pass through the addition of an admitted key; an excluded key is
// -1000 whatever its scores.
TEST(MaskedScoreKernels, NonFiniteScoresPassOnlyWhereAdmitted) {
  std::mt19937 rng(5);
  const float special[] = {kNaN, kInf, -kInf, -kNaN};
  for (const Stack& s : kStacks) {
    SCOPED_TRACE(s.scores());
    Case c = RandomScoreCase(s, rng);
    for (size_t i = 0; i < c.floats[0].size(); i += 3) c.floats[0][i] = special[i % 4];
    for (size_t i = 1; i < c.floats[1].size(); i += 5) c.floats[1][i] = special[i % 4];
    c.expected = ReferenceScores(s, c.mask, c.floats[0], c.floats[1]);
    const std::vector<float> out = RunOk(c);
    EXPECT_TRUE(SameRows(out, c.expected, s.N));
    int masked = 0, nonfinite = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (c.mask[i % s.N] != 0) {
        ASSERT_EQ(Bits(out[i]), Bits(kMaskedScore)) << i;
        masked += !isfinite(c.floats[0][i]);
      } else {
        nonfinite += !isfinite(out[i]);
      }
    }
    EXPECT_GT(masked, 0) << "no excluded key had a non-finite score";
    EXPECT_GT(nonfinite, 0) << "no admitted key had a non-finite score";
  }
}

// Every excluding byte acts alike: its key is exactly -1000.0 in every head and query row.
TEST(MaskedScoreKernels, AnyNonZeroByteExcludesItsKey) {
  std::mt19937 rng(7);
  for (int8_t byte : {int8_t{1}, int8_t{2}, int8_t{-1}, int8_t{127}, int8_t{-128}}) {
    for (const Stack& s : kStacks) {
      SCOPED_TRACE(testing::Message() << s.scores() << ", byte " << int{byte});
      std::vector<int8_t> mask(s.N, 0);
      for (int j : {0, 1, s.N / 2, s.N - 1}) mask[j] = byte;
      const Case c = ScoreCase(s, mask, RandomValues(rng, int64_t{s.rows()} * s.N, -5.0f, 5.0f),
                               RandomValues(rng, int64_t{s.rows()} * s.R(), -5.0f, 5.0f));
      const std::vector<float> out = RunOk(c);
      EXPECT_TRUE(SameRows(out, c.expected, s.N));
      for (int row = 0; row < s.rows(); ++row) {
        for (int j = 0; j < s.N; ++j) {
          if (mask[j] != 0) {
            ASSERT_EQ(Bits(out[row * s.N + j]), Bits(kMaskedScore)) << row << ", " << j;
          }
        }
      }
    }
  }
}

// With every key admitted and query-key scores of exactly 0 (a zeroed cache row), the output is
// the gathered positional score; each positional score here names its own head, query and column.
TEST(MaskedScoreWorkedValues, QueriesReadTheirRelativePositions) {
  struct Row {
    int stack, query, first_column, last_column;
  };
  const Row rows[] = {{0, 0, 15, 158}, {0, 15, 0, 143}, {0, 7, 8, 151}, {1, 0, 7, 78},
                      {1, 7, 0, 71},   {2, 0, 3, 38},   {2, 3, 0, 35}};
  auto code = [](int h, int t, int r) { return static_cast<float>(h * 100000 + t * 1000 + r); };
  for (const Row& row : rows) {
    const Stack& s = kStacks[row.stack];
    SCOPED_TRACE(testing::Message() << s.scores() << ", query " << row.query);
    std::vector<float> p2;
    for (int h = 0; h < kHeads; ++h) {
      for (int t = 0; t < s.T; ++t) {
        for (int r = 0; r < s.R(); ++r) p2.push_back(code(h, t, r));
      }
    }
    const Case c = ScoreCase(s, std::vector<int8_t>(s.N, 0), std::vector<float>(int64_t{s.rows()} * s.N, 0.0f), p2);
    const std::vector<float> out = RunOk(c);
    EXPECT_TRUE(SameRows(out, c.expected, s.N));
    ASSERT_EQ(row.last_column - row.first_column + 1, s.N);
    for (int h = 0; h < kHeads; ++h) {
      for (int j = 0; j < s.N; ++j) {
        ASSERT_EQ(out[(h * s.T + row.query) * s.N + j], code(h, row.query, row.first_column + j)) << h << ", " << j;
      }
    }
  }
}

// ---- Softmax. ----

TEST(SoftmaxKernels, MatchThePlainReferenceBitForBit) {
  struct Range {
    float lo, hi;
  };
  for (uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    for (const Stack& s : kStacks) {
      for (Range range : {Range{-12.0f, 12.0f}, Range{-0.01f, 0.01f}, Range{-150.0f, 50.0f}, Range{1e6f, 1.0001e6f}}) {
        SCOPED_TRACE(testing::Message() << s.softmax() << ", seed " << seed << ", scores from " << range.lo);
        const Case c = SoftmaxCase(s, RandomValues(rng, int64_t{s.rows()} * s.N, range.lo, range.hi));
        EXPECT_TRUE(SameRows(RunOk(c), c.expected, s.N));
      }
    }
  }
}

// One row per kind of score; the other rows random. NaN or +inf anywhere makes the whole row NaN;
// -inf gets weight 0; scores far apart or near the float limits stay finite.
TEST(SoftmaxKernels, RowsWithLargeEqualMaskedAndNonFiniteScores) {
  enum class Expect { kFinite, kAllNaN };
  struct Row {
    const char* what;
    std::vector<std::pair<int, float>> set;  // key (negative: from the end), score; the rest as `rest`
    float rest;                               // NaN: random scores in [-4, 4)
    Expect expect;
  };
  const Row rows[] = {
      {"huge scores", {{0, 3e38f}, {5, -3e38f}, {-1, 1e38f}}, kNaN, Expect::kFinite},
      {"the lowest float everywhere", {}, kLowestFinite, Expect::kFinite},
      {"the largest float everywhere", {}, 3.4028235e38f, Expect::kFinite},
      {"the largest and the lowest float", {{3, 3.4028235e38f}}, kLowestFinite, Expect::kFinite},
      {"equal scores", {}, 2.5f, Expect::kFinite},
      {"masked keys and a near one", {{-1, 0.0f}, {-2, -3.0f}}, kMaskedScore, Expect::kFinite},
      {"a NaN first", {{0, kNaN}}, kNaN, Expect::kAllNaN},
      {"a NaN in the middle", {{9, kNaN}}, kNaN, Expect::kAllNaN},
      {"a NaN last", {{-1, kNaN}}, kNaN, Expect::kAllNaN},
      {"+inf", {{4, kInf}}, kNaN, Expect::kAllNaN},
      {"-inf", {{2, -kInf}, {-1, -kInf}}, kNaN, Expect::kFinite},
      {"subnormal scores", {{0, 1e-45f}, {1, -1e-45f}}, 0.0f, Expect::kFinite},
  };
  std::mt19937 rng(3);
  for (const Stack& s : kStacks) {
    std::vector<float> x = RandomValues(rng, int64_t{s.rows()} * s.N, -4.0f, 4.0f);
    const int first_row = 1;  // row 0 and the rows after the table stay random
    ASSERT_LE(first_row + static_cast<int>(sizeof rows / sizeof rows[0]), s.rows());
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
      float* r = &x[(first_row + k) * s.N];
      if (!isnan(rows[k].rest)) std::fill(r, r + s.N, rows[k].rest);
      for (const auto& [key, score] : rows[k].set) r[key < 0 ? s.N + key : key] = score;
    }
    const Case c = SoftmaxCase(s, x);
    const std::vector<float> out = RunOk(c);
    EXPECT_TRUE(SameRows(out, c.expected, s.N)) << s.softmax();
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
      SCOPED_TRACE(testing::Message() << s.softmax() << ": " << rows[k].what);
      const float* in = &x[(first_row + k) * s.N];
      const float* w = &out[(first_row + k) * s.N];
      for (int j = 0; j < s.N; ++j) {
        if (rows[k].expect == Expect::kAllNaN) {
          ASSERT_TRUE(isnan(w[j])) << j;
        } else {
          ASSERT_TRUE(isfinite(w[j]) && w[j] >= 0.0f && w[j] <= 1.0f) << j << ": " << w[j];
          if (in[j] == -kInf) {
            ASSERT_EQ(Bits(w[j]), 0u) << j;
          }
        }
      }
    }
  }
}

// Equal scores give 1 / N (1 divided by the float sum of N ones), also a fully masked row.
TEST(SoftmaxWorkedValues, EqualScoresGiveOneOverN) {
  for (const Stack& s : kStacks) {
    for (float score : {0.0f, 7.25f, -3.0f, kMaskedScore, 1e30f}) {
      SCOPED_TRACE(testing::Message() << s.softmax() << ", every score " << score);
      const std::vector<float> out = RunOk(SoftmaxCase(s, std::vector<float>(int64_t{s.rows()} * s.N, score)));
      EXPECT_EQ(out, std::vector<float>(out.size(), 1.0f / static_cast<float>(s.N)));
    }
  }
  EXPECT_EQ(Bits(1.0f / 144.0f), 0x3BE38E39u);
  EXPECT_EQ(Bits(1.0f / 72.0f), 0x3C638E39u);
  EXPECT_EQ(Bits(1.0f / 36.0f), 0x3CE38E39u);
}

// A key masked to -1000 gets weight exactly 0 once the row's largest score exceeds -1000 by more
// than about 104 (expf underflows); 100 or less above it, it keeps a small positive weight (a bit
// closer to 104 the exponential is positive but its quotient by the row's sum underflows too).
TEST(SoftmaxWorkedValues, MaskedKeysVanishFarBelowTheMaximum) {
  struct Row {
    float maximum;
    bool masked_weight_zero;
  };
  const Row rows[] = {{0.0f, true}, {-895.5f, true}, {-896.0f, true}, {-900.0f, false},
                      {-999.0f, false}};
  for (const Stack& s : kStacks) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << s.softmax() << ", maximum " << row.maximum);
      std::vector<float> x(int64_t{s.rows()} * s.N, kMaskedScore);
      for (int r = 0; r < s.rows(); ++r) {
        for (int j = s.N - s.T; j < s.N; ++j) x[r * s.N + j] = row.maximum - static_cast<float>(j % 3);
      }
      const Case c = SoftmaxCase(s, x);
      const std::vector<float> out = RunOk(c);
      EXPECT_TRUE(SameRows(out, c.expected, s.N));
      for (int r = 0; r < s.rows(); ++r) {
        for (int j = 0; j < s.N - s.T; ++j) {
          if (row.masked_weight_zero) {
            ASSERT_EQ(Bits(out[r * s.N + j]), 0u) << r << ", " << j;
          } else {
            ASSERT_GT(out[r * s.N + j], 0.0f) << r << ", " << j;
          }
        }
      }
    }
  }
  EXPECT_EQ(expf(-1000.0f - (-895.5f)), 0.0f);
  EXPECT_GT(expf(-1000.0f - (-897.0f)), 0.0f);
  EXPECT_EQ(expf(-1000.0f - (-897.0f)) / 8.0f, 0.0f);
}

// ---- Both kinds: tasks and threads. ----

// Each test starts, and leaves the runtime, with one thread and no hook set.
class AttentionScoreRuntime : public RuntimeDefaultsAfter<> {
 protected:
  void SetUp() override { RestoreRuntimeDefaults(); }
};

TEST_F(AttentionScoreRuntime, ResultsDoNotDependOnThreadsOrTasks) {
  const std::vector<Case> cases = RandomCases(11);
  for (int threads : {1, 3, 16}) {
    RuntimeTestSetThreadCount(threads);
    for (int tasks : {0, 100}) {  // 0: one task per thread; 100: more tasks than rows
      RuntimeTestForceTaskCount(tasks);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, " << tasks << " tasks");
        EXPECT_TRUE(SameRows(RunOk(c), c.expected, c.width));
      }
    }
  }
}

// Task t of n writes exactly rows [t * ceil(rows / n), ...), row u = head * T + query.
TEST_F(AttentionScoreRuntime, EachTaskWritesItsRowsOnly) {
  for (const Case& c : RandomCases(13)) {
    const int rows = static_cast<int>(c.expected.size()) / c.width;
    for (int tasks : {3, 7, 100}) {
      const int chunk = (rows + tasks - 1) / tasks;
      for (int t : {0, 1, 2, tasks - 1}) {
        SCOPED_TRACE(testing::Message() << c.name << ", task " << t << " of " << tasks);
        launch_control::RunOnlyTask(t, tasks);
        std::vector<float> out;
        ASSERT_EQ(RunCase(c, &out), 0);
        EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0);
        for (size_t i = 0; i < out.size(); ++i) {
          const int row = static_cast<int>(i) / c.width;
          if (row >= t * chunk && row < (t + 1) * chunk) {
            ASSERT_TRUE(Same(out[i], c.expected[i])) << i;
          } else {
            ASSERT_EQ(Bits(out[i]), kUnwritten) << i;
          }
        }
      }
    }
  }
}

TEST_F(AttentionScoreRuntime, FailedTaskIsReturned) {
  const std::vector<Case> cases = RandomCases(17);
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      std::vector<float> out;
      launch_control::FailTask(0);
      EXPECT_EQ(RunCase(c, &out), -1);
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(RunCase(c, &out), -7) << "the launch's result, unchanged";
    }
  }
}

// The exponentials live on the task's stack: no workspace request, so the one set to fail is
// still pending afterwards.
TEST_F(AttentionScoreRuntime, NoWorkspaceIsTaken) {
  for (const Case& c : RandomCases(19)) {
    SCOPED_TRACE(c.name);
    RuntimeTestFailWorkspaceRequest(1);
    EXPECT_TRUE(SameRows(RunOk(c), c.expected, c.width));
    void* next = TVMBackendAllocWorkspace(kDLCPU, 0, 64, kDLFloat, 32);
    EXPECT_EQ(next, nullptr) << "the kernel made a workspace request";
    if (next != nullptr) TVMBackendFreeWorkspace(kDLCPU, 0, next);
    RuntimeTestFailWorkspaceRequest(0);
  }
}

}  // namespace
