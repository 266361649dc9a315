// Every operator with a vector form gives its scalar form's bits: each case runs one operator call
// under both forms, over extents with every remainder modulo four and around sixteen, on inputs
// seeded with NaNs (payloads and signs), signed zeros, infinities, subnormals and values at the
// edges of the integer ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ops/add.h"
#include "ops/broadcast_tensor.h"
#include "ops/cast.h"
#include "ops/gemm.h"
#include "ops/group_conv2d_img2col.h"
#include "ops/joint_network.h"
#include "ops/matmul.h"
#include "ops/mul.h"
#include "ops/mul_transpose.h"
#include "ops/op_path.h"
#include "ops/plain_maps.h"
#include "ops/prediction_network.h"
#include "ops/transpose.h"
#include "ops/transpose_relu.h"
#include "random_values.h"

namespace {

using Bytes = std::vector<unsigned char>;

// What one case's calls returned and wrote: float outputs, whose NaNs may differ in sign and
// payload (they are not part of the contract), and every other output byte.
struct Output {
  // One status per recorded call, in call order. Values and bytes are likewise appended call after
  // call, so both forms must make the same calls for the positions to line up.
  std::vector<std::int64_t> statuses;
  std::vector<float> values;
  Bytes bytes;
};

constexpr int kExtents[] = {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 19, 31, 32, 33};

// Copies the bit pattern unchanged, which is how a NaN with a chosen sign and payload is made.
float bits_to_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Random values with a special value at every third position, so that each special value
// reaches every lane position over the extents.
std::vector<float> floats(std::size_t count, unsigned seed, float bound = 4.0f) {
  // The finite values sit around conversion limits: 127.9, 200.5 and -128.5 for int8, both signs
  // of 2^31 for int32, and 9.3e18 just past 2^63 for int64.
  static const float kSpecial[] = {bits_to_float(0x7FC00001u),
                                   -0.0f,
                                   std::numeric_limits<float>::infinity(),
                                   bits_to_float(0xFFC12345u),
                                   0.0f,
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::denorm_min(),
                                   -1.5f,
                                   127.9f,
                                   200.5f,
                                   -128.5f,
                                   3.0e9f,
                                   -2147483648.0f,
                                   2147483648.0f,
                                   9.3e18f,
                                   -9.3e18f,
                                   bits_to_float(0x7FA00000u)};
  std::vector<float> v = random_values(count, seed, bound);
  // The seed picks both the first special value and its position, so operands with different seeds
  // line up differently. Seed 5 puts negative infinity at index 2 and the smallest subnormal at
  // index 5. An extent not above seed % 3 receives no special value.
  std::size_t s = seed % (sizeof kSpecial / sizeof kSpecial[0]);
  for (std::size_t i = seed % 3; i < count; i += 3) {
    v[i] = kSpecial[s];
    s = (s + 1) % (sizeof kSpecial / sizeof kSpecial[0]);
  }
  return v;
}

// Special values fill every second position, starting at seed % 2, and the rest are small numbers
// from -200 to 200. The specials straddle the int8, uint8 and int32 limits; 16777217 is the first
// integer that float cannot hold.
std::vector<std::int64_t> integers(std::size_t count, unsigned seed) {
  static const std::int64_t kSpecial[] = {std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(),
                                          -1,
                                          0,
                                          1,
                                          127,
                                          128,
                                          -129,
                                          255,
                                          2147483648LL,
                                          -2147483649LL,
                                          (1LL << 40) + 7,
                                          16777217};
  std::vector<std::int64_t> v(count);
  // The shifts below would keep a zero state at zero for good, so seed + 1 keeps seed 0 usable.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<std::int64_t>(x % 401) - 200;
  }
  std::size_t s = seed % (sizeof kSpecial / sizeof kSpecial[0]);
  for (std::size_t i = seed % 2; i < count; i += 2) {
    v[i] = kSpecial[s];
    s = (s + 1) % (sizeof kSpecial / sizeof kSpecial[0]);
  }
  return v;
}

// This overload is not a template, so it wins for float vectors and sends them to values, where
// NaNs compare loosely. Vectors of other element types take the template below and are compared
// byte by byte.
void append(Output* out, const std::vector<float>& v) {
  out->values.insert(out->values.end(), v.begin(), v.end());
}

// Copies the raw memory of the elements, so T has to be a plain type without padding, whose bytes
// would otherwise be arbitrary.
template <typename T>
void append_bytes(Bytes* out, const T* p, std::size_t count) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  out->insert(out->end(), b, b + count * sizeof(T));
}

template <typename T>
void append(Output* out, const std::vector<T>& v) {
  append_bytes(&out->bytes, v.data(), v.size());
}

void append_status(Output* out, std::int64_t status) { out->statuses.push_back(status); }

