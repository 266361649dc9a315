#include <algorithm>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/thread_scratch.h"
#include "runtime/fresh_scratch_pool.h"

namespace {

void* Take(uint64_t bytes) { return TVMBackendAllocWorkspace(1, 0, bytes, 2, 32); }
int Give(void* p) { return TVMBackendFreeWorkspace(1, 0, p); }

class WorkspacePool : public testing::Test {
 protected:
  void TearDown() override {
    RuntimeTestFailWorkspaceRequest(0);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
  }
};

TEST_F(WorkspacePool, BlocksAreAlignedWritableAndReturnedInLifoOrder) {
  void* a = Take(4096);
  void* b = Take(100);
  void* c = Take(155648);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  static_cast<char*>(c)[155647] = 1;
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 3);
  EXPECT_EQ(Give(c), 0);
  EXPECT_EQ(Give(b), 0);
  EXPECT_EQ(Give(a), 0);
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
}

TEST_F(WorkspacePool, ReturnedBlocksAreReused) {
  zelkor::runtime::ScratchHold hold;
  ASSERT_EQ(Give(Take(2048)), 0);  // the pool's area is sized by this first round
  void* a = Take(2048);
  ASSERT_EQ(Give(a), 0);
  void* again = Take(2048);
  EXPECT_EQ(again, a);
  EXPECT_EQ(Give(again), 0);
}

TEST_F(WorkspacePool, ReturningAPointerNotHandedOutFails) {
  int local = 0;
  EXPECT_NE(Give(&local), 0);
  EXPECT_STREQ(TVMGetLastError(),
               "TVMBackendFreeWorkspace: pointer was not handed out by this thread's pool");
  EXPECT_NE(Give(nullptr), 0);
  void* a = Take(64);
  ASSERT_EQ(Give(a), 0);
  EXPECT_NE(Give(a), 0);  // returned twice
}

TEST_F(WorkspacePool, EachThreadHasItsOwnPool) {
  void* mine = Take(512);
  int other_status = 0;
  std::thread([&] { other_status = Give(mine); }).join();
  EXPECT_NE(other_status, 0);
  EXPECT_EQ(Give(mine), 0);
}

TEST_F(WorkspacePool, TheChosenRequestFailsWithNull) {
  RuntimeTestFailWorkspaceRequest(2);
  void* first = Take(128);
  void* second = Take(128);
  void* third = Take(128);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(Give(third), 0);
  EXPECT_EQ(Give(first), 0);
}

void OnFreshThread(const std::function<void()>& body) { OnThreadWithFreshPool(body); }

constexpr uint64_t kLine = 64;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// One step of a request pattern: a request of `take` bytes, or (take 0) the return of the block taken
// last and not yet returned.
struct Step {
  uint64_t take;
};
constexpr Step kGive{0};

// One round of the request pattern a loop makes, given the round's number.
using Round = std::function<std::vector<Step>(int round)>;

// Plays patterns on the calling thread, keeping its own account of the demand: the live requests,
// each rounded up to whole 64-byte lines. After every step the pool holds at most the peak demand and
// the demand of the moment, so with every block returned, at most the peak.
class PatternPlayer {
 public:
  void Play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.take == 0) {
        ASSERT_FALSE(live_.empty());
        ASSERT_EQ(Give(live_.back().first), 0);
        demand_ -= live_.back().second;
        live_.pop_back();
      } else {
        void* p = Take(step.take);
        ASSERT_NE(p, nullptr) << TVMGetLastError();
        // The whole request is writable.
        std::memset(p, 0x5a, step.take);
        uint64_t lines = (step.take + kLine - 1) / kLine * kLine;
        live_.emplace_back(p, lines);
        demand_ += lines;
        peak_ = std::max(peak_, demand_);
      }
      ASSERT_LE(RuntimeTestWorkspaceBytesHeld(), peak_ + demand_) << "peak demand " << peak_;
      if (live_.empty()) {
        ASSERT_LE(RuntimeTestWorkspaceBytesHeld(), peak_);
      }
    }
  }
  // Rounds first to last - 1 of a pattern.
  void PlayRounds(const Round& round, int first, int last) {
    for (int r = first; r < last; ++r) Play(round(r));
  }
  uint64_t peak() const { return peak_; }

 private:
  std::vector<std::pair<void*, uint64_t>> live_;
  uint64_t demand_ = 0;
  uint64_t peak_ = 0;
};

