// The batched products A times B transposed, through their entries: bit for bit against plain
// loops written here in the documented accumulation order (16 fused lane sums added in lane order;
// the positional members' four rounded products), the worked values, the tiling over tasks, the
// per-tile scratch and the failures that reach the caller.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_tensor.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/fresh_scratch_pool.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr char kProductBase[] = "tvmgen_default_fused_nn_batch_matmul";
constexpr int kLanes = 16;
constexpr int kPositionalDepth = 4;
constexpr uint32_t kUnwritten = 0x7F877777;  // a signalling-NaN pattern no kernel produces
constexpr uint8_t kScratchMarker = 0x5A;

using quantized_test::Bits;

// Equal bits, or NaN on both sides (a NaN's sign and payload are not part of the contract).
bool Same(float a, float b) { return Bits(a) == Bits(b) || (isnan(a) && isnan(b)); }

// ---- The members as documented. A unit covers tile_rows rows of A by tile_cols rows of B; the
// positional members' units are tile_rows query rows by one column. ----

struct Product {
  int member;
  int batches, rows, cols, depth;
  int tile_rows, tile_cols;
  int units;
  int scratch_bytes;  // per unit
  const char* table;  // the built-in B, for the positional members
  bool positional() const { return table != nullptr; }
  std::string name() const { return quantized_test::MemberName(kProductBase, member); }
  int row_blocks() const { return rows / tile_rows; }
  int col_blocks() const { return cols / tile_cols; }
  int64_t a_count() const { return int64_t{batches} * rows * depth; }
  int64_t b_count() const { return int64_t{batches} * cols * depth; }
  int64_t out_count() const { return int64_t{batches} * rows * cols; }
  int output_arg() const { return positional() ? 1 : 2; }
  // Batch first, then row block, then column block.
  int UnitOf(int b, int i, int j) const {
    return (b * row_blocks() + i / tile_rows) * col_blocks() + j / tile_cols;
  }
};

const Product kProducts[] = {
    {0, 4, 16, 144, 32, 8, 8, 144, 4096, nullptr},
    {1, 4, 16, 159, 4, 8, 1, 1272, 0, "encoder_stack0_positional_keys"},
    {2, 1, 16, 60, 144, 8, 4, 30, 2048, nullptr},
    {3, 4, 16, 12, 144, 8, 4, 24, 2048, nullptr},
    {4, 4, 8, 72, 32, 8, 8, 36, 4096, nullptr},
    {5, 4, 8, 79, 4, 8, 1, 316, 0, "encoder_stack1_positional_keys"},
    {6, 1, 8, 60, 72, 8, 4, 15, 2048, nullptr},
    {7, 4, 8, 12, 72, 8, 4, 12, 2048, nullptr},
    {8, 4, 4, 36, 32, 4, 4, 36, 1024, nullptr},
    {9, 4, 4, 39, 4, 4, 1, 156, 0, "encoder_stack2_positional_keys"},
    {10, 1, 4, 60, 36, 4, 4, 15, 1024, nullptr},
    {11, 4, 4, 12, 36, 4, 4, 12, 1024, nullptr},
};

const Product& Member(int k) { return kProducts[k]; }

std::vector<const Product*> Tiled() {
  std::vector<const Product*> out;
  for (const Product& p : kProducts) {
    if (!p.positional()) out.push_back(&p);
  }
  return out;
}

// The built-in positional keys [batches][cols][4], read back by name.
const float* PositionalKeys(const Product& p) {
  const ModelTensor* t = model_tensor_find(p.table);
  if (t == nullptr || t->dtype != ModelDType::kFloat32 || t->rank != 3 || t->dims[0] != p.batches ||
      t->dims[1] != p.cols || t->dims[2] != kPositionalDepth) {
    ADD_FAILURE() << "no float32 model tensor " << p.table << " of [" << p.batches << "," << p.cols << ",4]";
    static const std::vector<float> zeros(4 * 159 * 4, 0.0f);
    return zeros.data();
  }
  return static_cast<const float*>(t->data);
}

// ---- Plain references. ----

