// One attention step of each stack, chained from the kernels through their packed entries in the
// order the encoder runs them (key mask, head splits, key join, products, masked scores, softmax,
// value heads, attended values, merge), compared with a plain double-precision dot-product
// attention with relative positions; then a second chunk whose caches are the slices of the first
// chunk's joined tensors, compared with the same attention over the whole history. The nonlinear
// attention rides on the same weights (head 0): value table, transposition, mixture and gate.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kernel_call.h"
#include "launch_control.h"
#include "model/model_arrays.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime_defaults.h"

namespace {

using quantized_test::KernelCall;

constexpr char kPrefix[] = "tvmgen_default_fused_";
constexpr int kHeads = 4;
constexpr int kProjection = 272;  // per frame: 128 query, 128 key, 16 positional-query values
constexpr int kKeyWidth = 128;    // 32 per head
constexpr int kHeadKey = 32;
constexpr int kPositionalAt = 256;
constexpr int kHeadPositional = 4;
constexpr int kValueWidth = 48;  // 12 per head
constexpr int kHeadValue = 12;
constexpr int kNonlinWidth = 60;
constexpr int kNonlinProjection = 3 * kNonlinWidth;  // s, x, y
constexpr int kFramesPerChunk = 16;                  // processed length advances by this per chunk

// The kernels of one stack's attention, by name after the common prefix.
struct Stack {
  int frames, cache;
  const float* positional_keys;  // [4][N + T - 1][4]
  std::string mask_slice;        // stack mask from the key mask; none for stack 0
  std::string query_heads, positional_heads, keys_joined, key_heads, value_heads, scores, positional_scores, mixture,
      attended, masked, softmax, merge, key_cache, nonlin_cache, value_cache;
  std::string first_head, nonlin_values, nonlin_transpose, gate;
  int keys() const { return cache + frames; }
  int positions() const { return keys() + frames - 1; }
};

std::string Member(const std::string& family, int k) { return quantized_test::MemberName(family, k); }

// Stack s runs member s of the families with one member per stack; the head splits alternate
// (queries or keys, then positional queries or values), the products come four per stack
// (scores, positional scores, mixture, attended values), the state slices three (keys, nonlinear
// values, values).
Stack MakeStack(int s) {
  const int T = 16 >> s;
  const float* const positional[] = {encoder_stack0_positional_keys, encoder_stack1_positional_keys,
                                     encoder_stack2_positional_keys};
  Stack st;
  st.frames = T;
  st.cache = 8 * T;
  st.positional_keys = positional[s];
  st.mask_slice = s == 0 ? "" : s == 1 ? "strided_slice_1" : "strided_slice";
  st.query_heads = Member("strided_slice_reshape_transpose_reshape", 2 * s);
  st.positional_heads = Member("strided_slice_reshape_transpose_reshape", 2 * s + 1);
  st.keys_joined = Member("strided_slice_concatenate", s);
  st.key_heads = Member("reshape_transpose_reshape_transpose", 2 * s);
  st.value_heads = Member("reshape_transpose_reshape_transpose", 2 * s + 1);
  st.scores = Member("nn_batch_matmul", 4 * s);
  st.positional_scores = Member("nn_batch_matmul", 4 * s + 1);
  st.mixture = Member("nn_batch_matmul", 4 * s + 2);
  st.attended = Member("nn_batch_matmul", 4 * s + 3);
  st.masked = Member("expand_dims_cast_reshape_reshape_gather_reshape_add_where", s);
  st.softmax = Member("nn_softmax", s);
  st.merge = Member("reshape_transpose_reshape", s);
  st.key_cache = "strided_slice_" + std::to_string(6 + 4 * s);
  st.nonlin_cache = "strided_slice_" + std::to_string(7 + 4 * s);
  st.value_cache = "strided_slice_" + std::to_string(8 + 4 * s);
  st.first_head = Member("strided_slice_reshape", s);
  st.nonlin_values =
      Member("strided_slice_strided_slice_tanh_expand_dims_reshape_multiply_reshape_tran_ceec7afc89fe9681_", s);
  st.nonlin_transpose = Member("reshape_transpose", s);
  st.gate = Member("reshape_transpose_reshape_strided_slice_multiply", s);
  return st;
}
const Stack kStacks[] = {MakeStack(0), MakeStack(1), MakeStack(2)};

constexpr char kKeyMask[] = "expand_dims_less_equal_cast_strided_slice_concatenate";

// ---- Running the kernels ----

struct In {
  const void* data;
  size_t bytes;
};
template <typename T>
In Of(const std::vector<T>& v) {
  return {v.data(), v.size() * sizeof(T)};
}

size_t ArgBytes(const KernelCall& call, int i) {
  return call.Count(i) * ((zelkor::GetKernelDTypeInfo(call.signature().args[i].dtype).bits + 7) / 8);
}

// Runs `kernel` on these inputs (in argument order) and returns its output.
template <typename Out>
std::vector<Out> Step(const std::string& kernel, std::initializer_list<In> inputs) {
  KernelCall call(kPrefix + kernel);
  const int out = call.num_args - 1;
  EXPECT_EQ(static_cast<int>(inputs.size()), out) << kernel;
  int i = 0;
  for (const In& in : inputs) {
    if (i >= out || in.bytes != ArgBytes(call, i)) {
      ADD_FAILURE() << kernel << ": input " << i << " has " << in.bytes << " bytes";
      return {};
    }
    memcpy(call.Data<uint8_t>(i), in.data, in.bytes);
    ++i;
  }
  call.FillBytes(out, 0xEE);
  EXPECT_EQ(call.Run(), 0) << kernel;
  return call.Values<Out>(out);
}

// The key mask of the stack for a processed length: the stack-0 mask, cut for the slower stacks.
std::vector<int8_t> StackMask(const Stack& st, int64_t processed) {
  const std::vector<int8_t> mask = Step<int8_t>(kKeyMask, {Of(std::vector<int64_t>{processed})});
  return st.mask_slice.empty() ? mask : Step<int8_t>(st.mask_slice, {Of(mask)});
}

struct Attention {
  std::vector<float> keys;     // joined keys [N, 1, 128]
  std::vector<float> weights;  // [4, 1, T, N]
  std::vector<float> merged;   // [T, 1, 48]
};

Attention RunAttention(const Stack& st, const std::vector<float>& projection, const std::vector<float>& key_cache,
                       const std::vector<float>& values, int64_t processed) {
  Attention a;
  const std::vector<int8_t> mask = StackMask(st, processed);
  const std::vector<float> queries = Step<float>(st.query_heads, {Of(projection)});
  a.keys = Step<float>(st.keys_joined, {Of(projection), Of(key_cache)});
  const std::vector<float> key_heads = Step<float>(st.key_heads, {Of(a.keys)});
  const std::vector<float> scores = Step<float>(st.scores, {Of(queries), Of(key_heads)});
  const std::vector<float> positional = Step<float>(st.positional_heads, {Of(projection)});
  const std::vector<float> positional_scores = Step<float>(st.positional_scores, {Of(positional)});
  const std::vector<float> masked = Step<float>(st.masked, {Of(mask), Of(scores), Of(positional_scores)});
  a.weights = Step<float>(st.softmax, {Of(masked)});
  const std::vector<float> value_heads = Step<float>(st.value_heads, {Of(values)});
  // The weights [4, 1, T, N] are read as [4, T, N]: the same bytes.
  const std::vector<float> attended = Step<float>(st.attended, {Of(a.weights), Of(value_heads)});
  a.merged = Step<float>(st.merge, {Of(attended)});
  return a;
}

struct Nonlinear {
  std::vector<float> values;   // [1, 1, N, 60]
  std::vector<float> mixture;  // [1, T, 60]
  std::vector<float> out;      // [T, 1, 60]
};

Nonlinear RunNonlinear(const Stack& st, const std::vector<float>& weights, const std::vector<float>& projection,
                       const std::vector<float>& cache) {
  Nonlinear n;
  const std::vector<float> first_head = Step<float>(st.first_head, {Of(weights)});
  n.values = Step<float>(st.nonlin_values, {Of(projection), Of(cache)});
  const std::vector<float> transposed = Step<float>(st.nonlin_transpose, {Of(n.values)});
  n.mixture = Step<float>(st.mixture, {Of(first_head), Of(transposed)});
  n.out = Step<float>(st.gate, {Of(n.mixture), Of(projection)});
  return n;
}

// ---- The plain reference ----

// Cache slot j of a stack holding L slots is key-mask position j * (128 / L); the newest
// `processed` positions of the 128 are admitted, the new frames always.
bool Admitted(const Stack& st, int j, int64_t processed) {
  if (j >= st.cache) return true;
  const int64_t position = static_cast<int64_t>(j) * (128 / st.cache);
  return position > 127 - processed;
}

struct ReferenceAttention {
  std::vector<double> weights;  // [4][T][N]
  std::vector<double> merged;   // [T][48]
  std::vector<double> scale;    // [T][48]: sum over keys of weight * |value|, the size of each sum's terms
};

// Attention of the T new frames to N keys and values (rows given oldest first): score = q . k plus
// the positional query against the positional key of relative position (T - 1 - t) + j, no scale
// factor, masked keys left out of the softmax.
ReferenceAttention Reference(const Stack& st, const std::vector<float>& projection, const std::vector<float>& keys,
                             const std::vector<float>& values, int64_t processed) {
  const int T = st.frames, N = st.keys(), R = st.positions();
  ReferenceAttention r;
  r.weights.assign(static_cast<size_t>(kHeads) * T * N, 0.0);
  r.merged.assign(static_cast<size_t>(T) * kValueWidth, 0.0);
  r.scale.assign(r.merged.size(), 0.0);
  for (int h = 0; h < kHeads; ++h) {
    for (int t = 0; t < T; ++t) {
      std::vector<double> score(N);
      double top = -INFINITY;
      for (int j = 0; j < N; ++j) {
        if (!Admitted(st, j, processed)) continue;
        double s = 0.0;
        for (int d = 0; d < kHeadKey; ++d) {
          s += double{projection[t * kProjection + kHeadKey * h + d]} * keys[j * kKeyWidth + kHeadKey * h + d];
        }
        const int rel = (T - 1 - t) + j;
        for (int c = 0; c < kHeadPositional; ++c) {
          s += double{projection[t * kProjection + kPositionalAt + kHeadPositional * h + c]} *
               st.positional_keys[(h * R + rel) * kHeadPositional + c];
        }
        score[j] = s;
        top = std::max(top, s);
      }
      double sum = 0.0;
      for (int j = 0; j < N; ++j) sum += Admitted(st, j, processed) ? exp(score[j] - top) : 0.0;
      for (int j = 0; j < N; ++j) {
        const double w = Admitted(st, j, processed) ? exp(score[j] - top) / sum : 0.0;
        r.weights[(h * T + t) * N + j] = w;
        for (int d = 0; d < kHeadValue; ++d) {
          const double v = values[j * kValueWidth + kHeadValue * h + d];
          r.merged[t * kValueWidth + kHeadValue * h + d] += w * v;
          r.scale[t * kValueWidth + kHeadValue * h + d] += w * fabs(v);
        }
      }
    }
  }
  return r;
}

// Relative tolerance of the float chain against the double reference, on the size of the terms.
constexpr double kTolerance = 1e-5;

void ExpectAttentionClose(const Stack& st, const Attention& got, const ReferenceAttention& want, int64_t processed) {
  const int T = st.frames, N = st.keys();
  ASSERT_EQ(got.weights.size(), want.weights.size());
  ASSERT_EQ(got.merged.size(), want.merged.size());
  for (int h = 0; h < kHeads; ++h) {
    for (int t = 0; t < T; ++t) {
      for (int j = 0; j < N; ++j) {
        const size_t i = (static_cast<size_t>(h) * T + t) * N + j;
        if (!Admitted(st, j, processed)) {
          ASSERT_EQ(got.weights[i], 0.0f) << "a masked key has no weight: head " << h << " query " << t << " key " << j;
        } else {
          ASSERT_NEAR(got.weights[i], want.weights[i], kTolerance * want.weights[i] + 1e-9)
              << "head " << h << " query " << t << " key " << j;
        }
      }
    }
  }
  for (size_t i = 0; i < got.merged.size(); ++i) {
    ASSERT_NEAR(got.merged[i], want.merged[i], kTolerance * want.scale[i] + 1e-9)
        << "frame " << i / kValueWidth << " column " << i % kValueWidth;
  }
}

// The nonlinear attention with the reference's head-0 weights: value rows x * tanh(s) after the
// cache rows, mixed by the weights, times y. `x_sizes` holds |x| of every computed value row (0 for
// given rows): the float tanh is good to about 1e-7 absolute, which the tolerance allows for.
struct NonlinHistory {
  std::vector<double> rows;     // [rows][60], oldest first
  std::vector<double> x_sizes;  // [rows][60]
};

std::vector<double> ReferenceNonlinear(const Stack& st, const ReferenceAttention& attention, const NonlinHistory& h,
                                       int first_row, const std::vector<float>& projection,
                                       std::vector<double>* bound) {
  const int T = st.frames, N = st.keys();
  std::vector<double> out(static_cast<size_t>(T) * kNonlinWidth, 0.0);
  bound->assign(out.size(), 0.0);
  for (int t = 0; t < T; ++t) {
    for (int c = 0; c < kNonlinWidth; ++c) {
      double mix = 0.0, size = 0.0, tanh_error = 0.0;
      for (int n = 0; n < N; ++n) {
        const double w = attention.weights[static_cast<size_t>(t) * N + n];  // head 0
        const size_t at = static_cast<size_t>(first_row + n) * kNonlinWidth + c;
        mix += w * h.rows[at];
        size += w * fabs(h.rows[at]);
        tanh_error += w * h.x_sizes[at] * 3e-7;
      }
      const double y = projection[t * kNonlinProjection + 2 * kNonlinWidth + c];
      out[t * kNonlinWidth + c] = y * mix;
      (*bound)[t * kNonlinWidth + c] = fabs(y) * (kTolerance * size + tanh_error) + 1e-9;
    }
  }
  return out;
}

// The new value rows of a chunk as the reference has them, in double.
void AppendNonlinRows(const Stack& st, const std::vector<float>& projection, NonlinHistory* h) {
  for (int t = 0; t < st.frames; ++t) {
    for (int c = 0; c < kNonlinWidth; ++c) {
      const double s = projection[t * kNonlinProjection + c], x = projection[t * kNonlinProjection + kNonlinWidth + c];
      h->rows.push_back(x * tanh(s));
      h->x_sizes.push_back(fabs(x));
    }
  }
}

// ---- Inputs ----

std::vector<float> Uniform(size_t n, float bound, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-bound, bound);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

template <typename T>
std::vector<T> Rows(const std::vector<T>& rows, int width, int first, int count) {
  return std::vector<T>(rows.begin() + static_cast<size_t>(first) * width,
                        rows.begin() + static_cast<size_t>(first + count) * width);
}

template <typename T>
void AppendRows(std::vector<T>& rows, const std::vector<T>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
}

// Key rows of the new frames: columns 128 to 255 of each projection row.
std::vector<float> NewKeys(const std::vector<float>& projection) {
  std::vector<float> keys;
  for (size_t row = 0; row < projection.size() / kProjection; ++row) {
    keys.insert(keys.end(), projection.begin() + row * kProjection + 128, projection.begin() + row * kProjection + 256);
  }
  return keys;
}

// ---- Tests ----

// Cached keys that take part for a processed length (the newest of them, at each stack's step), a
// table of worked values; the chunk's new keys always take part.
struct MaskCase {
  int64_t processed;
  int admitted[3];  // cached keys admitted in stacks 0, 1, 2
};
const MaskCase kMaskCases[] = {
    {0, {0, 0, 0}},       {16, {16, 8, 4}}, {40, {40, 20, 10}},    {127, {127, 63, 31}},
    {128, {128, 64, 32}}, {-3, {0, 0, 0}},  {1000, {128, 64, 32}},
};

class AttentionStep : public RuntimeDefaultsAfter<testing::TestWithParam<MaskCase>> {};

// Two chunks of each stack: the first with the caches given, the second with the caches the
// first leaves (the newest L rows of its joined keys and values), one processed chunk later.
TEST_P(AttentionStep, TwoChunksMatchTheReferenceOverTheHistory) {
  const MaskCase& mc = GetParam();
  for (int s = 0; s < 3; ++s) {
    const Stack& st = kStacks[s];
    SCOPED_TRACE(testing::Message() << "stack " << s << ", processed " << mc.processed);
    const int T = st.frames, L = st.cache, N = st.keys();
    std::mt19937 rng(100 + s);
    const std::vector<float> projections[2] = {Uniform(T * kProjection, 1.0f, rng),
                                               Uniform(T * kProjection, 1.0f, rng)};
    // Histories of keys and values, oldest first: the first chunk's cache, then each chunk's frames.
    std::vector<float> key_history = Uniform(L * kKeyWidth, 1.0f, rng);
    AppendRows(key_history, NewKeys(projections[0]));
    AppendRows(key_history, NewKeys(projections[1]));
    const std::vector<float> value_history = Uniform((N + T) * kValueWidth, 1.0f, rng);

    std::vector<float> key_cache = Rows(key_history, kKeyWidth, 0, L);
    std::vector<float> values = Rows(value_history, kValueWidth, 0, N);
    for (int chunk = 0; chunk < 2; ++chunk) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk);
      const int64_t processed = mc.processed + chunk * kFramesPerChunk;
      const Attention got = RunAttention(st, projections[chunk], key_cache, values, processed);
      ASSERT_EQ(got.keys, Rows(key_history, kKeyWidth, chunk * T, N)) << "the joined keys";
      ExpectAttentionClose(st, got,
                           Reference(st, projections[chunk], Rows(key_history, kKeyWidth, chunk * T, N),
                                     Rows(value_history, kValueWidth, chunk * T, N), processed),
                           processed);
      if (chunk == 0) {
        // Cached keys with any weight: the mask's worked values.
        int admitted = 0;
        for (int j = 0; j < L; ++j) admitted += got.weights[j] > 0.0f;  // head 0, query 0
        EXPECT_EQ(admitted, mc.admitted[s]);
      }
      // The next chunk's caches, cut by the state slices; its values get T new rows.
      key_cache = Step<float>(st.key_cache, {Of(got.keys)});
      ASSERT_EQ(key_cache, Rows(key_history, kKeyWidth, (chunk + 1) * T, L));
      values = Step<float>(st.value_cache, {Of(values)});
      ASSERT_EQ(values, Rows(value_history, kValueWidth, (chunk + 1) * T, L));
      if (chunk == 0) AppendRows(values, Rows(value_history, kValueWidth, N, T));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ProcessedLengths, AttentionStep, testing::ValuesIn(kMaskCases),
                         [](const testing::TestParamInfo<MaskCase>& info) {
                           const int64_t p = info.param.processed;
                           return (p < 0 ? "minus" : "") + std::to_string(p < 0 ? -p : p);
                         });

// The nonlinear attention over two chunks, on the softmax weights of the attention step, against
// the reference's head-0 weights and value rows over the whole history; with a cached history of
// random rows and of zeros (the state after a reset).
TEST(NonlinearAttentionStep, TwoChunksMatchTheReferenceOverTheHistory) {
  constexpr int64_t kProcessed = 40;
  for (const bool zero_cache : {false, true}) {
    for (int s = 0; s < 3; ++s) {
      const Stack& st = kStacks[s];
      SCOPED_TRACE(testing::Message() << "stack " << s << (zero_cache ? ", zero cache" : ""));
      const int T = st.frames, L = st.cache, N = st.keys();
      std::mt19937 rng(200 + s);
      std::vector<float> key_history = Uniform(L * kKeyWidth, 1.0f, rng);
      std::vector<float> nonlin_cache = Uniform(L * kNonlinWidth, 1.0f, rng);
      if (zero_cache) std::fill(nonlin_cache.begin(), nonlin_cache.end(), 0.0f);
      NonlinHistory history{std::vector<double>(nonlin_cache.begin(), nonlin_cache.end()),
                            std::vector<double>(nonlin_cache.size(), 0.0)};
      for (int chunk = 0; chunk < 2; ++chunk) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk);
        const int64_t processed = kProcessed + chunk * kFramesPerChunk;
        const std::vector<float> projection = Uniform(T * kProjection, 1.0f, rng);
        const std::vector<float> values = Uniform(N * kValueWidth, 1.0f, rng);
        const std::vector<float> nonlin_projection = Uniform(T * kNonlinProjection, 3.0f, rng);
        const std::vector<float> keys_cache = Rows(key_history, kKeyWidth, chunk * T, L);
        AppendRows(key_history, NewKeys(projection));
        const Attention attention = RunAttention(st, projection, keys_cache, values, processed);
        const ReferenceAttention reference =
            Reference(st, projection, Rows(key_history, kKeyWidth, chunk * T, N), values, processed);

        const Nonlinear got = RunNonlinear(st, attention.weights, nonlin_projection, nonlin_cache);
        AppendNonlinRows(st, nonlin_projection, &history);
        std::vector<double> bound;
        const std::vector<double> want =
            ReferenceNonlinear(st, reference, history, chunk * T, nonlin_projection, &bound);
        ASSERT_EQ(got.out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_NEAR(got.out[i], want[i], bound[i]) << "frame " << i / kNonlinWidth << " column " << i % kNonlinWidth;
        }
        // The next cache: old rows T to L - 1, then the chunk's T new value rows.
        const std::vector<float> next = Step<float>(st.nonlin_cache, {Of(got.values)});
        ASSERT_EQ(Rows(next, kNonlinWidth, 0, L - T), Rows(nonlin_cache, kNonlinWidth, T, L - T));
        ASSERT_EQ(Rows(next, kNonlinWidth, L - T, T), Rows(got.values, kNonlinWidth, L, T));
        nonlin_cache = next;
      }
    }
  }
}

