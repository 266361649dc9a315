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
#include "launch_control.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr char kPrefix[] = "tvmgen_default_fused_";

// What one copy does: a slice (axis, first index, step) of p0, a concatenation of p0 and p1 on
// `axis`, a flattening, or the same element order; and the attention's layouts, where `first` is
// the column of head 0's block in a frame row and `step` the width of one head's block:
// kHeadSplit      [R, 1, C] -> [4, R, step]: out[h][r][d] = p0[r][0][first + step * h + d]
// kHeadSplitByFeature [N, 1, C] -> [4, step, N]: out[h][d][n] = p0[n][0][first + step * h + d]
// kHeadMerge      [4, T, step] -> [T, 1, 4 * step]: out[t][0][step * h + d] = p0[h][t][d]
// kFirstHead      [4, 1, T, N] -> [1, T, N]: out[0][t][n] = p0[0][0][t][n]
// kTranspose      [1, 1, N, C] -> [1, C, N]: out[0][c][n] = p0[0][0][n][c]
// kKeyConcat      p0 [T, 1, C], p1 [L, 1, W] -> [L + T, 1, W]: the L rows of p1, then columns
//                 first .. first + W - 1 of each row of p0
enum class Copy {
  kSameOrder,
  kSlice,
  kConcat,
  kFlatten,
  kHeadSplit,
  kHeadSplitByFeature,
  kHeadMerge,
  kFirstHead,
  kTranspose,
  kKeyConcat
};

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
    // Keys: the cache, then the key columns of the new frames.
    {"strided_slice_concatenate", Copy::kKeyConcat, 0, 128, 0},
    {"strided_slice_concatenate_1", Copy::kKeyConcat, 0, 128, 0},
    {"strided_slice_concatenate_2", Copy::kKeyConcat, 0, 128, 0},
    // Query heads (32 wide from column 0) and positional-query heads (4 wide from column 256).
    {"strided_slice_reshape_transpose_reshape", Copy::kHeadSplit, 0, 0, 32},
    {"strided_slice_reshape_transpose_reshape_1", Copy::kHeadSplit, 0, 256, 4},
    {"strided_slice_reshape_transpose_reshape_2", Copy::kHeadSplit, 0, 0, 32},
    {"strided_slice_reshape_transpose_reshape_3", Copy::kHeadSplit, 0, 256, 4},
    {"strided_slice_reshape_transpose_reshape_4", Copy::kHeadSplit, 0, 0, 32},
    {"strided_slice_reshape_transpose_reshape_5", Copy::kHeadSplit, 0, 256, 4},
    // Key heads, one key per row; value heads, one row of N keys per feature.
    {"reshape_transpose_reshape_transpose", Copy::kHeadSplit, 0, 0, 32},
    {"reshape_transpose_reshape_transpose_1", Copy::kHeadSplitByFeature, 0, 0, 12},
    {"reshape_transpose_reshape_transpose_2", Copy::kHeadSplit, 0, 0, 32},
    {"reshape_transpose_reshape_transpose_3", Copy::kHeadSplitByFeature, 0, 0, 12},
    {"reshape_transpose_reshape_transpose_4", Copy::kHeadSplit, 0, 0, 32},
    {"reshape_transpose_reshape_transpose_5", Copy::kHeadSplitByFeature, 0, 0, 12},
    // Attended values of the four heads side by side again.
    {"reshape_transpose_reshape", Copy::kHeadMerge, 0, 0, 12},
    {"reshape_transpose_reshape_1", Copy::kHeadMerge, 0, 0, 12},
    {"reshape_transpose_reshape_2", Copy::kHeadMerge, 0, 0, 12},
    // Head 0 of the attention weights.
    {"strided_slice_reshape", Copy::kFirstHead, 0, 0, 0},
    {"strided_slice_reshape_1", Copy::kFirstHead, 0, 0, 0},
    {"strided_slice_reshape_2", Copy::kFirstHead, 0, 0, 0},
    // The nonlinear attention's value table, feature-major.
    {"reshape_transpose", Copy::kTranspose, 0, 0, 0},
    {"reshape_transpose_1", Copy::kTranspose, 0, 0, 0},
    {"reshape_transpose_2", Copy::kTranspose, 0, 0, 0},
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
    case Copy::kHeadSplit:
      return {0, Flat(Shape(sig.args[0]), {index[1], 0, c.first + c.step * index[0] + index[2]})};
    case Copy::kHeadSplitByFeature:
      return {0, Flat(Shape(sig.args[0]), {index[2], 0, c.first + c.step * index[0] + index[1]})};
    case Copy::kHeadMerge:
      return {0, Flat(Shape(sig.args[0]), {index[2] / c.step, index[0], index[2] % c.step})};
    case Copy::kFirstHead:
      return {0, Flat(Shape(sig.args[0]), {0, 0, index[1], index[2]})};
    case Copy::kTranspose:
      return {0, Flat(Shape(sig.args[0]), {0, 0, index[2], index[1]})};
    case Copy::kKeyConcat: {
      const int64_t cached = sig.args[1].shape[0];
      if (index[0] < cached) return {1, Flat(Shape(sig.args[1]), index)};
      return {0, Flat(Shape(sig.args[0]), {index[0] - cached, 0, c.first + index[2]})};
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
  // Seven tasks give ranges that start and end inside a transpose's blocks of four units.
  for (int threads : {1, 3, 7, 16}) {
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

// The attention's layouts, one member per stack: T new frames, N keys.
struct StackMembers {
  int frames, keys;
  const char *keys_joined, *query_heads, *positional_heads, *key_heads, *value_heads, *merge, *first_head;
};
const StackMembers kStacks[] = {
    {16, 144, "strided_slice_concatenate", "strided_slice_reshape_transpose_reshape",
     "strided_slice_reshape_transpose_reshape_1", "reshape_transpose_reshape_transpose",
     "reshape_transpose_reshape_transpose_1", "reshape_transpose_reshape", "strided_slice_reshape"},
    {8, 72, "strided_slice_concatenate_1", "strided_slice_reshape_transpose_reshape_2",
     "strided_slice_reshape_transpose_reshape_3", "reshape_transpose_reshape_transpose_2",
     "reshape_transpose_reshape_transpose_3", "reshape_transpose_reshape_1", "strided_slice_reshape_1"},
    {4, 36, "strided_slice_concatenate_2", "strided_slice_reshape_transpose_reshape_4",
     "strided_slice_reshape_transpose_reshape_5", "reshape_transpose_reshape_transpose_4",
     "reshape_transpose_reshape_transpose_5", "reshape_transpose_reshape_2", "strided_slice_reshape_2"},
};

// Bits of the output of `kernel` run on these inputs (argument order, bit patterns).
std::vector<uint32_t> OutputBits(const char* kernel, const std::vector<std::vector<uint32_t>>& inputs) {
  KernelCall call(std::string(kPrefix) + kernel);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(inputs[i].size()), call.Count(static_cast<int>(i)));
    memcpy(call.Data<uint32_t>(static_cast<int>(i)), inputs[i].data(), inputs[i].size() * sizeof(uint32_t));
  }
  call.FillBytes(call.num_args - 1, 0xEE);
  EXPECT_EQ(call.Run(), 0) << kernel;
  return call.Values<uint32_t>(call.num_args - 1);
}

