/*
 * Recomputes a convolutional front end from one input chunk to its projected output and compares
 * the result of nearly every operator with a stored dump. Each step works on the output computed
 * by the step before it, not on the dump, so an early error carries into the later comparisons.
 * Check does the comparing: it notes the worst result in the Run that g_run points to and tells
 * the caller whether to go on. A small mismatch lets the run continue, while a divergence or an
 * unreadable dump ends it. encoder_embed_reference_check_in has to set g_run before RunSteps
 * starts, because the steps share the folder and the result through it and not through parameters.
 */
#include "tools/frontend_check/frontend_check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "model/model_reference_arrays.h"
#include "ops/add.h"
#include "ops/broadcast_binary.h"
#include "ops/concat.h"
#include "ops/gather.h"
#include "ops/group_conv2d.h"
#include "ops/matmul.h"
#include "ops/mul.h"
#include "ops/slice.h"
#include "ops/sub_abs_neg_exp_add_log.h"
#include "ops/transpose.h"
#include "tools/compare_report.h"

namespace {

// Besides being the shift of the activation, this value is passed as the 1 inside log(1 + e^-|a|),
// through the scalar `one`. Changing it would alter both places.
constexpr float kOffsetFront = 1.0f;
constexpr float kOffsetPointwise = 4.0f;
constexpr float kSlope = 0.08f;
// Equals log(1 + e^-1), the softplus at -1, so the front activation maps 0 to 0: softplus(0 - 1) -
// 0.08 * 0 - 0.3132617 = 0.
constexpr float kConstantFront = 0.3132617f;  // bits 0x3EA063D6
// Unlike the front constant this does not cancel the value at 0: softplus(-4) is about 0.01815, so
// the pointwise activation gives about -0.0169 there.
constexpr float kConstantPointwise = 0.035f;

// s{} zeroes dim_num first, so it serves as the write position and ends as the number of
// dimensions. The list must not be longer than dims can hold.
TensorShape Shape(std::initializer_list<std::int64_t> dims) {
  TensorShape s{};
  for (std::int64_t d : dims) s.dims[s.dim_num++] = d;
  return s;
}

// Elements of a shape the caller hands in, or -1 when it describes no tensor of a sane size.
std::int64_t ValidCount(const TensorShape* shape) {
  // The cap is 2^28 elements. A null shape, a failed count and an empty tensor all give -1, so
  // callers need only test for a value below 1.
  std::int64_t count = -1;
  if (shape == nullptr || !shape_element_count(*shape, std::int64_t{1} << 28, &count) || count < 1) return -1;
  return count;
}

// A plain product without limit or sign checks, unlike ValidCount. A shape with no dimensions
// counts as 1 element, and a zero extent gives 0.
std::int64_t Count(const TensorShape& s) {
  std::int64_t n = 1;
  for (std::int32_t k = 0; k < s.dim_num; ++k) n *= s.dims[k];
  return n;
}

// A one-element operand.
struct Scalar {
  // The operators take a value and its shape by separate pointers, so both are kept in one object
  // that must outlive the call. Shape [1] lets the value combine with a tensor of any extents.
  explicit Scalar(float v) : value(v), shape(Shape({1})) {}
  float value;
  TensorShape shape;
};

// The folder of the references of the run on this thread, and the worst result so far.
struct Run {
  // Check appends the file name directly, so a folder that is not empty has to end in a slash.
  std::string dir = kFrontendReferenceDir;
  std::int32_t worst = kCompareEqual;
};
// Points to a Run on the stack of encoder_embed_reference_check_in and is null outside such a
// call. Being thread-local, it keeps runs on different threads from mixing their folders and
// results.
thread_local Run* g_run = nullptr;

// Compares one step's output with its dump; false once the run must stop.
bool Check(const float* data, const TensorShape& shape, const char* file, const char* label) {
  // Stands in when no run is active on this thread, so that the dumps are then looked for in the
  // default folder.
  Run fallback;
  Run& run = g_run != nullptr ? *g_run : fallback;
  const std::string path = run.dir + file;
  const std::int32_t result = compare_with_raw_file(path.c_str(), data, "float", static_cast<std::int32_t>(Count(shape)), label);
  if (result == kCompareFailed) {
    run.worst = kCompareFailed;
    return false;
  }
  // kCompareFailed is -1, lower than every other result, so a plain maximum would let a later 0 or
  // 1 hide it. Otherwise the highest value stays: results 0, 1, 0 leave 1.
  if (run.worst != kCompareFailed && result > run.worst) run.worst = result;
  return result != kCompareDiverged;
}

std::int32_t Worst() { return g_run != nullptr ? g_run->worst : kCompareEqual; }

// A zero-filled buffer of a shape's elements.
struct Tensor {
  // The size is taken from the argument s. As an example, [1, 8, 43, 80] allocates 27520 floats.
  explicit Tensor(const TensorShape& s) : shape(s), values(static_cast<size_t>(Count(s)), 0.0f) {}
  float* data() { return values.data(); }
  TensorShape shape;
  std::vector<float> values;
};

// group_conv2d over NCHW tensors whose extents the shapes give.
std::int64_t Convolve(const Tensor& in, const float* weight, const TensorShape& weight_shape, const float* bias,
                      Tensor* out, int groups, int stride_h, int stride_w, int pad_w) {
  // Channel counts come from the weight's first extent and the input's second, and are divided by
  // groups for the per-group sizes: 32 and 8 with one group, 1 and 1 for 128 channels in 128
  // groups. The output extents are read from out->shape, not worked out here, so the caller must
  // size it to match kernel, stride and padding. Height is not padded.
  const int c_out = static_cast<int>(weight_shape.dims[0]);
  const int c_in = static_cast<int>(in.shape.dims[1]);
  return group_conv2d(in.values.data(), weight, out->data(), bias, 1, groups, c_out / groups,
                      static_cast<int>(out->shape.dims[2]), static_cast<int>(out->shape.dims[3]), c_in / groups,
                      static_cast<int>(weight_shape.dims[2]), static_cast<int>(weight_shape.dims[3]), stride_h,
                      stride_w, 0, pad_w, 1, 1, static_cast<int>(in.shape.dims[2]),
                      static_cast<int>(in.shape.dims[3]), c_in, c_out);
}

struct StepFiles {
  const char* file;
  const char* label;
};

// The activation after the first and the second convolution (offset 1), each of its seven operators
// compared with its dump (`files`).
bool ActivateAndCheck(const Tensor& conv, Tensor* out, const StepFiles (&files)[7]) {
  // Computes softplus(x - 1) - 0.08x - 0.3132617, using softplus(a) = max(a, 0) + log(1 + e^-|a|),
  // which avoids the overflow of e^a for large a. With x = 3: a = 2, the maximum is 2, the log
  // term 0.1269, the sum 2.1269; less 0.24 it is 1.8869, and less the constant 1.5737.
  const Scalar one(kOffsetFront), zero(0.0f), slope(kSlope), constant(kConstantFront);
  Tensor a(conv.shape), b(conv.shape), l(conv.shape), k(conv.shape), e(conv.shape);
  Sub(conv.values.data(), &conv.shape, &one.value, &one.shape, a.data(), &a.shape);
  if (!Check(a.data(), a.shape, files[0].file, files[0].label)) return false;
  Max(&zero.value, &zero.shape, a.data(), &a.shape, b.data(), &b.shape);
  if (!Check(b.data(), b.shape, files[1].file, files[1].label)) return false;
  // Works on the shifted input a, not on the maximum in b, since the log term needs |a| for
  // negative values too.
  Sub_Abs_Neg_Exp_Add_Log(a.data(), &a.shape, &zero.value, &zero.shape, &one.value, &one.shape, l.data(), &l.shape);
  if (!Check(l.data(), l.shape, files[2].file, files[2].label)) return false;
  // Writes the sum over the maximum, which has already been compared. This relies on Add accepting
  // an output that is also its first operand.
  Add(b.data(), &b.shape, l.data(), &l.shape, b.data(), &b.shape);
  if (!Check(b.data(), b.shape, files[3].file, files[3].label)) return false;
  // The slope applies to the unshifted convolution output, not to a.
  Mul(conv.values.data(), &conv.shape, &slope.value, &slope.shape, k.data());
  if (!Check(k.data(), k.shape, files[4].file, files[4].label)) return false;
  Sub(b.data(), &b.shape, k.data(), &k.shape, e.data(), &e.shape);
  if (!Check(e.data(), e.shape, files[5].file, files[5].label)) return false;
  Sub(e.data(), &e.shape, &constant.value, &constant.shape, out->data(), &out->shape);
  return Check(out->data(), out->shape, files[6].file, files[6].label);
}

// The position of an entry ties it to an operator in ActivateAndCheck, so the order must stay Sub,
// Max, Log, Add, Mul, Sub, Sub. A single dump covers the fused Sub_Abs_Neg_Exp_Add_Log call. An
// entry left out would become null pointers, which Check cannot turn into a path.
constexpr StepFiles kConv3Files[7] = {
    {"conv_conv.3_Sub_output_0.raw", "[conv_conv_3_Sub_output_0] c_vs_python:\t"},
    {"conv_conv.3_Max_output_0.raw", "[conv_conv_3_Max_output_0] c_vs_python:\t"},
    {"conv_conv.3_Log_output_0.raw", "[conv_conv_3_Log_output_0] c_vs_python:\t"},
    {"conv_conv.3_Add_1_output_0.raw", "[conv_conv_3_Add_1_output_0] c_vs_python:\t"},
    {"conv_conv.3_Mul_output_0.raw", "[conv_conv_3_Mul_output_0] c_vs_python:\t"},
    {"conv_conv.3_Sub_2_output_0.raw", "[conv_conv_3_Sub_2_output_0] c_vs_python:\t"},
    {"conv_conv.3_Sub_3_output_0.raw", "[conv_conv_3_Sub_3_output_0] c_vs_python:\t"},
};
constexpr StepFiles kConv6Files[7] = {
    {"conv_conv.6_Sub_output_0.raw", "[conv_conv_6_Sub_output_0] c_vs_python:\t"},
    {"conv_conv.6_Max_output_0.raw", "[conv_conv_6_Max_output_0] c_vs_python:\t"},
    {"conv_conv.6_Log_output_0.raw", "[conv_conv_6_Sub_Abs_Neg_Exp_Add_Log_output_0] c_vs_python:\t"},
    {"conv_conv.6_Add_1_output_0.raw", "[conv_conv_6_Add_1_output_0] c_vs_python:\t"},
    {"conv_conv.6_Mul_output_0.raw", "[conv_conv.6_Mul_output0] c_vs_python:\t"},
    {"conv_conv.6_Sub_2_output_0.raw", "[conv_conv_6_Sub_2_output_0] c_vs_python:\t"},
    {"conv_conv.6_Sub_3_output_0.raw", "[conv_conv_6_Sub_3_output_0] c_vs_python:\t"},
};

// Every step of the check in order, stopping at the first that diverges.
std::int32_t RunSteps(const float* x) {
  // The caller's buffer must hold at least 45 * 80 = 3600 floats; the loop below copies them all.
  const TensorShape x_shape = Shape({1, 1, 45, 80});
  Tensor input(x_shape);
  for (size_t i = 0; i < input.values.size(); ++i) input.values[i] = x[i];

  // A 3x3 kernel without height padding takes 45 rows to 43, while one column of padding on each
  // side keeps the width at 80.
  Tensor c1(Shape({1, 8, 43, 80})), y8(c1.shape);
  Convolve(input, harness_conv0_weight, Shape({8, 1, 3, 3}), harness_conv0_bias, &c1, 1, 1, 1, 1);
  if (!Check(c1.data(), c1.shape, "conv_conv.0_Conv_output_0.raw", "[encoder_embed_conv_0_output] c_vs_python:\t") ||
      !ActivateAndCheck(c1, &y8, kConv3Files)) {
    return Worst();
  }
  // Stride 2 both ways: (43 - 3) / 2 + 1 = 21 rows and (80 - 3) / 2 + 1 = 39 columns, with the
  // division rounded down.
  Tensor c9(Shape({1, 32, 21, 39})), y16(c9.shape);
  Convolve(y8, harness_conv4_weight, Shape({32, 8, 3, 3}), harness_conv4_bias, &c9, 1, 2, 2, 0);
  if (!Check(c9.data(), c9.shape, "conv_conv.4_Conv_output_0.raw", "[conv_conv_4_Conv_output_0] c_vs_python:\t") ||
      !ActivateAndCheck(c9, &y16, kConv6Files)) {
    return Worst();
  }
  // Stride 2 in width only: 21 - 2 = 19 rows and (39 - 3) / 2 + 1 = 19 columns.
  Tensor c17(Shape({1, 128, 19, 19})), y18(c17.shape), y(c17.shape);
  Convolve(y16, harness_conv7_weight, Shape({128, 32, 3, 3}), harness_conv7_bias, &c17, 1, 1, 2, 0);
  if (!Check(c17.data(), c17.shape, "conv_conv.7_Conv_output_0.raw", "[conv_conv_7_Conv_output_0] c_vs_python:\t")) {
    return Worst();
  }
  const Scalar one(kOffsetFront), zero(0.0f), slope(kSlope), constant(kConstantFront);
  // Runs the first six operators of the activation in one call, so only their final result is
  // compared here. The constant is not part of that call and is subtracted afterwards.
  activation_block(c17.data(), &c17.shape, &one.value, &one.shape, &zero.value, &zero.shape, &zero.value, &zero.shape,
                   &one.value, &one.shape, &slope.value, &slope.shape, y18.data(), &y18.shape);
  if (!Check(y18.data(), y18.shape, "conv_conv.9_Sub_2_output_0.raw", "[conv_conv_9_Sub_2] c_vs_python:\t")) {
    return Worst();
  }
  Sub(y18.data(), &y18.shape, &constant.value, &constant.shape, y.data(), &y.shape);
  if (!Check(y.data(), y.shape, "conv_conv.9_Sub_3_output_0.raw", "[conv_conv_9_Sub_3] c_vs_py:\t")) return Worst();

  // The slice bounds from the shape vector, as float32: 19 - 3 = 16 and 19.
  const float shape_vector[4] = {1.0f, 128.0f, 19.0f, 19.0f};
  const TensorShape vector_shape = Shape({4});
  const std::int64_t index = 2;
  const TensorShape index_shape = Shape({1});
  float g = 0.0f;
  Gather(shape_vector, &vector_shape, &index, &index_shape, &g);
  // Whole numbers this small are exact in float32, so the casts back to integers lose nothing.
  const std::int64_t h = static_cast<std::int64_t>(g - 3.0f);
  const std::int64_t end = static_cast<std::int64_t>(g);

  const std::int64_t axis = 2, step = 1, zero_start = 0, residual_end = 16;
  // Keeps rows 0 to 15 of y. The depthwise convolution below also yields 16 rows, and its row i is
  // centred on row i of y, so the two line up when they are added.
  Tensor r(Shape({1, 128, 16, 19}));
  Slice(y.data(), &y.shape, &axis, &zero_start, &residual_end, &step, 1, r.data(), &r.shape);
  if (!Check(r.data(), r.shape, "Slice_output_0.raw", "[Slice] c_vs_py:\t")) return Worst();
  // Puts 3 cached rows in front of the 19 new ones, giving 22. harness_embed_states must hold 128
  // * 3 * 19 = 7296 floats.
  const TensorShape cached_shape = Shape({1, 128, 3, 19});
  Tensor joined(Shape({1, 128, 22, 19}));
  Concat(harness_embed_states, &cached_shape, y.data(), &y.shape, 2, joined.data(), &joined.shape);
  if (!Check(joined.data(), joined.shape, "Concat_output_0.raw", "[conv_conv_9_Concat_output_0] c_vs_py:\t")) {
    return Worst();
  }
  // Rows 16 to 18 of the joined tensor are rows 13 to 15 of y, the last three that the residual
  // slice keeps.
  Tensor next_cache(Shape({1, 128, end - h, 19}));
  Slice(joined.data(), &joined.shape, &axis, &h, &end, &step, 1, next_cache.data(), &next_cache.shape);
  if (!Check(next_cache.data(), next_cache.shape, "new_embed_states.raw", "[Slice_1_output_0:new_embed_states] c_vs_py:\t")) {
    return Worst();
  }
  Tensor d(Shape({1, 128, 16, 19}));
  // One 7x7 filter per channel: 22 - 6 = 16 rows, and 3 columns of padding on each side keep the
  // width at 19.
  Convolve(joined, harness_depthwise_weight, Shape({128, 1, 7, 7}), harness_depthwise_bias, &d, 128, 1, 1, 3);
  if (!Check(d.data(), d.shape, "Conv_output_0.raw", "[conv_output_0] c_vs_py:\t")) return Worst();

  const Scalar offset(kOffsetPointwise), tail(kConstantPointwise);
  const TensorShape w1_shape = Shape({384, 128, 1, 1}), w2_shape = Shape({128, 384, 1, 1});
  Tensor q(Shape({1, 128, 16, 19}));
  // A mismatch of at most 1.0 goes on to the last part. After a divergence or a failed comparison
  // the run ends here, as q may not have been written.
  if (pointwise_block_reference_check(d.data(), &d.shape, harness_pointwise_conv1_weight, &w1_shape,
                                      harness_pointwise_conv1_bias, &offset.value, &offset.shape, &zero.value,
                                      &zero.shape, &zero.value, &zero.shape, &one.value, &one.shape, &slope.value,
                                      &slope.shape, &tail.value, &tail.shape, harness_pointwise_conv2_weight, &w2_shape,
                                      harness_pointwise_conv2_bias, q.data(), &q.shape) == kCompareDiverged ||
      Worst() == kCompareFailed) {
    return Worst();
  }
  const std::int32_t permutation[4] = {0, 2, 1, 3};
  const TensorShape projection_shape = Shape({2432, 128});
  Tensor o(Shape({1, 16, 128}));
  const long tail_status = embed_out_reference_check(r.data(), &r.shape, q.data(), &q.shape, o.data(), &o.shape,
                                                     permutation, harness_projection_weight, &projection_shape);
  // Codes below -1, such as -1001 for a bad shape, become kCompareFailed, so that callers get a
  // CompareResult value.
  if (tail_status < kCompareFailed) return kCompareFailed;
  return Worst();
}

}  // namespace