// With head 0's row t all 0 but a 1 at key n_t, the output row t is y times value row n_t exactly:
// a cached row, or the frame's own x * tanh(s) when n_t = L + t. Heads 1 to 3 are not read.
TEST(NonlinearAttentionStep, OneHotWeightsPickValueRows) {
  for (int s = 0; s < 3; ++s) {
    const Stack& st = kStacks[s];
    SCOPED_TRACE(testing::Message() << "stack " << s);
    const int T = st.frames, L = st.cache, N = st.keys();
    std::mt19937 rng(300 + s);
    std::vector<float> weights = Uniform(static_cast<size_t>(kHeads) * T * N, 1.0f, rng);
    std::vector<int> picked(T);
    for (int t = 0; t < T; ++t) {
      picked[t] = t % 2 == 0 ? L + t : (t * 37) % L;
      for (int n = 0; n < N; ++n) weights[static_cast<size_t>(t) * N + n] = n == picked[t] ? 1.0f : 0.0f;
    }
    const std::vector<float> projection = Uniform(T * kNonlinProjection, 3.0f, rng);
    const std::vector<float> cache = Uniform(L * kNonlinWidth, 1.0f, rng);
    const Nonlinear got = RunNonlinear(st, weights, projection, cache);
    for (int t = 0; t < T; ++t) {
      for (int c = 0; c < kNonlinWidth; ++c) {
        const float y = projection[t * kNonlinProjection + 2 * kNonlinWidth + c];
        const float row =
            picked[t] < L ? cache[picked[t] * kNonlinWidth + c] : got.values[picked[t] * kNonlinWidth + c];
        ASSERT_EQ(got.out[t * kNonlinWidth + c], y * row) << "frame " << t << " column " << c;
      }
    }
  }
}

