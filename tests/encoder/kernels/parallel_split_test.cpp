// How the quantizers and dense kernels share their work among the runtime's tasks: which rows or
// tiles each task writes, that the results do not depend on the number of threads or tasks, and
// that a failed launch is returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dense_reference.h"
#include "encoder/frame/kernel_parallel.h"
#include "kernel_call.h"
#include "launch_control.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::DenseName;
using quantized_test::KernelCall;
using quantized_test::MemberName;
using zelkor::kDenseRowCount;
using zelkor::kDenseRows;

// Every byte is 0x77, the value FillBytes writes below, so an int16 that no task touched reads
// back as 0x7777. If the fill byte changes, this constant and the 32-bit one must change with it.
constexpr int16_t kUnwritten16 = 0x7777;
constexpr int32_t kUnwritten32 = 0x77777777;

using RuntimeSettings = RuntimeDefaultsAfter<>;

TEST(TaskSplit, TaskRangesAreCeilChunks) {
  // Each case lists one range per task, so ranges must hold exactly `tasks` entries because the
  // loop indexes it by task number.
  struct Case {
    int32_t units, tasks;
    std::vector<std::pair<int32_t, int32_t>> ranges;  // [begin, end) per task; begin == end: none
  };
  const Case cases[] = {
      {16, 1, {{0, 16}}},
      {16, 3, {{0, 6}, {6, 12}, {12, 16}}},
      {8, 3, {{0, 3}, {3, 6}, {6, 8}}},
      {4, 16, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
               {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {45, 4, {{0, 12}, {12, 24}, {24, 36}, {36, 45}}},
      {10, 3, {{0, 4}, {4, 8}, {8, 10}}},
  };
  for (const Case& c : cases) {
    for (int32_t t = 0; t < c.tasks; ++t) {
      SCOPED_TRACE(testing::Message() << c.units << " units, task " << t << " of " << c.tasks);
      // The chunk is units / tasks rounded up, and the last task that has work takes what is left.
      // For 45 units and 4 tasks it is 12, giving 12, 12, 12 and 9. For 4 units and 16 tasks it is
      // 1, so tasks 4 to 15 get nothing.
      const zelkor::TaskRange r = zelkor::SplitTask(t, c.tasks, c.units);
      // For a task without work only empty() is checked. Where such a range begins or ends is not
      // part of the contract, and the {0, 0} entries are just markers.
      if (c.ranges[t].first == c.ranges[t].second) {
        EXPECT_TRUE(r.empty());
      } else {
        EXPECT_EQ(r.begin, c.ranges[t].first);
        EXPECT_EQ(r.end, c.ranges[t].second);
      }
    }
  }
}

TEST_F(RuntimeSettings, QuantizerTaskWritesItsRowsOnly) {
  struct Case {
    int set, tasks;
  };
  for (const Case& c : {Case{1, 3}, Case{13, 16}, Case{7, 3}, Case{0, 5}}) {
    for (int t = 0; t < c.tasks; ++t) {
      SCOPED_TRACE(testing::Message() << "set " << c.set << ", task " << t << " of " << c.tasks);
      KernelCall q(MemberName(quantized_test::kQuantizerName, c.set));
      const int32_t rows = static_cast<int32_t>(q.signature().args[3].shape[0]);
      const int32_t width = static_cast<int32_t>(q.signature().args[3].shape[1]);
      // With input 1.0 and scale 1.0 a written code is round(1 / 1) = 1, which cannot be mistaken
      // for the 0x7777 fill.
      for (int64_t i = 0; i < q.Count(0); ++i) q.Data<float>(0)[i] = 1.0f;
      *q.Data<float>(1) = 1.0f;
      q.FillBytes(3, 0x77);
      // Set before Run so that the launch carries out just task t. A fresh KernelCall per task
      // starts from refilled output, so codes written by an earlier task cannot hide a missing
      // write.
      launch_control::RunOnlyTask(t, c.tasks);
      ASSERT_EQ(q.Run(), 0);
      EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0) << "the runtime chooses the count";
      const zelkor::TaskRange mine = zelkor::SplitTask(t, c.tasks, rows);
      const std::vector<int16_t> codes = q.Values<int16_t>(3);
      for (int32_t r = 0; r < rows; ++r) {
        // empty() is tested first because the bounds of an empty range carry no meaning. Rows
        // outside the range must still hold the fill, which also catches a task that writes into
        // its neighbour's rows.
        const bool written = !mine.empty() && r >= mine.begin && r < mine.end;
        for (int32_t i = 0; i < width; ++i) ASSERT_EQ(codes[r * width + i], written ? 1 : kUnwritten16) << r;
      }
    }
  }
}

TEST_F(RuntimeSettings, DenseTaskWritesItsTilesOnly) {
  struct Case {
    int member, tasks;
  };
  // 10 units in row-block pairs; 34 units; 5 units of 4 rows; 30 units of 12 columns.
  for (const Case& c : {Case{9, 3}, Case{1, 16}, Case{43, 16}, Case{4, 7}, Case{0, 4}}) {
    const zelkor::DenseRow& tile = kDenseRows[c.member];
    for (int t = 0; t < c.tasks; ++t) {
      SCOPED_TRACE(testing::Message() << DenseName(c.member) << ", task " << t << " of " << c.tasks);
      KernelCall d(DenseName(c.member));
      // The codes are kept in a local vector as well, so that the kernel and the reference product
      // work from the same input.
      const std::vector<int16_t> codes = quantized_test::PseudoRandomCodes(d.Count(0), c.member);
      std::copy(codes.begin(), codes.end(), d.Data<int16_t>(0));
      d.FillBytes(1, 0x77);
      launch_control::RunOnlyTask(t, c.tasks);
      ASSERT_EQ(d.Run(), 0);
      EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0);
      // The reference is the whole product. Entries belonging to other tasks are replaced by the
      // fill value in the comparison below.
      const std::vector<int32_t> expected = quantized_test::ReferenceProduct(c.member, codes.data());
      const std::vector<int32_t> out = d.Values<int32_t>(1);
      const zelkor::TaskRange mine = zelkor::SplitTask(t, c.tasks, tile.units);
      // Tiles per column block, which assumes that M is a multiple of tile_rows. With 2 row
      // blocks, an element in row block 1 of column block 2 belongs to unit 2 * 2 + 1 = 5.
      const int32_t row_blocks = tile.M / tile.tile_rows;
      for (int32_t m = 0; m < tile.M; ++m) {
        for (int32_t n = 0; n < tile.N; ++n) {
          // The row block varies fastest.
          const int32_t unit = (n / tile.tile_cols) * row_blocks + m / tile.tile_rows;
          const bool written = !mine.empty() && unit >= mine.begin && unit < mine.end;
          ASSERT_EQ(out[m * tile.N + n], written ? expected[m * tile.N + n] : kUnwritten32) << m << ", " << n;
        }
      }
    }
  }
}