// Takes at most four extents, because a fifth would be written past dims. Unused places stay 0.
TensorShape shape_of(std::initializer_list<std::int64_t> dims) {
  TensorShape s{{0, 0, 0, 0}, static_cast<std::int32_t>(dims.size())};
  int d = 0;
  for (std::int64_t e : dims) s.dims[d++] = e;
  return s;
}

// One operator call for extent n; returns the status and every output byte.
struct Case {
  const char* name;
  std::function<Output(int n)> run;
};

// Position by position, and every value by one value.
Output mul(int n) {
  const auto a = floats(n, 1), b = floats(n, 2);
  const TensorShape same = shape_of({n}), one = shape_of({1, 1, 1, 1});
  Output r;
  // The same b serves twice: {n} pairs it position by position, while {1, 1, 1, 1} uses only b[0].
  // Seed 2 puts the first special value at index 2, so b[0] is an ordinary number.
  for (const TensorShape* b_shape : {&same, &one}) {
    std::vector<float> out(n, 7.0f);
    append_status(&r, Mul(a.data(), &same, b.data(), b_shape, out.data()));
    append(&r, out);
  }
  return r;
}

// In place on b, as the older prediction network calls it.
Output mul_rows(int n) {
  const auto a = floats(6, 5);
  // b is both input and output, so it is built afresh on each run. Sharing it between the two
  // forms would feed the second one the first one's results.
  auto b = floats(6 * n, 6);
  const TensorShape sa = shape_of({2, 3}), sb = shape_of({2, 3, n});
  Output r;
  append_status(&r, Mul(a.data(), &sa, b.data(), &sb, b.data()));
  append(&r, b);
  return r;
}

Output add(int n) {
  const auto a = floats(n, 7), b = floats(n, 8);
  const TensorShape s = shape_of({1, n});
  std::vector<float> out(n, 7.0f);
  Output r;
  append_status(&r, Add(a.data(), &s, b.data(), &s, out.data(), &s));
  append(&r, out);
  return r;
}

Output relu(int n) {
  // Built on each run for the same reason as in mul_rows: the call overwrites its input.
  auto x = floats(n, 9);
  Output r;
  append_status(&r, Relu(x.data(), x.data(), n));
  append(&r, x);
  return r;
}

Output great_or_equal(int n) {
  const auto x = integers(n, 10);
  Output r;
  // Each threshold is also one of the special integers, so equality is tested as well as both
  // sides of it. With seed 10 all four are present from extent 19 on, where 128 sits at index 18.
  // The smallest 64-bit value as threshold lets every input pass.
  for (std::int64_t threshold : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{128},
                                 std::numeric_limits<std::int64_t>::min()}) {
    std::vector<std::uint8_t> out(n, 9);
    append_status(&r, GreatOrEqual(x.data(), n, threshold, out.data()));
    append(&r, out);
  }
  return r;
}

// Typed inputs of each Cast source type, drawn from the special floats and integers.
Bytes cast_source(const std::string& type, int n, unsigned seed) {
  Bytes in;
  if (type == "float32") {
    // A bound of 300 puts ordinary values outside the int8 range too, not just the special ones.
    const auto v = floats(n, seed, 300.0f);
    append_bytes(&in, v.data(), v.size());
    return in;
  }
  for (std::int64_t v : integers(n, seed)) {
    if (type == "int64") {
      append_bytes(&in, &v, 1);
    } else if (type == "int32") {
      // Narrowing keeps the low 32 bits, so 2^40 + 7 becomes 7 and 2147483648 becomes the smallest
      // int32.
      const auto t = static_cast<std::int32_t>(v);
      append_bytes(&in, &t, 1);
    } else {  // int8, bool: any byte
      // 128 becomes the byte for int8 -128, and -129 the byte for 127. The bool source gets the
      // same bytes, so values other than 0 and 1 occur there.
      const auto t = static_cast<std::uint8_t>(v);
      append_bytes(&in, &t, 1);
    }
  }
  return in;
}

Output cast_all_pairs(int n) {
  static const char* kTypes[] = {"int64", "float32", "bool", "int32", "int8"};
  Output r;
  for (const char* from : kTypes) {
    for (const char* to : kTypes) {
      const Bytes in = cast_source(from, n, static_cast<unsigned>(n));
      // Eight bytes per element suit the widest target, int64. Narrower targets leave a tail of
      // 0xA5, and since the whole buffer is recorded, a write into that tail by just one form
      // shows up.
      Bytes out(static_cast<std::size_t>(n) * 8, 0xA5);
      append_status(&r, Cast(in.data(), n, out.data(), from, to));
      // Float32 results go into bytes here as well, so in this case even NaNs must agree bit for
      // bit.
      r.bytes.insert(r.bytes.end(), out.begin(), out.end());
    }
  }
  // The bare int8 loop.
  const Bytes in = cast_source("int8", n, 11);
  std::vector<float> out(n, 7.0f);
  Cast_int8_to_float32(reinterpret_cast<const std::int8_t*>(in.data()), n, out.data());
  append(&r, out);
  return r;
}