// Everything one chunk computes, as bits.
std::vector<std::vector<float>> RunChunk(const Stack& st, uint32_t seed) {
  std::mt19937 rng(seed);
  const int T = st.frames, L = st.cache, N = st.keys();
  const std::vector<float> projection = Uniform(T * kProjection, 1.0f, rng);
  const Attention a =
      RunAttention(st, projection, Uniform(L * kKeyWidth, 1.0f, rng), Uniform(N * kValueWidth, 1.0f, rng), 40);
  const Nonlinear n =
      RunNonlinear(st, a.weights, Uniform(T * kNonlinProjection, 3.0f, rng), Uniform(L * kNonlinWidth, 1.0f, rng));
  return {a.keys, a.weights, a.merged, n.values, n.mixture, n.out};
}

bool SameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0) return false;
  }
  return true;
}

using AttentionRuntime = RuntimeDefaultsAfter<>;

TEST_F(AttentionRuntime, ChainDoesNotDependOnThreadsOrTasks) {
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(testing::Message() << "stack " << s);
    RuntimeTestSetThreadCount(1);
    const auto one = RunChunk(kStacks[s], 400 + s);
    for (int threads : {3, 16}) {
      RuntimeTestSetThreadCount(threads);
      EXPECT_TRUE(SameBits(RunChunk(kStacks[s], 400 + s), one)) << threads << " threads";
    }
    RuntimeTestForceTaskCount(5000);
    EXPECT_TRUE(SameBits(RunChunk(kStacks[s], 400 + s), one)) << "more tasks than units";
    RuntimeTestForceTaskCount(0);
  }
}

