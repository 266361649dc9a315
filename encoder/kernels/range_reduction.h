/* The range of an activation and the per-tensor scale of its 8-bit codes. */
#ifndef ZELKOR_ENCODER_KERNELS_RANGE_REDUCTION_H
#define ZELKOR_ENCODER_KERNELS_RANGE_REDUCTION_H

#include <stdint.h>

#include "encoder/kernels/kernel_path.h"

namespace zelkor {

/* Starting values of the folds: the most negative and the largest finite float, not infinities. */
constexpr float kRangeMaximumStart = -0x1.fffffep127f;  // bits 0xFF7FFFFF
constexpr float kRangeMinimumStart = 0x1.fffffep127f;   // bits 0x7F7FFFFF
/* The float nearest 1/255 (bits 0x3B808081); the scale multiplies by it rather than divide. */
constexpr float kScaleFactor = 0x1.010102p-8f;

/* Serial folds in index order: the running value is kept only while it compares greater (less)
 * than the element, so a NaN element replaces it and the next element replaces the NaN, and of
 * two equal elements the later one stays (-0.0 after +0.0, or the reverse).
 *
 * The vector form folds lanes of every N-th element and then the lanes; that gives the serial
 * fold's bits wherever the order cannot show (no NaN seen, the result not a zero), and the serial
 * fold runs otherwise. */
float RangeMaximum(const float* x, int64_t count, KernelPath path);
float RangeMinimum(const float* x, int64_t count, KernelPath path);

/* (max(maximum, 0) - min(minimum, 0)) * kScaleFactor, each step rounded once; NaN stays NaN. */
float ActivationScale(float maximum, float minimum);

}  // namespace zelkor

#endif
