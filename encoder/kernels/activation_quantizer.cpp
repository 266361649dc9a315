#include "encoder/kernels/activation_quantizer.h"

#include <math.h>

#include "encoder/frame/kernel_parallel.h"

namespace zelkor {

int32_t QuantizeZeroPoint(float scale, float minimum) {
  const float quotient = minimum / scale;
  const float v = ClampCode(0.0f - quotient);
  return static_cast<int32_t>(roundf(v));
}

int16_t QuantizeElement(float x, float scale, int32_t zero_point) {
  const float steps = roundf(x / scale);  // NaN and infinities pass unchanged
  const float code = ClampCode(steps + static_cast<float>(zero_point));
  return static_cast<int16_t>(static_cast<int32_t>(code) - zero_point);
}

int QuantizeActivation(int16_t* codes, const float* activation, int32_t rows, int32_t width,
                       float scale, float minimum) {
  // The zero point depends only on the two scalars, so every task sees the same value.
  const int32_t zero_point = QuantizeZeroPoint(scale, minimum);
  return ParallelFor(rows, [=](int32_t row) {
    const float* x = activation + static_cast<int64_t>(row) * width;
    int16_t* out = codes + static_cast<int64_t>(row) * width;
    for (int32_t i = 0; i < width; ++i) out[i] = QuantizeElement(x[i], scale, zero_point);
    return 0;
  });
}

}  // namespace zelkor
