#pragma once
// The overflow-free part of a softplus: out[i] = log(exp(-|s - x[i]|) + a) for one-element s
// and a; with s = 0 and a = 1 this is log(1 + exp(-|x|)).
#include <cstdint>

#include "ops/tensor_shape.h"

// x and out must agree in dim_num and element count; s and a must hold one element each.
// Failures print on standard output and return -1001 before anything is written.
std::int64_t Sub_Abs_Neg_Exp_Add_Log(const float* x, const TensorShape* x_shape, const float* s,
                                     const TensorShape* s_shape, const float* a,
                                     const TensorShape* a_shape, float* out,
                                     const TensorShape* out_shape);
