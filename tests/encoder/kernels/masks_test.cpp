// The key mask built from the processed length, the slower stacks' masks cut from it, the
// convolution modules' frame masks, and the processed-length counter.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_call.h"
#include "launch_control.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr char kKeyMask[] = "tvmgen_default_fused_expand_dims_less_equal_cast_strided_slice_concatenate";
constexpr char kBroadcast[] = "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast";
constexpr char kCounter[] = "tvmgen_default_fused_add";
constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
constexpr uint8_t kUnwritten = 0xEE;

using MaskKernels = RuntimeDefaultsAfter<>;

// The three stack masks for one processed length: stack 0 [144], stack 1 [72], stack 2 [36].
struct StackMasks {
  std::vector<int8_t> mask[3];
};

StackMasks BuildMasks(int64_t processed) {
  KernelCall key(kKeyMask);
  key.Data<int64_t>(0)[0] = processed;
  EXPECT_EQ(key.Run(), 0);
  StackMasks m;
  m.mask[0] = key.Values<int8_t>(1);
  const char* slices[] = {"tvmgen_default_fused_strided_slice_1", "tvmgen_default_fused_strided_slice"};
  for (int s = 1; s <= 2; ++s) {
    KernelCall cut(slices[s - 1]);
    std::copy(m.mask[0].begin(), m.mask[0].end(), cut.Data<int8_t>(0));
    EXPECT_EQ(cut.Run(), 0);
    m.mask[s] = cut.Values<int8_t>(1);
  }
  return m;
}

// Ones for the first `ones` entries, zeros for the rest.
std::vector<int8_t> Ones(int ones, int size) {
  std::vector<int8_t> v(size, 0);
  for (int j = 0; j < ones && j < size; ++j) v[j] = 1;
  return v;
}

TEST(KeyMask, MasksTheCacheSlotsNotYetFilled) {
  struct Case {
    int64_t processed;
    int masked[3];  // leading ones of the stack 0, 1 and 2 masks
  };
  const Case cases[] = {
      {0, {128, 64, 32}},  // the first chunk: every cached key is masked
      {16, {112, 56, 28}},
      {1, {127, 64, 32}},
      {127, {1, 1, 1}},  // only position 0
      {128, {0, 0, 0}},
      {129, {0, 0, 0}},
      {kMost, {0, 0, 0}},
      {-1, {128, 64, 32}},  // a negative length masks all 128 slots and still not the new frames
      {kLeast, {128, 64, 32}},
  };
  const int sizes[] = {144, 72, 36};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processed);
    const StackMasks m = BuildMasks(c.processed);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(m.mask[s], Ones(c.masked[s], sizes[s])) << "stack " << s;
  }
}

// Cache slot j of the stack with step `step` (1, 2, 4) is masked iff 127 - step * j >= processed,
// compared on signed 64 bits; the new frames never are.
TEST(KeyMask, EveryStackFollowsTheRuleAtItsOwnRate) {
  std::vector<int64_t> lengths = {kLeast, kLeast + 1, -129, kMost - 16, kMost};
  for (int64_t p = -3; p <= 131; ++p) lengths.push_back(p);
  std::mt19937_64 rng(21);
  for (int i = 0; i < 100; ++i) lengths.push_back(static_cast<int64_t>(rng()));
  const int cache[] = {128, 64, 32}, keys[] = {144, 72, 36}, step[] = {1, 2, 4};
  for (int64_t processed : lengths) {
    const StackMasks m = BuildMasks(processed);
    for (int s = 0; s < 3; ++s) {
      ASSERT_EQ(m.mask[s].size(), static_cast<size_t>(keys[s]));
      for (int j = 0; j < keys[s]; ++j) {
        const bool masked = j < cache[s] && 127 - static_cast<int64_t>(step[s]) * j >= processed;
        ASSERT_EQ(m.mask[s][j], masked ? 1 : 0) << processed << ", stack " << s << ", slot " << j;
      }
    }
  }
}

TEST_F(MaskKernels, KeyMaskAndCounterLaunchNothing) {
  launch_control::ReturnStatus(-7);
  for (const char* name : {kKeyMask, kCounter}) {
    KernelCall call(name);
    EXPECT_EQ(call.Run(), 0) << name;
  }
  EXPECT_EQ(launch_control::LaunchCount(), 0);
}

// One member per stack: its mask's cache slots, then its T new frames.
struct Broadcast {
  const char* suffix;
  int history, frames;
};
const Broadcast kBroadcasts[] = {{"", 128, 16}, {"_1", 64, 8}, {"_2", 32, 4}};

