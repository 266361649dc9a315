/* The activation quantizer: float activations to 16-bit operands (8-bit code minus zero point)
 * under the activation's scale and minimum. */
#ifndef ZELKOR_ENCODER_KERNELS_ACTIVATION_QUANTIZER_H
#define ZELKOR_ENCODER_KERNELS_ACTIVATION_QUANTIZER_H

#include <stdint.h>

#include "encoder/kernels/kernel_path.h"

namespace zelkor {

/* IEEE minNum and maxNum: when exactly one operand is NaN the other one is the result. */
inline float MinNum(float a, float b) { return (a < b || b != b) ? a : b; }
inline float MaxNum(float a, float b) { return (a > b || b != b) ? a : b; }

/* The code range: NaN and +inf give 255, -inf gives 0. */
inline float ClampCode(float v) { return MaxNum(MinNum(v, 255.0f), 0.0f); }

/* clamp(0 - minimum / scale) rounded half away from zero: 0 to 255 (255 for a NaN quotient). */
int32_t QuantizeZeroPoint(float scale, float minimum);

/* clamp(round-half-away(x / scale) + zero_point) - zero_point, a true division. */
int16_t QuantizeElement(float x, float scale, int32_t zero_point);

/* codes[r][w] = QuantizeElement(activation[r][w]) for `rows` rows of `width`, one row per unit
 * over the runtime's parallel tasks, in the given form (the vector form: whole vectors of a row
 * in lanes, each lane QuantizeElement's operations; the rest of the row as the scalar form).
 * Returns the launch's result. */
int QuantizeActivation(int16_t* codes, const float* activation, int32_t rows, int32_t width,
                       float scale, float minimum, KernelPath path = KernelPath::kVector);

}  // namespace zelkor

#endif