long activation_block(const float* x, const TensorShape* x_shape, const float* c, const TensorShape* c_shape,
                      const float* z, const TensorShape* z_shape, const float* s, const TensorShape* s_shape,
                      const float* a, const TensorShape* a_shape, const float* m, const TensorShape* m_shape,
                      float* out, const TensorShape* out_shape) {
  if (x_shape == nullptr || out_shape == nullptr || ValidCount(x_shape) < 1) {
    std::fprintf(stderr, "activation_block error: the input needs a valid shape\n");
    return -1001;
  }
  // Each scratch buffer has the element count of x. t must stay unchanged until the log term is
  // done, because both the maximum and that term read it; p then takes the sum in place.
  std::vector<float> t(static_cast<size_t>(ValidCount(x_shape)));
  std::vector<float> p(t.size()), q(t.size()), v(t.size());
  std::int64_t status = Sub(x, x_shape, c, c_shape, t.data(), x_shape);
  // From here each operator runs only while the status is 0, so the first failure is what gets
  // returned and out is left unwritten.
  if (status == 0) status = Max(t.data(), x_shape, z, z_shape, p.data(), x_shape);
  if (status == 0) status = Sub_Abs_Neg_Exp_Add_Log(t.data(), x_shape, s, s_shape, a, a_shape, q.data(), x_shape);
  if (status == 0) status = Add(p.data(), x_shape, q.data(), x_shape, p.data(), x_shape);
  if (status == 0) status = Mul(x, x_shape, m, m_shape, v.data());
  if (status == 0) status = Sub(p.data(), x_shape, v.data(), x_shape, out, out_shape);
  return static_cast<long>(status);
}

