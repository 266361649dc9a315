// The kernels that only move elements, checked against the slices, concatenations and reshapes
// as the encoder describes them (typed here, not read from the network table), bit for bit, with
// one thread and many; plus what the carried state's slices keep.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr char kPrefix[] = "tvmgen_default_fused_";

// What one copy does: a slice (axis, first index, step) of p0, a concatenation of p0 and p1 on
// `axis`, a flattening, or the same element order.
enum class Copy { kSameOrder, kSlice, kConcat, kFlatten };

struct CopyCase {
  const char* kernel;
  Copy what;
  int axis, first, step;
};

const CopyCase kCases[] = {
    {"transpose", Copy::kSameOrder, 0, 0, 0},
    {"expand_dims", Copy::kSameOrder, 0, 0, 0},
    {"reshape", Copy::kSameOrder, 0, 0, 0},
    {"reshape_1", Copy::kSameOrder, 0, 0, 0},
    {"reshape_2", Copy::kSameOrder, 0, 0, 0},
    {"reshape_3", Copy::kSameOrder, 0, 0, 0},
    {"reshape_4", Copy::kSameOrder, 0, 0, 0},
    {"concatenate", Copy::kConcat, 2, 0, 0},
    {"transpose_reshape", Copy::kFlatten, 0, 0, 0},
    {"strided_slice", Copy::kSlice, 1, 0, 4},
    {"strided_slice_1", Copy::kSlice, 1, 0, 2},
    {"strided_slice_2", Copy::kSlice, 2, 0, 1},
    {"strided_slice_3", Copy::kSlice, 2, 15, 1},
    {"strided_slice_4", Copy::kSlice, 2, 15, 1},
    {"strided_slice_5", Copy::kSlice, 2, 7, 1},
    {"strided_slice_6", Copy::kSlice, 0, 16, 1},
    {"strided_slice_7", Copy::kSlice, 2, 16, 1},
    {"strided_slice_8", Copy::kSlice, 0, 16, 1},
    {"strided_slice_9", Copy::kSlice, 2, 16, 1},
    {"strided_slice_10", Copy::kSlice, 0, 8, 1},
    {"strided_slice_11", Copy::kSlice, 2, 8, 1},
    {"strided_slice_12", Copy::kSlice, 0, 8, 1},
    {"strided_slice_13", Copy::kSlice, 2, 8, 1},
    {"strided_slice_14", Copy::kSlice, 0, 4, 1},
    {"strided_slice_15", Copy::kSlice, 2, 4, 1},
    {"strided_slice_16", Copy::kSlice, 0, 4, 1},
    {"strided_slice_17", Copy::kSlice, 2, 4, 1},
    {"strided_slice_18", Copy::kSlice, 2, 16, 1},
};

std::vector<int64_t> Shape(const zelkor::KernelParam& p) { return std::vector<int64_t>(p.shape, p.shape + p.ndim); }

int64_t Flat(const std::vector<int64_t>& shape, const std::vector<int64_t>& index) {
  int64_t flat = 0;
  for (size_t k = 0; k < shape.size(); ++k) flat = flat * shape[k] + index[k];
  return flat;
}

// For output element `flat`: (input argument, element index in it).
std::pair<int, int64_t> Source(const CopyCase& c, const zelkor::KernelSignature& sig, int64_t flat) {
  const std::vector<int64_t> out = Shape(sig.args[sig.num_args - 1]);
  std::vector<int64_t> index(out.size());
  for (int k = static_cast<int>(out.size()) - 1; k >= 0; --k) {
    index[k] = flat % out[k];
    flat /= out[k];
  }
  switch (c.what) {
    case Copy::kSameOrder:
      return {0, Flat(out, index)};
    case Copy::kSlice:
      index[c.axis] = c.first + index[c.axis] * c.step;
      return {0, Flat(Shape(sig.args[0]), index)};
    case Copy::kConcat: {
      const std::vector<int64_t> first = Shape(sig.args[0]);
      if (index[c.axis] < first[c.axis]) return {0, Flat(first, index)};
      index[c.axis] -= first[c.axis];
      return {1, Flat(Shape(sig.args[1]), index)};
    }
    case Copy::kFlatten: {
      // [1, C, T, F] to [1, T, C * F]: frame t lists channel 0's positions, then channel 1's.
      const std::vector<int64_t> in = Shape(sig.args[0]);
      const int64_t t = index[1], n = index[2];
      return {0, Flat(in, {0, n / in[3], t, n % in[3]})};
    }
  }
  return {0, 0};
}

size_t ElementBytes(const zelkor::KernelParam& p) { return (zelkor::GetKernelDTypeInfo(p.dtype).bits + 7) / 8; }

// Fills every input with distinct random bit patterns (NaN payloads and negative zeros included).
void FillInputs(KernelCall& call, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i + 1 < call.num_args; ++i) {
    uint8_t* bytes = call.Data<uint8_t>(i);
    const size_t n = call.Count(i) * ElementBytes(call.signature().args[i]);
    for (size_t b = 0; b < n; ++b) bytes[b] = static_cast<uint8_t>(rng());
  }
}