// Lane `lane` of a two-input value: its products k = lane, lane + 16, ... fused in increasing k.
float LaneSum(const float* a, const float* b, int depth, int lane) {
  float s = 0.0f;
  for (int k = lane; k < depth; k += kLanes) s = fmaf(a[k], b[k], s);
  return s;
}

float LaneOrderedDot(const float* a, const float* b, int depth) {
  float v = 0.0f;
  for (int lane = 0; lane < kLanes; ++lane) v = v + LaneSum(a, b, depth, lane);
  return v;
}

float PositionalDot(const float* a, const float* key) {
  float v = 0.0f;
  for (int c = 0; c < kPositionalDepth; ++c) {
    float r = a[c] * key[c];
    v = v + r;
  }
  return v;
}

// The orders the kernels must not use: one sequential chain, fused or with rounded products.
float SequentialFusedDot(const float* a, const float* b, int depth) {
  float v = 0.0f;
  for (int k = 0; k < depth; ++k) v = fmaf(a[k], b[k], v);
  return v;
}

float SequentialRoundedDot(const float* a, const float* b, int depth) {
  float v = 0.0f;
  for (int k = 0; k < depth; ++k) {
    float r = a[k] * b[k];
    v = v + r;
  }
  return v;
}

using Dot = float (*)(const float*, const float*, int);

float DocumentedDot(const Product& p, const float* a, const float* b) {
  return p.positional() ? PositionalDot(a, b) : LaneOrderedDot(a, b, p.depth);
}

// out[b][i][j] = dot(A[b][i], B[b][j]); B is the built-in table for the positional members.
std::vector<float> Product3(const Product& p, const float* A, const float* B, Dot dot) {
  std::vector<float> out;
  for (int b = 0; b < p.batches; ++b) {
    for (int i = 0; i < p.rows; ++i) {
      for (int j = 0; j < p.cols; ++j) {
        const float* x = A + (int64_t{b} * p.rows + i) * p.depth;
        const float* y = B + (int64_t{b} * p.cols + j) * p.depth;
        out.push_back(dot ? dot(x, y, p.depth) : DocumentedDot(p, x, y));
      }
    }
  }
  return out;
}

// ---- Calls. ----

struct Operands {
  std::vector<float> a, b;  // b: the second argument; empty for the positional members
  const float* B(const Product& p) const { return p.positional() ? PositionalKeys(p) : b.data(); }
};

std::vector<float> RandomValues(std::mt19937& rng, int64_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(dist(rng));
  return v;
}

Operands RandomOperands(const Product& p, std::mt19937& rng, float lo = -2.0f, float hi = 2.0f) {
  Operands x{RandomValues(rng, p.a_count(), lo, hi), {}};
  if (!p.positional()) x.b = RandomValues(rng, p.b_count(), lo, hi);
  return x;
}

Operands ZeroOperands(const Product& p) {
  return Operands{std::vector<float>(p.a_count(), 0.0f),
                  std::vector<float>(p.positional() ? 0 : p.b_count(), 0.0f)};
}

std::vector<float> Expected(const Product& p, const Operands& x, Dot dot = nullptr) {
  return Product3(p, x.a.data(), x.B(p), dot);
}

// Runs the entry on the operands; the output starts as kUnwritten.
int RunProduct(const Product& p, const Operands& x, std::vector<float>* out) {
  KernelCall call(p.name());
  std::copy(x.a.begin(), x.a.end(), call.Data<float>(0));
  if (!p.positional()) std::copy(x.b.begin(), x.b.end(), call.Data<float>(1));
  uint32_t* o = call.Data<uint32_t>(p.output_arg());
  for (int64_t i = 0; i < call.Count(p.output_arg()); ++i) o[i] = kUnwritten;
  const int status = call.Run();
  *out = call.Values<float>(p.output_arg());
  return status;
}

std::vector<float> RunOk(const Product& p, const Operands& x) {
  std::vector<float> out;
  EXPECT_EQ(RunProduct(p, x, &out), 0) << p.name();
  return out;
}