// A mask broadcast whose bool output [1, 80, T] starts unwritten.
struct BroadcastCall : KernelCall {
  explicit BroadcastCall(const Broadcast& b) : KernelCall(std::string(kBroadcast) + b.suffix) {
    FillBytes(1, kUnwritten);
  }
};

// Random mask bytes, some zero; the cache slots are random too, so a broadcast reading them shows.
void FillMask(BroadcastCall& call, const Broadcast& b, uint32_t seed) {
  std::mt19937 rng(seed);
  int8_t* mask = call.Data<int8_t>(0);
  for (int j = 0; j < b.history + b.frames; ++j) mask[j] = rng() % 3 == 0 ? 0 : static_cast<int8_t>(rng());
  mask[b.history] = -128;  // non-zero with only the sign bit
}

// T_cast[0][ch][t] = (mask[history + t] != 0) for channel rows ch in [first, end), the others unwritten.
void ExpectBroadcast(BroadcastCall& call, const Broadcast& b, int first = 0, int end = 80) {
  const int8_t* mask = call.Data<int8_t>(0);
  const std::vector<uint8_t> cast = call.Values<uint8_t>(1);
  for (int ch = 0; ch < 80; ++ch) {
    for (int t = 0; t < b.frames; ++t) {
      const uint8_t expected = ch < first || ch >= end ? kUnwritten : mask[b.history + t] != 0 ? 1 : 0;
      ASSERT_EQ(cast[ch * b.frames + t], expected) << "channel " << ch << ", frame " << t;
    }
  }
}

TEST_F(MaskKernels, BroadcastRepeatsTheNewFramesOnEveryChannel) {
  for (const Broadcast& b : kBroadcasts) {
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(std::string(b.suffix) + " threads " + std::to_string(threads));
      RuntimeTestSetThreadCount(threads);
      BroadcastCall call(b);
      FillMask(call, b, 4);
      ASSERT_EQ(call.Run(), 0);
      ExpectBroadcast(call, b);
    }
  }
}

TEST_F(MaskKernels, BroadcastTaskWritesItsChannelRowsOnly) {
  for (const Broadcast& b : kBroadcasts) {
    for (int tasks : {3, 16}) {
      for (int t : {0, 1, tasks - 1}) {
        SCOPED_TRACE(testing::Message() << b.suffix << " task " << t << " of " << tasks);
        BroadcastCall call(b);
        FillMask(call, b, 8);
        launch_control::RunOnlyTask(t, tasks);
        ASSERT_EQ(call.Run(), 0);
        EXPECT_EQ(launch_control::LastRequestedTaskCount(), 0) << "the runtime chooses the count";
        const int chunk = (80 + tasks - 1) / tasks;
        ExpectBroadcast(call, b, t * chunk, std::min(80, (t + 1) * chunk));
      }
    }
  }
}

TEST(MaskBroadcast, TheEncoderNeverMasksANewFrame) {
  for (int64_t processed : {int64_t{0}, int64_t{16}, int64_t{127}, int64_t{-5}, int64_t{200}, kLeast, kMost}) {
    const StackMasks m = BuildMasks(processed);
    for (int s = 0; s < 3; ++s) {
      BroadcastCall call(kBroadcasts[s]);
      std::copy(m.mask[s].begin(), m.mask[s].end(), call.Data<int8_t>(0));
      ASSERT_EQ(call.Run(), 0);
      for (uint8_t byte : call.Values<uint8_t>(1)) ASSERT_EQ(byte, 0) << processed << " stack " << s;
    }
  }
}

// processed_lens + 16 in two's complement: the plain sum where it fits, else wrapped by 2^64.
int64_t Advanced(int64_t value) {
  if (value <= kMost - 16) return value + 16;
  return kLeast + (value - (kMost - 15));
}

TEST(ProcessedLength, AdvancesBySixteenWithWrap) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 16},           {16, 32},           {-16, 0},
                                               {-100, -84},       {-1, 15},           {kMost, kLeast + 15},
                                               {kMost - 16, kMost}, {kMost - 15, kLeast}, {kLeast, kLeast + 16}};
  for (const auto& [in, out] : cases) {
    KernelCall call(kCounter);
    call.Data<int64_t>(0)[0] = in;
    ASSERT_EQ(call.Run(), 0);
    EXPECT_EQ(call.Data<int64_t>(1)[0], out) << in;
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    const int64_t in = i < 20 ? kMost - i : static_cast<int64_t>(rng());
    KernelCall call(kCounter);
    call.Data<int64_t>(0)[0] = in;
    ASSERT_EQ(call.Run(), 0);
    ASSERT_EQ(call.Data<int64_t>(1)[0], Advanced(in)) << in;
  }
}

}  // namespace
