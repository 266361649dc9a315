#include "encoder/kernels/activation_quantizer.h"

#include <math.h>
#include <string.h>

#include "encoder/frame/kernel_parallel.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"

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

namespace {

constexpr int kQuantizerLanes = kWidestFloatLanes;
using QuantizerLanes = FloatLanes<kQuantizerLanes>;
typedef int32_t CodeLanes __attribute__((vector_size(kQuantizerLanes * sizeof(int32_t))));
typedef int16_t OperandLanes __attribute__((vector_size(kQuantizerLanes * sizeof(int16_t))));

/* QuantizeElement in lanes: the same division, rounding, clamps (NaN to 255) and zero point;
 * code - zero_point is exact in float (both integers below 2^24), so it is taken there. */
inline OperandLanes QuantizeLanes(QuantizerLanes x, float scale, int32_t zero_point) {
  const QuantizerLanes steps = RoundLanes(x / SplatLanes<kQuantizerLanes>(scale));
  const QuantizerLanes v = steps + SplatLanes<kQuantizerLanes>(static_cast<float>(zero_point));
  const QuantizerLanes below = v < 255.0f ? v : SplatLanes<kQuantizerLanes>(255.0f);
  const QuantizerLanes code = below > 0.0f ? below : SplatLanes<kQuantizerLanes>(0.0f);
  const QuantizerLanes operand = code - SplatLanes<kQuantizerLanes>(static_cast<float>(zero_point));
  return __builtin_convertvector(__builtin_convertvector(operand, CodeLanes), OperandLanes);
}

}  // namespace

int QuantizeActivation(int16_t* codes, const float* activation, int32_t rows, int32_t width,
                       float scale, float minimum, KernelPath path) {
  // The zero point depends only on the two scalars, so every task sees the same value.
  const int32_t zero_point = QuantizeZeroPoint(scale, minimum);
  const int32_t vector_end = path == KernelPath::kVector ? width / kQuantizerLanes * kQuantizerLanes : 0;
  return ParallelFor(rows, [=](int32_t row) {
    const float* x = activation + static_cast<int64_t>(row) * width;
    int16_t* out = codes + static_cast<int64_t>(row) * width;
    for (int32_t i = 0; i < vector_end; i += kQuantizerLanes) {
      const OperandLanes q = QuantizeLanes(LoadLanes<kQuantizerLanes>(x + i), scale, zero_point);
      memcpy(out + i, &q, sizeof q);
    }
    for (int32_t i = vector_end; i < width; ++i) out[i] = QuantizeElement(x[i], scale, zero_point);
    return 0;
  });
}

}  // namespace zelkor