long pointwise_block_reference_check(const float* input, const TensorShape* input_shape, const float* weight1,
                                     const TensorShape* weight1_shape, const float* bias1, const float* offset,
                                     const TensorShape* offset_shape, const float* zero, const TensorShape* zero_shape,
                                     const float* s, const TensorShape* s_shape, const float* one,
                                     const TensorShape* one_shape, const float* slope, const TensorShape* slope_shape,
                                     const float* constant, const TensorShape* constant_shape, const float* weight2,
                                     const TensorShape* weight2_shape, const float* bias2, float* output,
                                     const TensorShape* output_shape) {
  if (input == nullptr || input_shape == nullptr || weight1_shape == nullptr || weight2_shape == nullptr ||
      output_shape == nullptr || input_shape->dim_num != 4 || weight1_shape->dim_num != 4 ||
      weight2_shape->dim_num != 4 || output_shape->dim_num != 4) {
    std::fprintf(stderr, "pointwise_block_reference_check error: four-dimensional shapes are needed\n");
    return -1001;
  }
  Tensor in(*input_shape);
  for (size_t i = 0; i < in.values.size(); ++i) in.values[i] = input[i];
  // Channels come from the first weight, height and width from the output. That holds because both
  // convolutions use stride 1 and no padding, and their kernels are expected to be 1x1.
  Tensor p(Shape({1, weight1_shape->dims[0], output_shape->dims[2], output_shape->dims[3]}));
  Tensor a(p.shape), b(p.shape), l(p.shape), k(p.shape), u(p.shape);
  Tensor q(*output_shape);
  Convolve(in, weight1, *weight1_shape, bias1, &p, 1, 1, 1, 0);
  if (!Check(p.data(), p.shape, "pointwise_conv1_Conv_output_0.raw", "pointwise_conv1/Conv")) return Worst();
  Sub(p.data(), &p.shape, offset, offset_shape, a.data(), &a.shape);
  if (!Check(a.data(), a.shape, "activation_Sub_output_0.raw", "Pw_to_Pw_blk_Sub")) return Worst();
  Max(a.data(), &a.shape, zero, zero_shape, b.data(), &b.shape);
  if (!Check(b.data(), b.shape, "activation_Max_output_0.raw", "activation/Max")) return Worst();
  Sub_Abs_Neg_Exp_Add_Log(a.data(), &a.shape, s, s_shape, one, one_shape, l.data(), &l.shape);
  if (!Check(l.data(), l.shape, "activation_Log_output_0.raw", "activation/Sub_1")) return Worst();
  Add(b.data(), &b.shape, l.data(), &l.shape, u.data(), &u.shape);
  if (!Check(u.data(), u.shape, "activation_Add_1_output_0.raw", "activation/Add_1")) return Worst();
  Mul(p.data(), &p.shape, slope, slope_shape, k.data());
  if (!Check(k.data(), k.shape, "activation_Mul_output_0.raw", "activation/Mul")) return Worst();
  // This and the next subtraction overwrite u, so each result has to be compared before the
  // following call.
  Sub(u.data(), &u.shape, k.data(), &k.shape, u.data(), &u.shape);
  if (!Check(u.data(), u.shape, "activation_Sub_2_output_0.raw", "activation/Sub_2")) return Worst();
  Sub(u.data(), &u.shape, constant, constant_shape, u.data(), &u.shape);
  if (!Check(u.data(), u.shape, "activation_Sub_3_output_0.raw", "activation/Sub_3")) return Worst();
  Convolve(u, weight2, *weight2_shape, bias2, &q, 1, 1, 1, 0);
  // output is filled only once the steps before the second convolution have passed; an earlier
  // return leaves it untouched.
  for (size_t i = 0; i < q.values.size(); ++i) output[i] = q.values[i];
  Check(q.data(), q.shape, "pointwise_conv2_Conv_output_0.raw", "pointwise_conv2/Conv");
  return Worst();
}