Output broadcast_repeated_value(int n) {
  const auto x = floats(3, 12);
  // Three values spread over 2 * 3 * 2 * n elements: each fills a run of 2 * n, and the block of
  // three runs appears twice.
  const TensorShape in = shape_of({1, 3, 1, 1}), out_shape = shape_of({2, 3, 2, n});
  std::vector<float> out(12 * n, 7.0f);
  Output r;
  append_status(&r, BroadcastTensor(x.data(), &in, &out_shape, out.data()));
  append(&r, out);
  return r;
}

Output matmul_bias(int n) {
  // A 2 x 3 matrix times a 3 x n matrix, so n is the length of an output row and of the bias added
  // to it.
  const auto x = floats(2 * 3, 13), w = floats(3 * n, 14), bias = floats(n, 15);
  const TensorShape sx = shape_of({2, 3}), sw = shape_of({3, n}), sb = shape_of({n}),
                    so = shape_of({2, n});
  std::vector<float> out(2 * n, 7.0f);
  Output r;
  append_status(&r, MatMul(x.data(), &sx, w.data(), &sw, bias.data(), &sb, out.data(), &so));
  append(&r, out);
  return r;
}

// Rows around the four-row blocks, the extent n as the inner and the output extent.
Output gemm(int n) {
  Output r;
  // One and three rows never fill a block of four, four rows fill one exactly, and five leave one
  // over. w is square so that the same data and sizes are valid with and without trans_b.
  for (int rows : {1, 3, 4, 5}) {
    for (int trans_b : {0, 1}) {
      const auto x = floats(rows * n, 16 + rows), w = floats(n * n, 17), bias = floats(n, 18);
      std::vector<float> out(rows * n, 7.0f);
      append_status(&r, Gemm(x.data(), rows, n, w.data(), n, n, bias.data(), n, 0.75f, -1.25f,
                             trans_b, out.data(), rows, n));
      append(&r, out);
    }
  }
  return r;
}

// Both the contiguous (identity) and the strided (channels first) output layout.
Output mul_transpose_unfold(int n) {
  const auto a = floats(2 * 3, 19), b = floats(2 * 3 * n, 20);
  const TensorShape sa = shape_of({2, 3}), sb = shape_of({2, 3, n});
  Output r;
  // The output shapes are {2, 3, n}, {2, n, 3} and {n, 2, 3}, each 6 * n elements, so one buffer
  // size fits all three.
  for (const auto& perm : {std::vector<std::int32_t>{0, 1, 2}, std::vector<std::int32_t>{0, 2, 1},
                           std::vector<std::int32_t>{2, 0, 1}}) {
    std::vector<float> out(6 * n, 7.0f);
    append_status(&r, Mul_Transpose_unfold(a.data(), &sa, b.data(), &sb, perm.data(), out.data()));
    append(&r, out);
  }
  return r;
}

// A permutation whose output rows are contiguous input runs, and one whose rows are strided.
Output transposes(int n) {
  const auto x = floats(2 * 3 * n, 21);
  Output r;
  // Swapping the last two axes of {2, n, 1} gives {2, 1, n}, whose rows are contiguous in the
  // input. The same swap on {2, 3, n} steps n elements between neighbours. The single-axis shape
  // takes the identity permutation.
  for (const TensorShape& s : {shape_of({2, n, 1}), shape_of({2, 3, n}), shape_of({n})}) {
    const std::int32_t perm3[3] = {0, 2, 1};
    const std::int32_t perm1[1] = {0};
    const std::int32_t* perm = s.dim_num == 3 ? perm3 : perm1;
    std::vector<float> out(6 * n, 7.0f);
    append_status(&r, Transpose_Relu(x.data(), &s, perm, out.data()));
    append(&r, out);
    // Writes over the buffer Transpose_Relu just filled, so that result has to be appended before
    // this call.
    append_status(&r, Transpose(x.data(), &s, perm, out.data()));
    append(&r, out);
  }
  return r;
}

// n output channels per group (lanes and the remainder), several positions, with and without bias.
Output grouped_convolution(int n) {
  // The output size follows from the kernel moving one step at a time without padding: 3 - 2 + 1 =
  // 2 rows and 4 - 3 + 1 = 2 columns. Changing an extent here means working out h_out and w_out
  // again.
  const int groups = 2, c_in_pg = 3, kh = 2, kw = 3, h_in = 3, w_in = 4, h_out = 2, w_out = 2;
  const int c_out = groups * n;
  const auto x = floats(2 * groups * c_in_pg * h_in * w_in, 22);
  const auto w = floats(c_out * c_in_pg * kh * kw, 23);
  const auto bias = floats(c_out, 24);
  Output r;
  for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
    std::vector<float> out(2 * c_out * h_out * w_out, 7.0f);
    append_status(&r, group_conv2d_img2col(x.data(), w.data(), out.data(), b, 2, groups, n, h_out,
                                           w_out, c_in_pg, kh, kw, 1, 1, 0, 1, 1, 1, h_in, w_in,
                                           groups * c_in_pg, c_out));
    append(&r, out);
  }
  return r;
}