// The codes of every quantizer and the products of every dense kernel for fixed inputs.
std::vector<std::vector<int32_t>> RunEverything() {
  // Checks inside this function are EXPECT rather than ASSERT, since a fatal googletest assertion
  // can only be used in a function returning void.
  std::vector<std::vector<int32_t>> results;
  for (int set = 0; set < 20; ++set) {
    KernelCall q(MemberName(quantized_test::kQuantizerName, set));
    // 7919 and 1001 share no factor, so any 1001 consecutive elements take each whole number from
    // -500 to 500 once. Element 1 is 7919 % 1001 - 500 = 412. With the scale and minimum set
    // below, the zero point is 127 and no code is clipped.
    for (int64_t i = 0; i < q.Count(0); ++i) q.Data<float>(0)[i] = static_cast<float>((i * 7919) % 1001) - 500.0f;
    *q.Data<float>(1) = 500.0f / 127.0f;
    *q.Data<float>(2) = -500.0f;
    EXPECT_EQ(q.Run(), 0);
    const std::vector<int16_t> codes = q.Values<int16_t>(3);
    // The int16 codes are widened to int32 so that quantizer and dense results fit one list that
    // can be compared as a whole.
    results.emplace_back(codes.begin(), codes.end());
  }
  for (int j = 0; j < kDenseRowCount; ++j) {
    KernelCall d(DenseName(j));
    const std::vector<int16_t> codes = quantized_test::PseudoRandomCodes(d.Count(0), 100 + j);
    std::copy(codes.begin(), codes.end(), d.Data<int16_t>(0));
    EXPECT_EQ(d.Run(), 0);
    // Comparing with the reference here means that runs cannot agree with each other merely by
    // being wrong in the same way.
    EXPECT_EQ(d.Values<int32_t>(1), quantized_test::ReferenceProduct(j, codes.data())) << DenseName(j);
    results.push_back(d.Values<int32_t>(1));
  }
  return results;
}