void ExpectCopied(const CopyCase& c, KernelCall& call) {
  const zelkor::KernelSignature& sig = call.signature();
  const int out = sig.num_args - 1;
  const size_t size = ElementBytes(sig.args[out]);
  const uint8_t* dst = call.Data<uint8_t>(out);
  for (int64_t e = 0; e < call.Count(out); ++e) {
    const auto [arg, at] = Source(c, sig, e);
    ASSERT_EQ(memcmp(dst + e * size, call.Data<uint8_t>(arg) + at * size, size), 0) << c.kernel << " element " << e;
  }
}

using StridedCopy = RuntimeDefaultsAfter<testing::TestWithParam<CopyCase>>;

TEST_P(StridedCopy, MovesEveryElementAsTheEncoderDescribes) {
  const CopyCase& c = GetParam();
  const std::string name = std::string(kPrefix) + c.kernel;
  for (int threads : {1, 3, 16}) {
    SCOPED_TRACE(threads);
    RuntimeTestSetThreadCount(threads);
    KernelCall call(name);
    FillInputs(call, 7);
    call.FillBytes(call.num_args - 1, 0xEE);
    ASSERT_EQ(call.Run(), 0);
    ExpectCopied(c, call);
  }
  // More tasks than units leave the surplus idle and still write every unit once.
  RuntimeTestSetThreadCount(1);
  RuntimeTestForceTaskCount(5000);
  KernelCall call(name);
  FillInputs(call, 11);
  ASSERT_EQ(call.Run(), 0);
  ExpectCopied(c, call);
}

INSTANTIATE_TEST_SUITE_P(EveryMember, StridedCopy, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.kernel); });

TEST(StridedCopyTable, EveryMemberIsCovered) {
  EXPECT_EQ(zelkor::kStridedCopyRowCount, static_cast<int>(std::size(kCases)));
  for (const zelkor::StridedCopyRow& row : zelkor::kStridedCopyRows) {
    const std::string name = zelkor::GetKernelSignature(row.id).name;
    bool found = false;
    for (const CopyCase& c : kCases) found = found || name == std::string(kPrefix) + c.kernel;
    EXPECT_TRUE(found) << name;
  }
}

// The carried state after a chunk: the newest rows or columns of the joined tensors.
TEST(StridedCopyState, NewStateKeepsTheNewestFrames) {
  {
    KernelCall keys("tvmgen_default_fused_strided_slice_6");  // [144, 1, 128] -> [128, 1, 128]
    float* joined = keys.Data<float>(0);
    for (int r = 0; r < 144; ++r) {
      for (int w = 0; w < 128; ++w) joined[r * 128 + w] = static_cast<float>(r * 1000 + w);
    }
    ASSERT_EQ(keys.Run(), 0);
    const float* kept = keys.Data<float>(1);
    EXPECT_EQ(kept[127 * 128], 143000.0f) << "row 127 is the chunk's last new frame";
    EXPECT_EQ(kept[112 * 128 + 5], 128005.0f) << "row 112 is its first";
    EXPECT_EQ(kept[0], 16000.0f) << "rows 0 to 111 are old rows 16 to 127";
    EXPECT_EQ(kept[111 * 128 + 127], 127127.0f);
  }
  {
    KernelCall conv("tvmgen_default_fused_strided_slice_17");  // [1, 80, 11] -> [1, 80, 7]
    float* joined = conv.Data<float>(0);
    for (int ch = 0; ch < 80; ++ch) {
      for (int col = 0; col < 11; ++col) joined[ch * 11 + col] = static_cast<float>(ch * 100 + col);
    }
    ASSERT_EQ(conv.Run(), 0);
    const float* kept = conv.Data<float>(1);
    for (int ch = 0; ch < 80; ch += 79) {
      EXPECT_EQ(kept[ch * 7 + 6], ch * 100 + 10.0f) << "column 6 is the last new input";
      EXPECT_EQ(kept[ch * 7 + 0], ch * 100 + 4.0f) << "columns 0 to 2 are the old cache's 4 to 6";
      EXPECT_EQ(kept[ch * 7 + 2], ch * 100 + 6.0f);
    }
  }
  {
    KernelCall embed("tvmgen_default_fused_strided_slice_18");  // [1, 128, 22, 19] -> [1, 128, 3, 19]
    float* joined = embed.Data<float>(0);
    for (int i = 0; i < 128 * 22 * 19; ++i) joined[i] = static_cast<float>(i);
    ASSERT_EQ(embed.Run(), 0);
    const float* kept = embed.Data<float>(1);
    EXPECT_EQ(kept[0], 16.0f * 19) << "rows 16 to 18, not 19 to 21";
    EXPECT_EQ(kept[3 * 19 - 1], 19.0f * 19 - 1);
    EXPECT_EQ(kept[3 * 19], (22.0f + 16) * 19) << "the next channel";
  }
}

TEST(StridedCopyState, SpecialValuesPassUnchanged) {
  KernelCall call("tvmgen_default_fused_strided_slice_8");  // [144, 1, 48] -> [128, 1, 48]
  uint32_t* in = call.Data<uint32_t>(0);
  const uint32_t patterns[] = {0x7FC00001u, 0xFFC12345u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x00000001u};
  for (int64_t i = 0; i < call.Count(0); ++i) in[i] = patterns[i % 6];
  ASSERT_EQ(call.Run(), 0);
  const uint32_t* out = call.Data<uint32_t>(1);
  for (int64_t i = 0; i < call.Count(1); ++i) ASSERT_EQ(out[i], patterns[(i + 16 * 48) % 6]) << i;
}

}  // namespace
