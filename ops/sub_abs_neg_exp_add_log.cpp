/*
 * Applies one scalar formula to each element of x, with a single s and a shared by all of them.
 * The entry point checks the pointers, counts the four shapes, compares the counts and only then
 * writes.
 */
#include "ops/sub_abs_neg_exp_add_log.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "ops/ops_status.h"
#include "ops/shape_counts.h"

namespace {

// |s - x| in single precision, the exponential and the logarithm in double precision, each
// rounded to single precision, the addition in single precision.
float sub_abs_neg_exp_add_log(float x, float s, float a) {
  // For x = 2, s = 0 and a = 1, d is 2, t about 0.1353, u about 1.1353 and the result about
  // 0.1269.
  const float d = std::fabs(s - x);
  const float t = static_cast<float>(std::exp(-static_cast<double>(d)));
  const float u = t + a;
  return static_cast<float>(std::log(static_cast<double>(u)));
}

}  // namespace

std::int64_t Sub_Abs_Neg_Exp_Add_Log(const float* x, const TensorShape* x_shape, const float* s,
                                     const TensorShape* s_shape, const float* a,
                                     const TensorShape* a_shape, float* out,
                                     const TensorShape* out_shape) {
  static constexpr char kName[] = "Sub_Abs_Neg_Exp_Add_Log";
  const void* pointers[8] = {x, x_shape, s, s_shape, a, a_shape, out, out_shape};
  for (int p = 0; p < 8; ++p) {
    if (!op_check_ptr(pointers[p], kName, 2386 + p)) {
      return kOpInvalidArgument;
    }
  }
  std::int64_t counts[4] = {0, 0, 0, 0};
  // The slots follow this list (x, out, s, a), not the parameter order. The 32-bit limit lets the
  // messages below cast counts to int without loss.
  if (!count_shapes({x_shape, out_shape, s_shape, a_shape}, kCountLimit32, kName, counts)) {
    return kOpInvalidArgument;
  }
  // Extents are not compared one by one: {2, 6} and {3, 4} pass as 12 elements each.
  if (x_shape->dim_num != out_shape->dim_num || counts[0] != counts[1]) {
    std::fprintf(stdout,
                 "错误：输入输出维度或元素数不一致！(input_dim_num=%d ?= output_dim_num=%d) or "
                 "(input_elt_total:%d ?= output_elt_total:%d)\n",
                 x_shape->dim_num, out_shape->dim_num, static_cast<int>(counts[0]),
                 static_cast<int>(counts[1]));
    return kOpInvalidArgument;
  }
  if (counts[2] != 1 || counts[3] != 1) {
    std::fprintf(stdout,
                 "错误：Sub或Add的元素数不正确！(sub_elt_total=%d ?= 1) or (add_elt_total=%d ?= "
                 "1) 暂只支持这两个Tensor为1个元素\n",
                 static_cast<int>(counts[2]), static_cast<int>(counts[3]));
    return kOpInvalidArgument;
  }
  // Two shapes that describe no tensor both count -1 and compare equal, so -1 can arrive here and
  // must become 0 elements.
  const std::size_t count = counts[0] > 0 ? static_cast<std::size_t>(counts[0]) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = sub_abs_neg_exp_add_log(x[i], s[0], a[0]);
  }
  return kOpOk;
}