TEST_F(RuntimeSettings, ResultsDoNotDependOnThreadsOrTasks) {
  RuntimeTestSetThreadCount(1);
  // The single-threaded run is the baseline for all the comparisons that follow.
  const auto one = RunEverything();
  for (int threads : {3, 16}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    RuntimeTestSetThreadCount(threads);
    // Confirms that the setting took effect. Otherwise the comparison could pass while still
    // running on one thread.
    EXPECT_EQ(RuntimeTestThreadCount(), threads);
    EXPECT_EQ(RunEverything(), one);
  }
  RuntimeTestSetThreadCount(3);
  // Forced counts come after the thread loop, so the runs above use the runtime's own choice. 64
  // tasks on 3 threads makes each thread serve many tasks and leaves some tasks empty, for example
  // in the dense kernel with only 5 units.
  for (int tasks : {2, 7, 64}) {
    SCOPED_TRACE(testing::Message() << tasks << " tasks on 3 threads");
    RuntimeTestForceTaskCount(tasks);
    EXPECT_EQ(RunEverything(), one);
  }
}

TEST_F(RuntimeSettings, FailedLaunchIsReturned) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const std::string& name : {MemberName(quantized_test::kQuantizerName, 1), DenseName(0), DenseName(21)}) {
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      KernelCall call(name);
      launch_control::FailTask(0);
      // Cleared so that a message left by an earlier iteration cannot satisfy the prefix check.
      TVMAPISetLastError("");
      EXPECT_EQ(call.Run(), -1);
      EXPECT_EQ(std::string(TVMGetLastError()).rfind("Task 0 error: ", 0), 0u) << TVMGetLastError();
      // -7 differs from the -1 of a failed task, so it shows that the kernel hands on the launch's
      // status instead of turning it into a generic error.
      launch_control::ReturnStatus(-7);
      EXPECT_EQ(call.Run(), -7) << "the launch's result, unchanged";
      // Run has been called twice, but the count covers only the second call. It shows that a
      // kernel does not launch again after a failure.
      EXPECT_EQ(launch_control::LaunchCount(), 1);
    }
  }
}

TEST_F(RuntimeSettings, RangeAndScaleKernelsLaunchNothing) {
  // Armed once for all three kernels. Any launch would make Run return -7 instead of 0, and the
  // count at the end confirms it separately.
  launch_control::ReturnStatus(-7);
  for (const char* name : {"tvmgen_default_fused_max_3", "tvmgen_default_fused_min_19",
                           "tvmgen_default_fused_maximum_minimum_subtract_divide"}) {
    KernelCall call(name);
    EXPECT_EQ(call.Run(), 0) << name;
  }
  EXPECT_EQ(launch_control::LaunchCount(), 0);
}

}  // namespace