// A refused scratch block in a product, or a failed task anywhere in the chain, reaches the caller
// as -1; the blocks taken are all returned.
TEST_F(AttentionRuntime, FailuresReachTheCaller) {
  for (int threads : {1, 3}) {
    RuntimeTestSetThreadCount(threads);
    for (const Stack& st : kStacks) {
      for (const std::string& product : {st.scores, st.attended, st.mixture}) {
        SCOPED_TRACE(testing::Message() << product << ", " << threads << " threads");
        KernelCall call(kPrefix + product);
        for (int n : {1, 2}) {
          RuntimeTestFailWorkspaceRequest(n);
          EXPECT_EQ(call.Run(), -1) << "request " << n << " refused";
          EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
        }
        RuntimeTestFailWorkspaceRequest(0);
        EXPECT_EQ(call.Run(), 0);
      }
      for (const std::string& kernel :
           {st.query_heads, st.keys_joined, st.key_heads, st.scores, st.positional_heads, st.positional_scores,
            st.masked, st.softmax, st.value_heads, st.attended, st.merge, st.first_head, st.nonlin_values,
            st.nonlin_transpose, st.mixture, st.gate}) {
        SCOPED_TRACE(testing::Message() << kernel << ", " << threads << " threads");
        KernelCall call(kPrefix + kernel);
        launch_control::FailTask(0);
        EXPECT_EQ(call.Run(), -1);
        launch_control::PassThrough();
      }
    }
  }
}

}  // namespace
