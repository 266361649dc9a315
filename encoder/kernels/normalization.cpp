/* Entries of the bias RMS normalisation: the four mean-square kernels
 * tvmgen_default_fused_subtract_power_mean (and _1 to _3), and the four scale kernels whose names
 * begin tvmgen_default_fused_power_multiply_multiply, which multiply a frame by
 * powf(ms, -0.5) * S and, at a stack's end, close the layer with its bypass and (for the slower
 * stacks) repeat the frames back to the 16-frame rate and mix them into the stream that entered
 * the stack. Every frame is one row of 80 channels. */
#include <math.h>
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

constexpr int32_t kChannels = 80;
// The single-precision value nearest 1/80 (slightly above it): a multiplication, never a division,
// so the low bits match the trained model's.
constexpr float kInverseChannels = 0.0125f;

/* Sum over the channels, in channel order from +0.0, of the rounded square of the rounded
 * deviation; each step rounds on its own (no fused multiply-add). */
inline float SquaredDeviationSum(const float* x, const float* bias) {
  float s = 0.0f;
  for (int32_t ch = 0; ch < kChannels; ++ch) {
    const float d = x[ch] - bias[ch];
    const float sq = d * d;
    s = s + sq;
  }
  return s;
}

// p0: frames [T, 1, 80] (or [1, T, 80]); T_divide: one mean square per frame.
template <int R>
int MeanSquareBody(const KernelCall& call) {
  constexpr MeanSquareRow row = kMeanSquareRows[R];
  auto x = Input<row.id, 0>(call);
  auto ms = Output<row.id>(call);
  static_assert(decltype(x)::count() == int64_t{row.frames} * kChannels && decltype(ms)::count() == row.frames,
                "the row and the signature disagree");
  // Shared by the two launches; the first launch's return orders its writes before the second's reads.
  float sums[row.frames];
  const int summed = ParallelFor(row.frames, [&](int32_t t) {
    sums[t] = SquaredDeviationSum(x.data() + t * kChannels, row.bias);
    return 0;
  });
  if (summed != 0) return summed;
  return ParallelFor(row.frames, [&](int32_t t) {
    ms[t] = sums[t] * kInverseChannels;
    return 0;
  });
}

/* The frame's factor: the C library's powf of the mean square as it is (no epsilon: a mean square
 * of 0 gives +infinity), times S with one rounding. */
inline float NormalizationFactor(float mean_square, float S) {
  const float m = powf(mean_square, -0.5f);
  return m * S;
}

// Front: out = x * m, rounded.
inline void NormalizeFrame(const float* x, float m, float* out) {
  for (int32_t ch = 0; ch < kChannels; ++ch) out[ch] = x[ch] * m;
}

/* Stack 0 end, a + c (x m - a): x m is never rounded on its own, it enters the first fused
 * multiply-add. */
inline void NormalizeBypassFrame(const float* x, const float* a, const float* c, float m, float* out) {
  for (int32_t ch = 0; ch < kChannels; ++ch) {
    const float d = fmaf(m, x[ch], -a[ch]);
    out[ch] = fmaf(c[ch], d, a[ch]);
  }
}

/* Stacks 1 and 2 end: the normalised frame y = x m (rounded), its bypass u = a + c (y - a), then
 * the combination e + g (u - e) with the 16-frame stream's row. */
inline void NormalizeCombineFrame(const float* x, const float* a, const float* e, const float* c,
                                  const float* g, float m, float* out) {
  for (int32_t ch = 0; ch < kChannels; ++ch) {
    const float y = x[ch] * m;
    const float d = y - a[ch];
    const float u = fmaf(c[ch], d, a[ch]);
    const float d2 = u - e[ch];
    out[ch] = fmaf(g[ch], d2, e[ch]);
  }
}

/* p0: mean squares of the source frames; p1: the frames; p2: the layer's input (bypass source);
 * p3: the 16-frame stream that entered the stack. One unit per output row r, read from source
 * frame r / repeat. */
template <int R>
int NormalizeBody(const KernelCall& call) {
  constexpr NormalizeRow row = kNormalizeRows[R];
  constexpr KernelId id = row.id;
  constexpr int32_t sources = row.out_rows / row.repeat;
  auto ms = Input<id, 0>(call);
  auto x = Input<id, 1>(call);
  auto out = Output<id>(call);
  static_assert(row.out_rows % row.repeat == 0 && decltype(ms)::count() == sources &&
                    decltype(x)::count() == int64_t{sources} * kChannels &&
                    decltype(out)::count() == int64_t{row.out_rows} * kChannels,
                "the row and the signature disagree");
  static_assert(KernelArgCount(id) == (row.form == NormForm::kFront         ? 3
                                       : row.form == NormForm::kStackBypass ? 4
                                                                             : 5),
                "the form and the signature disagree");
  return ParallelFor(row.out_rows, [&](int32_t r) {
    const int32_t q = r / row.repeat;
    const float m = NormalizationFactor(ms[q], row.S);
    const float* xq = x.data() + q * kChannels;
    float* y = out.data() + r * kChannels;
    if constexpr (row.form == NormForm::kFront) {
      NormalizeFrame(xq, m, y);
    } else if constexpr (row.form == NormForm::kStackBypass) {
      NormalizeBypassFrame(xq, Input<id, 2>(call).data() + q * kChannels, row.bypass, m, y);
    } else {
      NormalizeCombineFrame(xq, Input<id, 2>(call).data() + q * kChannels, Input<id, 3>(call).data() + r * kChannels,
                            row.bypass, row.combine, m, y);
    }
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::MeanSquareBody<row>)
#include "encoder/network/mean_square_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::NormalizeBody<row>)
#include "encoder/network/normalize_instances.inc"
#undef ZK_INSTANCE