// Index of the first output value that differs from the expected one, or -1.
int64_t FirstDifference(const std::vector<float>& got, const std::vector<float>& expected) {
  if (got.size() != expected.size()) return 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], expected[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

testing::AssertionResult SameValues(const std::vector<float>& got, const std::vector<float>& expected) {
  const int64_t at = FirstDifference(got, expected);
  if (at < 0) return testing::AssertionSuccess();
  if (got.size() != expected.size()) {
    return testing::AssertionFailure() << got.size() << " values, expected " << expected.size();
  }
  return testing::AssertionFailure() << "first difference at " << at << ": got 0x" << std::hex << Bits(got[at])
                                     << " (" << got[at] << "), expected 0x" << Bits(expected[at]) << " ("
                                     << expected[at] << ")";
}

// Unit written or not: every value of each unit is the expected one, or still kUnwritten.
void ExpectUnitsWritten(const Product& p, const std::vector<float>& out, const std::vector<float>& expected,
                        const std::vector<bool>& written) {
  for (int b = 0; b < p.batches; ++b) {
    for (int i = 0; i < p.rows; ++i) {
      for (int j = 0; j < p.cols; ++j) {
        const int64_t at = (int64_t{b} * p.rows + i) * p.cols + j;
        const int unit = p.UnitOf(b, i, j);
        if (written[unit]) {
          ASSERT_TRUE(Same(out[at], expected[at])) << "unit " << unit << " at " << b << "," << i << "," << j;
        } else {
          ASSERT_EQ(Bits(out[at]), kUnwritten) << "unit " << unit << " at " << b << "," << i << "," << j;
        }
      }
    }
  }
}

std::vector<bool> UnitsInRange(const Product& p, int begin, int end) {
  std::vector<bool> written(p.units, false);
  for (int u = begin; u < end && u < p.units; ++u) written[u] = true;
  return written;
}

// ---- The members and their arithmetic. ----

TEST(BatchMatmulKernels, TableHereMatchesTheNetwork) {
  std::set<std::string> rows, here;
  for (const zelkor::BatchMatmulRow& r : zelkor::kBatchMatmulRows) rows.insert(zelkor::GetKernelSignature(r.id).name);
  for (const Product& p : kProducts) {
    here.insert(p.name());
    SCOPED_TRACE(p.name());
    KernelCall call(p.name());
    ASSERT_EQ(call.num_args, p.positional() ? 2 : 3);
    EXPECT_EQ(call.Count(0), p.a_count());
    if (!p.positional()) {
      EXPECT_EQ(call.Count(1), p.b_count());
    }
    EXPECT_EQ(call.Count(p.output_arg()), p.out_count());
    EXPECT_EQ(p.row_blocks() * p.col_blocks() * p.batches, p.units);
    EXPECT_EQ(p.scratch_bytes, p.positional() ? 0 : p.tile_rows * p.tile_cols * kLanes * 4);
    if (p.positional()) PositionalKeys(p);
  }
  EXPECT_EQ(rows, here);
  EXPECT_EQ(rows.size(), 12u);
}

TEST(BatchMatmulKernels, MatchTheLaneOrderedReferenceBitForBit) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (const Product& p : kProducts) {
      SCOPED_TRACE(testing::Message() << p.name() << ", seed " << seed);
      const Operands x = RandomOperands(p, rng);
      const std::vector<float> out = RunOk(p, x);
      EXPECT_TRUE(SameValues(out, Expected(p, x)));
    }
  }
}

// The random inputs tell the documented order from a plain sequential sum, so the bitwise match
// above would catch a kernel that sums in k order, fused or not.
TEST(BatchMatmulKernels, SequentialSumsDifferInTheLastBits) {
  std::mt19937 rng(7);
  for (const Product& p : kProducts) {
    SCOPED_TRACE(p.name());
    const Operands x = RandomOperands(p, rng);
    const std::vector<float> documented = Expected(p, x);
    for (Dot other : {&SequentialFusedDot, &SequentialRoundedDot}) {
      if (p.positional() && other == &SequentialRoundedDot) continue;  // that is the documented order
      const std::vector<float> plain = Expected(p, x, other);
      int differ = 0;
      for (size_t i = 0; i < plain.size(); ++i) differ += Bits(plain[i]) != Bits(documented[i]);
      EXPECT_GT(differ, 0) << "the inputs do not tell the orders apart";
      EXPECT_NE(FirstDifference(RunOk(p, x), plain), -1) << "the kernel sums in a plain sequential order";
    }
  }
}