std::vector<uint32_t> RandomBits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> bits(n);
  for (uint32_t& b : bits) b = static_cast<uint32_t>(rng());
  return bits;
}

using quantized_test::Bits;

constexpr int kProjectionWidth = 272;

// Overwrites columns [first, end) of every row of a [rows, 1, width] tensor.
void ChangeColumns(std::vector<uint32_t>& rows, int width, int first, int end) {
  for (size_t r = 0; r < rows.size() / width; ++r) {
    for (int c = first; c < end; ++c) rows[r * width + c] ^= 0x00400001u;
  }
}

TEST(StridedCopyHeads, EachSplitReadsOnlyItsColumns) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    const std::vector<uint32_t> projection = RandomBits(s.frames * kProjectionWidth, 3);
    const std::vector<uint32_t> queries = OutputBits(s.query_heads, {projection});
    const std::vector<uint32_t> positional = OutputBits(s.positional_heads, {projection});
    std::vector<uint32_t> changed = projection;
    ChangeColumns(changed, kProjectionWidth, 128, 272);
    EXPECT_EQ(OutputBits(s.query_heads, {changed}), queries) << "keys and positional queries are not queries";
    changed = projection;
    ChangeColumns(changed, kProjectionWidth, 0, 256);
    EXPECT_EQ(OutputBits(s.positional_heads, {changed}), positional);
    // The columns each reads do reach it.
    changed = projection;
    ChangeColumns(changed, kProjectionWidth, 127, 128);
    EXPECT_NE(OutputBits(s.query_heads, {changed}), queries);
    changed = projection;
    ChangeColumns(changed, kProjectionWidth, 256, 257);
    EXPECT_NE(OutputBits(s.positional_heads, {changed}), positional);
  }
}

TEST(StridedCopyHeads, FirstHeadIsTheFirstRowsOfTheWeights) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    const size_t head = static_cast<size_t>(s.frames) * s.keys;
    const std::vector<uint32_t> weights = RandomBits(4 * head, 5);
    const std::vector<uint32_t> first = OutputBits(s.first_head, {weights});
    EXPECT_EQ(first, std::vector<uint32_t>(weights.begin(), weights.begin() + head));
    std::vector<uint32_t> other_heads = weights;
    for (size_t i = head; i < other_heads.size(); ++i) other_heads[i] = ~other_heads[i];
    EXPECT_EQ(OutputBits(s.first_head, {other_heads}), first) << "heads 1 to 3 are not read";
  }
}

