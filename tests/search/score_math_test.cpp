// Row-wise log-softmax and top-k selection.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "search/log_softmax.h"
#include "search/top_k_indices.h"
#include "search_test_util.h"

namespace {

// Checks top-k selection against written-out index orders and against TopKIndicesReference, then
// the in-place log-softmax against values computed in double. TopK hands TopKIndices a buffer one
// longer than the input, filled with -1, and cuts it to the returned count, so comparing two
// vectors compares count and order at once. The softmax calls overwrite their row, so tests that
// need the input later copy it first.
std::vector<int32_t> TopK(const std::vector<float>& values, int32_t k) {
  std::vector<int32_t> out(values.size() + 1, -1);
  int32_t n = TopKIndices(values.data(), static_cast<int32_t>(values.size()), k, out.data());
  out.resize(n);
  return out;
}

// The expected orders follow a selection sort that swaps the best index forward and replaces it
// only by a strictly greater value. For {3, 3, 5} the first swap leaves the order 2, 1, 0, so the
// tie between the two 3s goes to index 1, not 0.
TEST(TopKIndices, SelectionOrderDecidesTies) {
  struct Case {
    std::vector<float> values;
    // May exceed the number of values: {4, 1, 3} with k 5 yields three indices.
    int32_t k;
    std::vector<int32_t> expected;
  } cases[] = {
      {{3, 3, 5}, 2, {2, 1}},
      {{1, 5, 5}, 2, {1, 2}},
      {{4, 1, 3}, 5, {0, 2, 1}},
      {{2, 2, 2, 2}, 4, {0, 1, 2, 3}},
      {{NAN, 1, 2}, 3, {0, 2, 1}},
      {{1, NAN, 2}, 2, {2, 1}},  // the NaN left at position 1 starts as the best there
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopK(c.values, c.k), c.expected);
    std::vector<int32_t> scan(c.values.size() + 1, -1);
    scan.resize(TopKIndicesReference(c.values.data(), static_cast<int32_t>(c.values.size()), c.k, scan.data()));
    EXPECT_EQ(scan, c.expected) << "the reference";
  }
}

TEST(TopKIndices, LanesPickAsTheSelectionSortDoes) {
  // Few distinct values (many ties, zeros of both signs, infinities), sometimes a NaN, over the
  // frame sizes the search scores (up to 16 paths of 197 tokens) and odd lengths.
  const float kPool[] = {0.0f, -0.0f, 1.5f, -2.0f, 7.25f, -INFINITY, INFINITY, 3e-39f, -1e30f};
  std::mt19937 gen(7);
  int compared = 0;
  for (int32_t n : {1, 3, 7, 8, 9, 17, 197, 788, 3152}) {
    for (int32_t k : {1, 4, 16, n}) {
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<float> values(n);
        // Between 2 and 9 leading entries of the pool; with 2 only the two zeros are used, which
        // compare equal, so the whole row is one tie.
        const size_t distinct = 2 + gen() % (sizeof kPool / sizeof kPool[0] - 1);
        // Trials 2 and 5 draw multiples of 1/8 from 0 to 7.875 instead of the pool.
        for (float& v : values) v = trial % 3 == 2 ? std::ldexp(static_cast<float>(gen() % 64), -3) : kPool[gen() % distinct];
        if (trial == 5) values[gen() % n] = NAN;
        // The different fills make a slot that only one side wrote, or neither, show up as a
        // mismatch.
        std::vector<int32_t> lanes(n + 1, -1), scan(n + 1, -2);
        const int32_t got = TopKIndices(values.data(), n, k, lanes.data());
        const int32_t want = TopKIndicesReference(values.data(), n, k, scan.data());
        ASSERT_EQ(got, want) << "n " << n << ", k " << k << ", trial " << trial;
        lanes.resize(got);
        scan.resize(want);
        ASSERT_EQ(lanes, scan) << "n " << n << ", k " << k << ", trial " << trial;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 9 * 4 * 6);
}

TEST(TopKIndices, InvalidArgumentsWriteNothing) {
  float values[] = {1, 2};
  int32_t out[2] = {-1, -1};
  EXPECT_EQ(TopKIndices(nullptr, 2, 1, out), 0);
  EXPECT_EQ(TopKIndices(values, 2, 1, nullptr), 0);
  EXPECT_EQ(TopKIndices(values, 0, 1, out), 0);
  EXPECT_EQ(TopKIndices(values, 2, 0, out), 0);
  AllocationFailureGuard guard;
  // The arguments are valid now, so only the failed first allocation can make the result 0.
  SearchFailNthAllocation(1);
  EXPECT_EQ(TopKIndices(values, 2, 1, out), 0);
  EXPECT_EQ(out[0], -1);
}

// With n equal values each probability is 1/n; for n = 2 each result is about -0.693.
TEST(LogSoftmaxRow, EqualValuesGiveMinusLogN) {
  for (int32_t n : {1, 2, 197}) {
    std::vector<float> row(n, 0.0f);
    ASSERT_EQ(LogSoftmaxRow(row.data(), n), 0);
    for (float v : row) EXPECT_EQ(v, -static_cast<float>(std::log(static_cast<double>(n))));
  }
}

TEST(LogSoftmaxRow, MatchesTheDefinition) {
  std::vector<float> row = {1.5f, -3.0f, 20.0f, 0.25f, 19.5f};
  std::vector<float> original = row;
  ASSERT_EQ(LogSoftmaxRow(row.data(), 5), 0);
  double sum = 0;
  // Taking off the maximum, 20, keeps each exponential at 1 or below and cancels out in the
  // result. The sum is about 1.6065, so the 20.0 entry becomes about -0.474.
  for (float v : original) sum += std::exp(static_cast<double>(v) - 20.0);
  for (size_t i = 0; i < row.size(); ++i) {
    EXPECT_NEAR(row[i], original[i] - 20.0 - std::log(sum), 1e-5);
  }
  // A leading NaN does not become the maximum of the others.
  std::vector<float> with_nan = {NAN, 0.0f, 0.0f};
  LogSoftmaxRow(with_nan.data(), 3);
  EXPECT_TRUE(std::isnan(with_nan[1]));
}

TEST(LogSoftmaxRow, EmptyOrMissingRowFails) {
  float row[] = {1.0f, 2.0f};
  EXPECT_EQ(LogSoftmaxRow(row, 0), -1);
  EXPECT_EQ(LogSoftmaxRow(nullptr, 2), -1);
  EXPECT_EQ(row[0], 1.0f);
  // No rows is success even without data, whereas a row of no values is a failure.
  EXPECT_EQ(LogSoftmaxRows(nullptr, 5, 0), 0);
  EXPECT_EQ(LogSoftmaxRows(row, 0, 1), -1);
}

TEST(LogSoftmaxRows, EachRowOnItsOwn) {
  std::vector<float> rows = {0.0f, 0.0f, 5.0f, 5.0f, 7.0f, 9.0f};
  // Copied before the call, which overwrites both rows; normalizing them together would let the 9
  // lower the first row too.
  std::vector<float> second(rows.begin() + 3, rows.end());
  ASSERT_EQ(LogSoftmaxRows(rows.data(), 3, 2), 0);
  LogSoftmaxRow(second.data(), 3);
  EXPECT_EQ(std::vector<float>(rows.begin() + 3, rows.end()), second);
  std::vector<float> first = {0.0f, 0.0f, 5.0f};
  LogSoftmaxRow(first.data(), 3);
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 3), first);
}

}  // namespace