// Magnitudes far apart, subnormal products, NaN and infinities: nothing is range-tested.
TEST(BatchMatmulKernels, MatchTheReferenceOverWideRangesAndNonFiniteValues) {
  std::mt19937 rng(9);
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e-30f, 0.0f, -0.0f};
  for (const Product& p : kProducts) {
    SCOPED_TRACE(p.name());
    Operands x = RandomOperands(p, rng, -1e3f, 1e3f);
    for (size_t i = 0; i < x.a.size(); i += 3) x.a[i] *= 1e-20f;
    for (size_t i = 7; i < x.a.size(); i += 97) x.a[i] = special[(i / 97) % 7];
    for (size_t i = 11; i < x.b.size(); i += 89) x.b[i] = special[(i / 89) % 7];
    EXPECT_TRUE(SameValues(RunOk(p, x), Expected(p, x)));
  }
}

// A query equal to a key: 16 pair sums fma(a[L+16], a[L+16], a[L] * a[L]) added in lane order
// from 0, the plain sum of squares with no 1/sqrt(32) factor.
TEST(BatchMatmulWorkedValues, QueryEqualToKeyGivesItsPairSums) {
  struct Row {
    int member, batch, query, key;
  };
  std::mt19937 rng(13);
  int differs_from_plain = 0;
  for (const Row& row : {Row{0, 0, 0, 143}, Row{0, 3, 9, 70}, Row{4, 2, 7, 0}, Row{8, 1, 3, 35}}) {
    const Product& p = Member(row.member);
    SCOPED_TRACE(testing::Message() << p.name() << ", batch " << row.batch << ", query " << row.query);
    Operands x = RandomOperands(p, rng);
    float* q = &x.a[(int64_t{row.batch} * p.rows + row.query) * p.depth];
    std::copy(q, q + p.depth, &x.b[(int64_t{row.batch} * p.cols + row.key) * p.depth]);
    float pair_sums = 0.0f;
    for (int lane = 0; lane < kLanes; ++lane) {
      float square = q[lane] * q[lane];
      pair_sums = pair_sums + fmaf(q[lane + kLanes], q[lane + kLanes], square);
    }
    const std::vector<float> out = RunOk(p, x);
    EXPECT_EQ(Bits(out[(int64_t{row.batch} * p.rows + row.query) * p.cols + row.key]), Bits(pair_sums));
    differs_from_plain += Bits(pair_sums) != Bits(SequentialFusedDot(q, q, p.depth));
  }
  EXPECT_GT(differs_from_plain, 0) << "no row tells the pair sums from a sequential sum";
}

// The products past the last full round of 16 (k = 32..35 for K = 36, 64..71 for K = 72) are each
// lane's last product, in lanes 0, 1, ...; set alone, their lane sums are the products themselves,
// added in lane order: 1 + 2^24 rounds to 2^24, minus 2^24 gives 0, plus 0.5 gives 0.5.
TEST(BatchMatmulWorkedValues, ProductsPastTheLastRoundEnterTheFirstLanes) {
  struct Row {
    int member, first_k;
  };
  const float products[] = {1.0f, 0x1p24f, -0x1p24f, 0.5f};
  for (const Row& row : {Row{10, 32}, Row{11, 32}, Row{6, 64}, Row{7, 64}}) {
    const Product& p = Member(row.member);
    SCOPED_TRACE(p.name());
    ASSERT_EQ(row.first_k, p.depth / kLanes * kLanes);
    Operands x = ZeroOperands(p);
    const int b = p.batches - 1, i = 1, j = 5;
    for (int c = 0; c < 4; ++c) {
      x.a[(int64_t{b} * p.rows + i) * p.depth + row.first_k + c] = products[c];
      x.b[(int64_t{b} * p.cols + j) * p.depth + row.first_k + c] = 1.0f;
    }
    std::vector<float> expected(p.out_count(), 0.0f);
    expected[(int64_t{b} * p.rows + i) * p.cols + j] = 0.5f;
    EXPECT_TRUE(SameValues(RunOk(p, x), expected));
    EXPECT_TRUE(SameValues(expected, Expected(p, x)));
  }
}

