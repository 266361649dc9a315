// The key mask built from the processed length, the slower stacks' masks cut from it, the
// convolution modules' frame masks, and the processed-length counter.
#include <gtest/gtest.h>
#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include "kernel_call.h"
#include "runtime/runtime_test_hooks.h"

namespace {

using quantized_test::KernelCall;

constexpr char kKeyMask[] = "tvmgen_default_fused_expand_dims_less_equal_cast_strided_slice_concatenate";
constexpr char kBroadcast[] = "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast";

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
    for (int j = 0; j < 144; ++j) cut.Data<int8_t>(0)[j] = m.mask[0][j];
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
  const int64_t most = std::numeric_limits<int64_t>::max();
  const int64_t least = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0, {128, 64, 32}},  // the first chunk: every cached key is masked
      {16, {112, 56, 28}},
      {1, {127, 64, 32}},
      {127, {1, 1, 1}},  // only position 0
      {128, {0, 0, 0}},
      {129, {0, 0, 0}},
      {most, {0, 0, 0}},
      {-1, {128, 64, 32}},  // a negative length masks all 128 slots and still not the new frames
      {least, {128, 64, 32}},
  };
  const int sizes[] = {144, 72, 36};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processed);
    const StackMasks m = BuildMasks(c.processed);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(m.mask[s], Ones(c.masked[s], sizes[s])) << "stack " << s;
  }
}

TEST(KeyMask, StackMasksFollowTheRuleAtTheirOwnRate) {
  for (int64_t processed = -3; processed <= 131; ++processed) {
    const StackMasks m = BuildMasks(processed);
    for (int j = 0; j < 72; ++j) ASSERT_EQ(m.mask[1][j], j < 64 && 127 - 2 * j >= processed) << processed << " " << j;
    for (int j = 0; j < 36; ++j) ASSERT_EQ(m.mask[2][j], j < 32 && 127 - 4 * j >= processed) << processed << " " << j;
  }
}

TEST(MaskBroadcast, RepeatsTheNewFramesOnEveryChannel) {
  struct Member {
    const char* suffix;
    int history, frames;
  };
  const Member members[] = {{"", 128, 16}, {"_1", 64, 8}, {"_2", 32, 4}};
  for (const Member& m : members) {
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(std::string(m.suffix) + " threads " + std::to_string(threads));
      RuntimeTestSetThreadCount(threads);
      KernelCall call(std::string(kBroadcast) + m.suffix);
      int8_t* mask = call.Data<int8_t>(0);
      const int n = m.history + m.frames;
      for (int j = 0; j < n; ++j) mask[j] = static_cast<int8_t>((j * 7) % 5 - 2);  // zero and non-zero bytes
      call.FillBytes(1, 0xEE);
      ASSERT_EQ(call.Run(), 0);
      const uint8_t* out = call.Data<uint8_t>(1);
      for (int ch = 0; ch < 80; ++ch) {
        for (int t = 0; t < m.frames; ++t) {
          ASSERT_EQ(out[ch * m.frames + t], mask[m.history + t] != 0 ? 1 : 0) << ch << " " << t;
        }
      }
    }
  }
  RuntimeTestSetThreadCount(1);
}

TEST(MaskBroadcast, TheEncoderNeverMasksANewFrame) {
  for (int64_t processed : {int64_t{0}, int64_t{16}, int64_t{-5}, int64_t{200}}) {
    const StackMasks m = BuildMasks(processed);
    const char* suffixes[] = {"", "_1", "_2"};
    for (int s = 0; s < 3; ++s) {
      KernelCall call(std::string(kBroadcast) + suffixes[s]);
      for (size_t j = 0; j < m.mask[s].size(); ++j) call.Data<int8_t>(0)[j] = m.mask[s][j];
      call.FillBytes(1, 0xEE);
      ASSERT_EQ(call.Run(), 0);
      for (uint8_t b : call.Values<uint8_t>(1)) ASSERT_EQ(b, 0) << processed << " stack " << s;
    }
  }
}

TEST(ProcessedLength, AdvancesBySixteenWithWrap) {
  const int64_t most = std::numeric_limits<int64_t>::max();
  const int64_t least = std::numeric_limits<int64_t>::min();
  const std::pair<int64_t, int64_t> cases[] = {{0, 16}, {16, 32}, {-16, 0}, {-100, -84}, {most, least + 15},
                                               {most - 16, most}};
  for (const auto& [in, out] : cases) {
    KernelCall call("tvmgen_default_fused_add");
    call.Data<int64_t>(0)[0] = in;
    ASSERT_EQ(call.Run(), 0);
    EXPECT_EQ(call.Data<int64_t>(1)[0], out) << in;
  }
}

}  // namespace