struct PatternCase {
  const char* name;
  Round round;
};

// Small requests around one large one whose size changes a little from round to round, as a buffer
// that follows its input does: each large size is new, so every kept large block is too small for it.
std::vector<Step> GrowingLargeAmongSmall(int round) {
  const uint64_t large = kMiB + static_cast<uint64_t>(round) * 4096;
  return {{4096}, kGive, {256}, {large}, kGive, kGive, {4096}, kGive};
}

// The same with the large one nested in small ones of growing size, which fit no kept small block.
std::vector<Step> LargeInsideGrowingSmall(int round) {
  const uint64_t small = 1024 + static_cast<uint64_t>(round) * 512;
  return {{small}, {small + 64}, {kMiB}, kGive, kGive, kGive};
}

// Sizes that alternate between rounds.
std::vector<Step> AlternatingSizes(int round) {
  if (round % 2 == 0) return {{kMiB}, kGive, {100}, kGive};
  return {{100}, {kMiB / 2}, {kMiB / 2 + 64}, kGive, kGive, kGive};
}

// Pairs of requests live together whose shares of the peak move from pair to pair.
std::vector<Step> ShiftingPairs(int) {
  std::vector<Step> steps;
  for (uint64_t outer : {60, 30, 20, 90, 45}) {
    steps.insert(steps.end(), {{outer * 1024}, {(100 - outer) * 1024}, kGive, kGive});
  }
  return steps;
}

// A kernel's tiles: one block of the same size per tile, taken and returned in turn.
std::vector<Step> TilesOfOneSize(int) {
  std::vector<Step> steps;
  for (int tile = 0; tile < 8; ++tile) steps.insert(steps.end(), {{24576}, kGive});
  return steps;
}

std::vector<Step> SingleRequestsOfManySizes(int) {
  std::vector<Step> steps;
  for (uint64_t size = 640; size <= 64000; size += 640) steps.insert(steps.end(), {{size}, kGive});
  return steps;
}

const PatternCase kChangingPatterns[] = {
    {"GrowingLargeAmongSmall", GrowingLargeAmongSmall},
    {"LargeInsideGrowingSmall", LargeInsideGrowingSmall},
    {"AlternatingSizes", AlternatingSizes},
};

const PatternCase kSteadyPatterns[] = {
    {"LargeAmongSmall", [](int) { return GrowingLargeAmongSmall(0); }},
    {"LargeInsideSmall", [](int) { return LargeInsideGrowingSmall(0); }},
    {"AlternatingSizes", AlternatingSizes},
    {"ShiftingPairs", ShiftingPairs},
    {"TilesOfOneSize", TilesOfOneSize},
    {"SingleRequestsOfManySizes", SingleRequestsOfManySizes},
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const testing::TestParamInfo<PatternCase>& info) { return info.param.name; }

class ChangingPattern : public testing::TestWithParam<PatternCase> {};
class SteadyPattern : public testing::TestWithParam<PatternCase> {};

// Whatever the sizes do, the pool holds at most the most the thread had live at once.
TEST_P(ChangingPattern, KeepsThePoolWithinThePeakDemand) {
  OnFreshThread([this] {
    PatternPlayer player;
    player.PlayRounds(GetParam().round, 0, 16);
    EXPECT_GT(player.peak(), kMiB);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
  });
}

// Once a repeating pattern has run, the next rounds are served from kept blocks: no allocation.
TEST_P(SteadyPattern, AllocatesNothingOnceWarm) {
  OnFreshThread([this] {
    PatternPlayer player;
    player.PlayRounds(GetParam().round, 0, 4);
    const uint64_t allocated = RuntimeTestWorkspaceBlocksAllocated();
    const uint64_t held = RuntimeTestWorkspaceBytesHeld();
    player.PlayRounds(GetParam().round, 4, 12);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksAllocated(), allocated);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), held);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangingPattern, testing::ValuesIn(kChangingPatterns), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, SteadyPattern, testing::ValuesIn(kSteadyPatterns), CaseName);