// A query with one 1 and three 0s reads one column of the positional keys back: the output has
// R = N + T - 1 columns, and column j of head h is table[h][j][c].
TEST(BatchMatmulWorkedValues, PositionalColumnsReadTheBuiltInKeys) {
  for (const Product& p : kProducts) {
    if (!p.positional()) continue;
    const float* keys = PositionalKeys(p);
    for (int c = 0; c < kPositionalDepth; ++c) {
      SCOPED_TRACE(testing::Message() << p.name() << ", value " << c);
      Operands x = ZeroOperands(p);
      for (int64_t r = 0; r < int64_t{p.batches} * p.rows; ++r) x.a[r * kPositionalDepth + c] = 1.0f;
      std::vector<float> expected;
      for (int h = 0; h < p.batches; ++h) {
        for (int i = 0; i < p.rows; ++i) {
          for (int j = 0; j < p.cols; ++j) expected.push_back(keys[(h * p.cols + j) * kPositionalDepth + c] + 0.0f);
        }
      }
      EXPECT_TRUE(SameValues(RunOk(p, x), expected));
    }
  }
}

// ---- Tiling, tasks and scratch. ----

// Each test starts, and leaves the runtime, with one thread and no hook set.
class BatchMatmulRuntime : public RuntimeDefaultsAfter<> {
 protected:
  void SetUp() override { RestoreRuntimeDefaults(); }
};

TEST_F(BatchMatmulRuntime, ResultsDoNotDependOnThreadsOrTasks) {
  std::mt19937 rng(17);
  std::vector<Operands> inputs;
  for (const Product& p : kProducts) inputs.push_back(RandomOperands(p, rng));
  for (int threads : {1, 3, 16}) {
    RuntimeTestSetThreadCount(threads);
    for (int tasks : {0, 2000}) {  // 0: one task per thread; 2000: more tasks than any member's units
      RuntimeTestForceTaskCount(tasks);
      for (size_t m = 0; m < inputs.size(); ++m) {
        SCOPED_TRACE(testing::Message() << kProducts[m].name() << ", " << threads << " threads, " << tasks
                                        << " tasks");
        EXPECT_TRUE(SameValues(RunOk(kProducts[m], inputs[m]), Expected(kProducts[m], inputs[m])));
      }
    }
  }
}

// Task t of n writes exactly units [t * ceil(U / n), ...) and asks the runtime for the count.
TEST_F(BatchMatmulRuntime, EachTaskWritesItsUnitsOnly) {
  std::mt19937 rng(19);
  for (const Product& p : kProducts) {
    const Operands x = RandomOperands(p, rng);
    const std::vector<float> expected = Expected(p, x);
    for (int tasks : {3, 16, 2000}) {
      const int chunk = (p.units + tasks - 1) / tasks;
      for (int t : {0, 1, 2, tasks - 1}) {
        SCOPED_TRACE(testing::Message() << p.name() << ", task " << t << " of " << tasks);
        launch_control::RunOnlyTask(t, tasks);
        std::vector<float> out;
        ASSERT_EQ(RunProduct(p, x, &out), 0);
        EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0);
        ExpectUnitsWritten(p, out, expected, UnitsInRange(p, t * chunk, (t + 1) * chunk));
      }
    }
  }
}

// Exactly one workspace request per tile: with the (U + 1)-th request set to fail the kernel
// succeeds and the next request, ours, is that one. The positional members take none.
TEST_F(BatchMatmulRuntime, EveryTileTakesOneScratchBlock) {
  std::mt19937 rng(23);
  for (int tasks : {0, 5, 2000}) {
    RuntimeTestForceTaskCount(tasks);
    for (const Product& p : kProducts) {
      SCOPED_TRACE(testing::Message() << p.name() << ", " << tasks << " tasks");
      const Operands x = RandomOperands(p, rng);
      RuntimeTestFailWorkspaceRequest(p.scratch_bytes > 0 ? p.units + 1 : 1);
      EXPECT_TRUE(SameValues(RunOk(p, x), Expected(p, x)));
      void* next = TVMBackendAllocWorkspace(kDLCPU, 0, 64, kDLFloat, 32);
      EXPECT_EQ(next, nullptr) << "the kernel made fewer requests than it has tiles";
      if (next != nullptr) TVMBackendFreeWorkspace(kDLCPU, 0, next);
      RuntimeTestFailWorkspaceRequest(0);
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    }
  }
}