// Rows of the search's beam, E = 4n channels, ids with padding and token 0.
Output prediction_network(int n) {
  // rows cycles through 1 to 4 as n grows: extent 4 gives 1 row and extent 7 gives 4.
  const int rows = 1 + n % 4, ctx = 2, e = 4 * n, v = 6;
  std::vector<std::int64_t> ids(rows * ctx);
  // Ids run from -1 to 5 and then repeat. 5 is the last row of the six-row table, so v and the
  // modulus have to change together.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i % 7) - 1;
  const auto table = floats(v * e, 25), conv = floats(e * 4 * 2, 26), proj = floats(e * e, 27),
             bias = floats(e, 28);
  std::vector<float> out(rows * e, 7.0f);
  Output r;
  append_status(
      &r, decoder_merge_layers(ids.data(), "int64", rows, ctx, rows, ctx, e, table.data(), v, e,
                               conv.data(), proj.data(), bias.data(), out.data(), rows, e));
  append(&r, out);
  return r;
}

Output joint_network(int n) {
  // tokens is n + 3, so its remainder modulo four always differs from that of cols, and the two
  // extents never both divide evenly.
  const int rows = 1 + n % 4, cols = n, tokens = n + 3;
  const auto enc = floats(rows * cols, 29), dec = floats(rows * cols, 30),
             w = floats(tokens * cols, 31), bias = floats(tokens, 32);
  std::vector<float> out(rows * tokens, 7.0f);
  Output r;
  append_status(&r, joiner(enc.data(), rows, cols, dec.data(), rows, cols, out.data(), rows, tokens,
                           w.data(), tokens, cols, bias.data(), tokens, 1.0f, 1.0f, 1));
  append(&r, out);
  return r;
}

// A new entry must build its inputs from fixed seeds inside its function, since it is called once
// per form and both calls have to see the same data. It must also return zero statuses for every
// extent in kExtents.
const Case kCases[] = {
    {"Mul", mul},
    {"Mul rows in place", mul_rows},
    {"Add", add},
    {"Relu in place", relu},
    {"GreatOrEqual", great_or_equal},
    {"Cast every pair", cast_all_pairs},
    {"BroadcastTensor repeated value", broadcast_repeated_value},
    {"MatMul bias", matmul_bias},
    {"Gemm", gemm},
    {"Mul_Transpose_unfold", mul_transpose_unfold},
    {"Transpose_Relu and Transpose", transposes},
    {"group_conv2d_img2col", grouped_convolution},
    {"decoder_merge_layers", prediction_network},
    {"joiner", joint_network},
};

Output run_with(OpPath path, const Case& c, int n) {
  // The object needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // before c.run starts.
  ScopedOpPath scoped(path);
  return c.run(n);
}

// Comparing bytes keeps 0.0 and -0.0 apart, which == would treat as equal. The second test accepts
// two NaNs whose bits differ, while a NaN against a number still fails.
bool same_float(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(OperatorVectorForms, GiveTheScalarFormsBitsForEveryExtent) {
  for (const Case& c : kCases) {
    for (int n : kExtents) {
      const Output scalar = run_with(OpPath::kScalar, c, n);
      const Output vector = run_with(OpPath::kVector, c, n);
      const std::string where = std::string(c.name) + ", extent " + std::to_string(n);
      // Every call succeeded: a failed call would compare two untouched outputs.
      EXPECT_EQ(scalar.statuses, std::vector<std::int64_t>(scalar.statuses.size(), 0)) << where;
      EXPECT_EQ(scalar.statuses, vector.statuses) << where;
      EXPECT_EQ(scalar.bytes, vector.bytes) << where;
      // Stops the test on a mismatch, because the loop below indexes both vectors by the scalar
      // length.
      ASSERT_EQ(scalar.values.size(), vector.values.size()) << where;
      for (std::size_t i = 0; i < scalar.values.size(); ++i) {
        if (!same_float(scalar.values[i], vector.values[i])) {
          ADD_FAILURE() << where << ": value " << i << " of " << scalar.values.size() << " is "
                        << vector.values[i] << ", scalar " << scalar.values[i];
          // Only the first differing value is reported for a case and extent, and the remaining
          // extents still run.
          break;
        }
      }
    }
  }
}

}  // namespace
