// A step-by-step re-computation of the encoder's convolutional front end with the float tensor
// operators and the harness's own weights, each step compared with a reference dump of the same
// step (raw float32 files). It checks the operators and the recipe; no export reaches it, so it and its
// weights stay out of the shared library (zk_frontend_check, for tests and tools).
#ifndef ORVEL_ZELKOR_TOOLS_FRONTEND_CHECK_FRONTEND_CHECK_H
#define ORVEL_ZELKOR_TOOLS_FRONTEND_CHECK_FRONTEND_CHECK_H

#include <cstdint>

#include "ops/tensor_shape.h"

// Where the reference dumps are looked for unless a caller names another folder (relative to the
// working directory).
constexpr char kFrontendReferenceDir[] = "../tools/reference_encoder_dumps/outputs/";

// Runs the 36 steps on x (float32 [1, 1, 45, 80]) against the dumps in reference_dir (NULL: the
// default), stopping after the first step that diverges. Returns the worst comparison result
// (compare_report.h): 0 every step equal within the tolerance, 1 some values differ by at most 1.0,
// 2 a step diverged (the run stopped there), -1 a reference could not be read or a buffer had.
std::int32_t encoder_embed_reference_check_in(const float* x, const char* reference_dir);
std::int32_t encoder_embed_reference_check(const float* x);

// y = softplus(x - c) - m * x, operator by operator: Sub, Max with z, Sub_Abs_Neg_Exp_Add_Log with
// s and a, Add, Mul, Sub. The constants are one-element tensors. Returns the first failing
// operator's status, else 0.
long activation_block(const float* x, const TensorShape* x_shape, const float* c, const TensorShape* c_shape,
                      const float* z, const TensorShape* z_shape, const float* s, const TensorShape* s_shape,
                      const float* a, const TensorShape* a_shape, const float* m, const TensorShape* m_shape,
                      float* out, const TensorShape* out_shape);

// The pointwise block (128 -> 384, shifted softplus with offset 4, 384 -> 128), each step compared
// with its dump in the default folder. Returns the worst comparison result as above.
long pointwise_block_reference_check(const float* input, const TensorShape* input_shape, const float* weight1,
                                     const TensorShape* weight1_shape, const float* bias1, const float* offset,
                                     const TensorShape* offset_shape, const float* zero, const TensorShape* zero_shape,
                                     const float* s, const TensorShape* s_shape, const float* one,
                                     const TensorShape* one_shape, const float* slope, const TensorShape* slope_shape,
                                     const float* constant, const TensorShape* constant_shape, const float* weight2,
                                     const TensorShape* weight2_shape, const float* bias2, float* output,
                                     const TensorShape* output_shape);

// The residual, the transposition and the projection, each compared with its dump in the default
// folder. Returns the projection's status when it fails, -1001 when a buffer cannot be had, else the
// worst comparison result.
long embed_out_reference_check(const float* residual, const TensorShape* residual_shape, const float* block,
                               const TensorShape* block_shape, float* output, const TensorShape* output_shape,
                               const std::int32_t* permutation, const float* weight, const TensorShape* weight_shape);

#endif