// The block's size, seen through the calling thread's pool, which serves requests from one area and
// remakes it at the peak demand once all are back: a fresh thread's area is made 64 bytes short of
// the documented size, so the kernel's request must pass it and leave an area of exactly that size.
// A second run is served from that area alone, which ends up holding the last tile's 16 lane sums
// per value, lane-major (lane L of value p at L * P + p).
TEST_F(BatchMatmulRuntime, ScratchBlockHoldsTheLastTilesLaneSums) {
  std::mt19937 rng(29);
  for (const Product* tiled : Tiled()) {
    const Product& p = *tiled;
    SCOPED_TRACE(p.name());
    const Operands x = RandomOperands(p, rng);
    const size_t size = static_cast<size_t>(p.scratch_bytes);
    std::vector<uint8_t> exact_block;
    int status = 1, in_use = -1;
    uint64_t held_after_first = 0, allocated_by_second = 1;
    OnThreadWithFreshPool([&] {
      void* shorter = TVMBackendAllocWorkspace(kDLCPU, 0, size - 64, kDLFloat, 32);
      if (shorter == nullptr) return;
      TVMBackendFreeWorkspace(kDLCPU, 0, shorter);
      std::vector<float> out;
      if (RunProduct(p, x, &out) != 0) return;  // one thread: the launch runs inline on this thread
      held_after_first = RuntimeTestWorkspaceBytesHeld();
      void* area = TVMBackendAllocWorkspace(kDLCPU, 0, size, kDLFloat, 32);
      if (area == nullptr) return;
      memset(area, kScratchMarker, size);
      TVMBackendFreeWorkspace(kDLCPU, 0, area);
      const uint64_t allocated = RuntimeTestWorkspaceBlocksAllocated();
      status = RunProduct(p, x, &out);
      allocated_by_second = RuntimeTestWorkspaceBlocksAllocated() - allocated;
      in_use = RuntimeTestWorkspaceBlocksInUse();
      // The pool keeps its area while the hold lasts; only its contents are read.
      exact_block.assign(static_cast<uint8_t*>(area), static_cast<uint8_t*>(area) + size);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(in_use, 0);
    EXPECT_EQ(held_after_first, size) << "the request was not of the documented size";
    EXPECT_EQ(allocated_by_second, 0u);
    // The last unit is the last row block and column block of the last batch.
    const int P = p.tile_rows * p.tile_cols;
    const int b = p.batches - 1, i0 = p.rows - p.tile_rows, j0 = p.cols - p.tile_cols;
    std::vector<float> expected(static_cast<size_t>(kLanes) * P);
    for (int r = 0; r < p.tile_rows; ++r) {
      for (int c = 0; c < p.tile_cols; ++c) {
        const float* a = &x.a[(int64_t{b} * p.rows + i0 + r) * p.depth];
        const float* bb = &x.b[(int64_t{b} * p.cols + j0 + c) * p.depth];
        for (int lane = 0; lane < kLanes; ++lane) expected[lane * P + r * p.tile_cols + c] = LaneSum(a, bb, p.depth, lane);
      }
    }
    ASSERT_EQ(exact_block.size(), expected.size() * sizeof(float));
    std::vector<float> held(expected.size());
    memcpy(held.data(), exact_block.data(), exact_block.size());
    EXPECT_TRUE(SameValues(held, expected));
  }
}

// With one task the units run in increasing order, so a failure at request n leaves tiles
// 0 .. n-2 written and n-1 onwards untouched; the kernel returns -1 and holds no block.
TEST_F(BatchMatmulRuntime, FailedScratchRequestEndsTheTask) {
  std::mt19937 rng(31);
  for (const Product* tiled : Tiled()) {
    const Product& p = *tiled;
    const Operands x = RandomOperands(p, rng);
    const std::vector<float> expected = Expected(p, x);
    for (int n : {1, 2, p.units / 2, p.units}) {
      SCOPED_TRACE(testing::Message() << p.name() << ", request " << n << " fails");
      RuntimeTestFailWorkspaceRequest(n);
      std::vector<float> out;
      EXPECT_EQ(RunProduct(p, x, &out), -1);
      EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
      ExpectUnitsWritten(p, out, expected, UnitsInRange(p, 0, n - 1));
    }
  }
}

// The same for one task of many: its tiles before the failing request are written, its later
// ones and every other task's are not.
TEST_F(BatchMatmulRuntime, FailedScratchRequestLeavesTheTasksRemainingTiles) {
  struct Row {
    int member, task, tasks, failing_request;
  };
  const Row rows[] = {{0, 2, 5, 1}, {0, 4, 5, 20}, {4, 1, 3, 7}, {8, 0, 4, 5}, {2, 3, 4, 3},
                      {3, 1, 2, 12}, {6, 0, 2, 8}, {7, 2, 3, 2}, {10, 1, 2, 4}, {11, 5, 6, 2}};
  std::mt19937 rng(37);
  for (const Row& row : rows) {
    const Product& p = Member(row.member);
    SCOPED_TRACE(testing::Message() << p.name() << ", task " << row.task << " of " << row.tasks << ", request "
                                    << row.failing_request << " fails");
    const Operands x = RandomOperands(p, rng);
    const int chunk = (p.units + row.tasks - 1) / row.tasks;
    const int first = row.task * chunk;
    ASSERT_LE(row.failing_request, std::min(chunk, p.units - first)) << "the task has fewer tiles";
    launch_control::RunOnlyTask(row.task, row.tasks);
    RuntimeTestFailWorkspaceRequest(row.failing_request);
    std::vector<float> out;
    EXPECT_EQ(RunProduct(p, x, &out), -1);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    ExpectUnitsWritten(p, out, Expected(p, x), UnitsInRange(p, first, first + row.failing_request - 1));
  }
}

// On several threads a failing request still reaches the caller, and every tile is whole or
// untouched.
TEST_F(BatchMatmulRuntime, FailedScratchRequestOnThreadsIsReturned) {
  std::mt19937 rng(41);
  RuntimeTestSetThreadCount(3);
  for (const Product* tiled : Tiled()) {
    const Product& p = *tiled;
    SCOPED_TRACE(p.name());
    const Operands x = RandomOperands(p, rng);
    const std::vector<float> expected = Expected(p, x);
    RuntimeTestFailWorkspaceRequest(p.units / 3 + 1);
    std::vector<float> out;
    EXPECT_EQ(RunProduct(p, x, &out), -1);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
    std::vector<bool> written(p.units, false);
    int untouched = 0;
    for (int u = 0; u < p.units; ++u) {
      // A unit's first value tells whether it ran; ExpectUnitsWritten checks the rest.
      const int b = u / (p.row_blocks() * p.col_blocks());
      const int i = (u / p.col_blocks()) % p.row_blocks() * p.tile_rows;
      const int j = u % p.col_blocks() * p.tile_cols;
      written[u] = Bits(out[(int64_t{b} * p.rows + i) * p.cols + j]) != kUnwritten;
      untouched += !written[u];
    }
    EXPECT_GE(untouched, 1);
    ExpectUnitsWritten(p, out, expected, written);
  }
}

TEST_F(BatchMatmulRuntime, FailedTaskIsReturned) {
  std::mt19937 rng(43);
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Product& p : kProducts) {
      SCOPED_TRACE(testing::Message() << p.name() << ", " << threads << " threads");
      const Operands x = RandomOperands(p, rng);
      std::vector<float> out;
      launch_control::FailTask(0);
      EXPECT_EQ(RunProduct(p, x, &out), -1);
      EXPECT_EQ(launch_control::LaunchCount(), 1);
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(RunProduct(p, x, &out), -7) << "the launch's result, unchanged";
      EXPECT_EQ(launch_control::LaunchCount(), 1);
    }
  }
}

}  // namespace