// With every value of key row n equal to n, each head's key matrix holds n in row n and each row
// of the value heads reads the keys in order: the cached rows, oldest first, then the new frames.
TEST(StridedCopyHeads, KeyAndValueHeadsKeepTheKeyOrder) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    for (const int width : {128, 48}) {
      std::vector<uint32_t> rows(s.keys * width);
      for (int n = 0; n < s.keys; ++n) {
        for (int c = 0; c < width; ++c) rows[n * width + c] = Bits(static_cast<float>(n));
      }
      if (width == 128) {
        const std::vector<uint32_t> heads = OutputBits(s.key_heads, {rows});  // [4, N, 32]
        for (int h = 0; h < 4; ++h) {
          for (int n = 0; n < s.keys; ++n) {
            for (int d = 0; d < 32; ++d) ASSERT_EQ(heads[(h * s.keys + n) * 32 + d], Bits(n)) << h << " " << n;
          }
        }
      } else {
        const std::vector<uint32_t> heads = OutputBits(s.value_heads, {rows});  // [4, 12, N]
        for (int row = 0; row < 4 * 12; ++row) {
          for (int n = 0; n < s.keys; ++n) ASSERT_EQ(heads[row * s.keys + n], Bits(n)) << row << " " << n;
        }
      }
    }
  }
}

TEST(StridedCopyHeads, MergePutsTheHeadsSideBySide) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    std::vector<uint32_t> heads(4 * s.frames * 12);  // [4, T, 12]: 100 h + d
    for (int h = 0; h < 4; ++h) {
      for (int t = 0; t < s.frames; ++t) {
        for (int d = 0; d < 12; ++d) heads[(h * s.frames + t) * 12 + d] = Bits(100.0f * h + d);
      }
    }
    const std::vector<uint32_t> merged = OutputBits(s.merge, {heads});
    for (int t = 0; t < s.frames; ++t) {
      for (int col = 0; col < 48; ++col) {
        ASSERT_EQ(merged[t * 48 + col], Bits(100.0f * (col / 12) + col % 12)) << t << " " << col;
      }
    }
  }
}

TEST(StridedCopyHeads, MergeUndoesASplitByColumnBlocks) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    const std::vector<uint32_t> matrix = RandomBits(s.frames * 48, 9);  // [T, 48]
    std::vector<uint32_t> heads(matrix.size());                         // [4, T, 12]
    for (int t = 0; t < s.frames; ++t) {
      for (int col = 0; col < 48; ++col) heads[((col / 12) * s.frames + t) * 12 + col % 12] = matrix[t * 48 + col];
    }
    EXPECT_EQ(OutputBits(s.merge, {heads}), matrix);
  }
}

TEST(StridedCopyHeads, JoinedKeysAreTheCacheThenTheNewKeys) {
  for (const StackMembers& s : kStacks) {
    SCOPED_TRACE(s.frames);
    const int cached = s.keys - s.frames;
    std::vector<uint32_t> projection = RandomBits(s.frames * kProjectionWidth, 13);
    std::vector<uint32_t> cache = RandomBits(cached * 128, 17);
    const uint32_t patterns[] = {0x7FC00001u, 0xFFC12345u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x00000001u};
    for (size_t i = 0; i < cache.size(); i += 7) cache[i] = patterns[i % 6];
    const std::vector<uint32_t> joined = OutputBits(s.keys_joined, {projection, cache});
    ASSERT_EQ(joined.size(), static_cast<size_t>(s.keys) * 128);
    EXPECT_EQ(std::vector<uint32_t>(joined.begin(), joined.begin() + cache.size()), cache) << "the cache, bit for bit";
    for (int t = 0; t < s.frames; ++t) {
      for (int c = 0; c < 128; ++c) {
        ASSERT_EQ(joined[(cached + t) * 128 + c], projection[t * kProjectionWidth + 128 + c]) << t << " " << c;
      }
    }
    ChangeColumns(projection, kProjectionWidth, 0, 128);
    ChangeColumns(projection, kProjectionWidth, 256, 272);
    EXPECT_EQ(OutputBits(s.keys_joined, {projection, cache}), joined) << "queries never reach the keys";
  }
}

using StridedCopyLaunch = RuntimeDefaultsAfter<>;

// A failed task reaches the caller; the two serial mask slices launch nothing.
TEST_F(StridedCopyLaunch, FailedTaskIsReturned) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const CopyCase& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.kernel << ", " << threads << " threads");
      const bool serial = std::string(c.kernel) == "strided_slice" || std::string(c.kernel) == "strided_slice_1";
      KernelCall call(std::string(kPrefix) + c.kernel);
      launch_control::FailTask(0);
      EXPECT_EQ(call.Run(), serial ? 0 : -1);
      EXPECT_EQ(launch_control::LaunchCount(), serial ? 0 : 1);
      launch_control::PassThrough();
    }
  }
}

}  // namespace
