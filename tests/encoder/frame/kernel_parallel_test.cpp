#include "encoder/frame/kernel_parallel.h"

#include <gtest/gtest.h>

#include <vector>

#include "encoder/frame/kernel_scratch.h"
#include "encoder/frame/runtime_stand_in.h"

namespace {

using zelkor::SplitTask;
using zelkor::TaskRange;

struct SplitCase {
  int32_t units;
  int32_t tasks;
  std::vector<int32_t> sizes;  // units of task 0, 1, ...
};

// For 45 units and 4 tasks the chunk is 12, so tasks begin at 0, 12, 24 and 36 and the last keeps
// the 9 left over. Ranges must also join without gaps and end at the unit count.
TEST(KernelTaskSplit, ChunksAreCeilOfUnitsOverTasks) {
  const SplitCase kCases[] = {
      {45, 4, {12, 12, 12, 9}},
      {45, 1, {45}},
      {16, 3, {6, 6, 4}},
      {10, 3, {4, 4, 2}},
      {10, 16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {80, 7, {12, 12, 12, 12, 12, 12, 8}},
      {3, 2, {2, 1}},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.units << " units, " << c.tasks << " tasks");
    int32_t next = 0;
    for (int32_t t = 0; t < c.tasks; ++t) {
      TaskRange r = SplitTask(t, c.tasks, c.units);
      // An empty range counts as 0 without using its bounds, which need not be meaningful.
      int32_t size = r.empty() ? 0 : r.end - r.begin;
      EXPECT_EQ(size, c.sizes[t]) << "task " << t;
      if (!r.empty()) {
        EXPECT_EQ(r.begin, next);
        next = r.end;
      }
    }
    EXPECT_EQ(next, c.units);
  }
}

// The chunk is 1 here, so task 44 takes the last unit and tasks 45 to 63 have none.
TEST(KernelTaskSplit, SurplusTasksDoNothing) {
  for (int32_t t = 45; t < 64; ++t) EXPECT_TRUE(SplitTask(t, 64, 45).empty()) << t;
  EXPECT_FALSE(SplitTask(44, 64, 45).empty());
}

class KernelParallelFor : public testing::Test {
 protected:
  void SetUp() override { stand_in::Reset(); }
  void TearDown() override { stand_in::Reset(); }
};

TEST_F(KernelParallelFor, EveryUnitOnceInOrderWithinATask) {
  for (int tasks : {1, 3, 45, 64}) {
    SCOPED_TRACE(tasks);
    stand_in::SetTaskCount(tasks);
    std::vector<int32_t> visits;
    int rc = zelkor::ParallelFor(45, [&](int32_t u) {
      visits.push_back(u);
      return 0;
    });
    EXPECT_EQ(rc, 0);
    // The stand-in runs tasks one after another, so the visits are in unit order.
    ASSERT_EQ(visits.size(), 45u);
    for (int32_t u = 0; u < 45; ++u) EXPECT_EQ(visits[u], u);
  }
}

// Unit 5 fails in the second task, so 6 and 7 are skipped, but the third task still runs 8 and 9.
// Callers get -1 although other units have completed.
TEST_F(KernelParallelFor, FailingUnitEndsItsTask) {
  stand_in::SetTaskCount(3);  // tasks of 4, 4 and 2 units
  std::vector<int32_t> visits;
  int rc = zelkor::ParallelFor(10, [&](int32_t u) {
    visits.push_back(u);
    return u == 5 ? -1 : 0;
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(visits, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 8, 9}));
}

class KernelScratch : public testing::Test {
 protected:
  void SetUp() override { stand_in::Reset(); }
  void TearDown() override { stand_in::Reset(); }
};

TEST_F(KernelScratch, TakesFromTheCpuWorkspaceWithFloatHint) {
  {
    zelkor::ScratchBuffer block(3, 4096);
    ASSERT_TRUE(block.ok());
    // 4096 bytes hold 1024 floats, so this writes the last one.
    block.as<float>()[1023] = 1.0f;
    EXPECT_EQ(block.Release(), 0);
    EXPECT_FALSE(block.ok());
  }
  const auto& calls = stand_in::WorkspaceCalls();
  ASSERT_EQ(calls.size(), 2u) << "released once, not again at destruction";
  EXPECT_TRUE(calls[0].take);
  EXPECT_EQ(calls[0].device_type, 1);
  EXPECT_EQ(calls[0].device_id, 3);
  EXPECT_EQ(calls[0].nbytes, 4096u);
  EXPECT_EQ(calls[0].dtype_code, 2);
  EXPECT_EQ(calls[0].dtype_bits, 32);
  EXPECT_FALSE(calls[1].take);
  EXPECT_EQ(calls[1].device_type, 1);
  EXPECT_EQ(calls[1].device_id, 3);
  EXPECT_EQ(calls[1].block, calls[0].block);
}

// Destructors run in reverse order of construction, so the log reads take weights, take sums,
// return sums, return weights.
TEST_F(KernelScratch, EarlyReturnGivesBlocksBackNewestFirst) {
  auto body = []() {
    zelkor::ScratchBuffer weights(0, 25088);
    zelkor::ScratchBuffer sums(0, 155648);
    if (!weights.ok() || !sums.ok()) return -1;
    return -1;  // e.g. a failed launch: both blocks still held
  };
  EXPECT_EQ(body(), -1);
  const auto& calls = stand_in::WorkspaceCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[2].take);
  EXPECT_EQ(calls[2].block, calls[1].block);
  EXPECT_FALSE(calls[3].take);
  EXPECT_EQ(calls[3].block, calls[0].block);
}

TEST_F(KernelScratch, FailedTakeAndFailedReturn) {
  stand_in::FailWorkspaceTake(1);
  {
    zelkor::ScratchBuffer block(0, 64);
    EXPECT_FALSE(block.ok());
    // Releasing a block that was never obtained reports failure and makes no runtime call; the
    // failed take is the only entry logged.
    EXPECT_EQ(block.Release(), -1);
  }
  EXPECT_EQ(stand_in::WorkspaceCalls().size(), 1u) << "nothing to return";

  stand_in::FailWorkspaceReturn(1);
  zelkor::ScratchBuffer block(0, 64);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block.Release(), -1);
}

}  // namespace