long embed_out_reference_check(const float* residual, const TensorShape* residual_shape, const float* block,
                               const TensorShape* block_shape, float* output, const TensorShape* output_shape,
                               const std::int32_t* permutation, const float* weight, const TensorShape* weight_shape) {
  if (residual_shape == nullptr || residual_shape->dim_num != 4 || ValidCount(residual_shape) < 1) {
    std::fprintf(stderr, "embed_out_reference_check error: a four-dimensional residual is needed\n");
    return -1001;
  }
  Tensor s(*residual_shape);
  Add(residual, residual_shape, block, block_shape, s.data(), &s.shape);
  if (!Check(s.data(), s.shape, "Add_1_output_0.raw", "Add_1")) return Worst();
  TensorShape t_shape = s.shape;
  // The mask keeps the index within 0 to 3 whatever the permutation holds. With {0, 2, 1, 3}, [1,
  // 128, 16, 19] becomes [1, 16, 128, 19].
  for (int k = 0; k < 4; ++k) t_shape.dims[k] = s.shape.dims[permutation[k] & 3];
  Tensor t(t_shape);
  Transpose(s.data(), &s.shape, permutation, t.data());
  if (!Check(t.data(), t.shape, "Transpose_output_0.raw", "/Transpose")) return Worst();
  // Joins the last two extents without moving data, since they are contiguous in C order: [1, 16,
  // 128, 19] is read as [1, 16, 2432], matching the 2432 rows of the projection weight. The first
  // extent is taken to be 1.
  const TensorShape rows = Shape({1, t_shape.dims[1], t_shape.dims[2] * t_shape.dims[3]});
  const std::int64_t status = MatMul(t.data(), &rows, weight, weight_shape, nullptr, nullptr, output, output_shape);
  // A failed product is reported by its own status, before its output could be compared.
  if (status != 0) return static_cast<long>(status);
  Check(output, *output_shape, "out_MatMul_output_0.raw", "out/MatMul");
  return Worst();
}

std::int32_t encoder_embed_reference_check_in(const float* x, const char* reference_dir) {
  if (x == nullptr) {
    std::fprintf(stderr, "encoder_embed_reference_check error: no input\n");
    return kCompareFailed;
  }
  Run run;
  if (reference_dir != nullptr) {
    run.dir = reference_dir;
    // The name "dumps" becomes "dumps/". An empty name stays empty, which makes the paths relative
    // to the working directory.
    if (!run.dir.empty() && run.dir.back() != '/') run.dir += '/';
  }
  Run* outer = g_run;
  g_run = &run;
  const std::int32_t result = RunSteps(x);
  // run ends with this function, so the pointer must be put back before returning. Restoring the
  // former value, not null, keeps an enclosing run on the same thread intact.
  g_run = outer;
  return result;
}

std::int32_t encoder_embed_reference_check(const float* x) { return encoder_embed_reference_check_in(x, nullptr); }