// Sizes in 64-byte lines. Blocks lie in one area as a stack; a request the area cannot hold gets a
// block of its own, and once all are back the area is made again at the peak demand, which then
// serves the same pattern alone. A block returned out of order is taken back with the ones above it.
TEST_F(WorkspacePool, ServesAStackFromOneAreaSizedByThePeakDemand) {
  OnFreshThread([] {
    auto lines = [](uint64_t n) { return n * kLine; };
    auto play = [&] {
      void* a = Take(lines(100));
      void* b = Take(lines(40));
      void* c = Take(lines(10));
      EXPECT_EQ(Give(c), 0);
      EXPECT_EQ(Give(b), 0);
      EXPECT_EQ(Give(a), 0);
      return std::vector<void*>{a, b, c};
    };
    play();  // nothing held yet: three blocks of their own, then an area of 150 lines
    EXPECT_EQ(RuntimeTestWorkspaceBlocksAllocated(), 4u);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), lines(150));
    const std::vector<void*> warm = play();
    EXPECT_EQ(static_cast<char*>(warm[1]) - static_cast<char*>(warm[0]), static_cast<std::ptrdiff_t>(lines(100)));
    EXPECT_EQ(static_cast<char*>(warm[2]) - static_cast<char*>(warm[1]), static_cast<std::ptrdiff_t>(lines(40)));
    EXPECT_EQ(play(), warm);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksAllocated(), 4u);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), lines(150));

    // Out of order: b's place is taken back only with c's, so d lands above c.
    void* a = Take(lines(50));
    void* b = Take(lines(50));
    void* c = Take(lines(20));
    EXPECT_EQ(Give(b), 0);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 2);
    void* d = Take(lines(20));
    EXPECT_EQ(d, static_cast<char*>(c) + lines(20));
    EXPECT_EQ(Give(d), 0);
    EXPECT_EQ(Give(c), 0);
    EXPECT_EQ(Take(lines(10)), b);  // b and c are back: the top is above a again
    EXPECT_EQ(Give(b), 0);
    // Past the area: a block of its own, while the rest of the area still serves.
    void* big = Take(lines(200));
    EXPECT_EQ(RuntimeTestWorkspaceBlocksAllocated(), 5u);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), lines(150 + 200));
    EXPECT_EQ(Give(big), 0);
    EXPECT_EQ(Give(a), 0);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), lines(250));  // the area remade at the new peak
  });
}

// A thread holds no pool once it has nothing out; the pool it gave back serves the next thread, and
// of pools used at the same time only one stays.
TEST_F(WorkspacePool, PoolsAreLeasedWhileInUseAndOneIdlePoolIsKept) {
  std::thread([] {
    void* p = Take(kMiB);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 1);
    ASSERT_EQ(Give(p), 0);
    EXPECT_EQ(RuntimeTestWorkspaceBytesHeld(), 0u);  // given back
  }).join();
  // Two threads hold pools at the same time; afterwards one of them serves without allocating.
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  auto hold_a_pool = [&] {
    zelkor::runtime::ScratchHold hold;
    ASSERT_EQ(Give(Take(kMiB)), 0);
    std::unique_lock<std::mutex> lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return holding == 2; });
  };
  std::thread first(hold_a_pool);
  std::thread second(hold_a_pool);
  first.join();
  second.join();
  std::thread([] {
    zelkor::runtime::ScratchHold hold;
    ASSERT_EQ(Give(Take(kMiB)), 0);
    EXPECT_GE(RuntimeTestWorkspaceBytesHeld(), kMiB);
    EXPECT_LE(RuntimeTestWorkspaceBlocksAllocated(), 2u);  // the kept pool: its first block and area
  }).join();
}

TEST_F(WorkspacePool, RefusesOtherDevicesAndOversizedRequests) {
  EXPECT_EQ(TVMBackendAllocWorkspace(2, 0, 64, 2, 32), nullptr);
  EXPECT_EQ(Take(uint64_t{1} << 40), nullptr);
  int local = 0;
  EXPECT_NE(TVMBackendFreeWorkspace(2, 0, &local), 0);
}

}  // namespace
