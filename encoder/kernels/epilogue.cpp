/* Entries of the dequantizing epilogues that close every quantized linear layer. All share one
 * dequantization, y = fma(float(acc), s_x * w, bias[c]) with s_x * w formed first, and differ in
 * the tail their row names:
 *   plain          y (the reshape moves nothing)
 *   residual       p2 + y
 *   bypass         a + c * ((r + y) - a), the last step one fused multiply-add (p2 r, p3 a)
 *   cache append   the cache rows p2, then the new rows y
 *   softplus 4     shifted_softplus_4(y), guarded form
 *   gated cache    per channel: the cache columns p3, then a * sigmoid(g) of each new frame
 *                  (value a, gate g = the two halves of the product), +0.0 where p2 masks it
 * The rows (channels for the gated cache) are the parallel units. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/shifted_softplus.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

inline float Dequantize(int32_t acc, float factor, float bias) {
  return fmaf(static_cast<float>(acc), factor, bias);
}

/* 1 / (expf(0 - g) + 1), a true division, applied to the value by one multiplication. */
inline float GatedValue(float value, float gate) { return value * (1.0f / (expf(0.0f - gate) + 1.0f)); }

template <int R>
int RowTails(const KernelCall& call, float factor) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  auto acc = Input<row.id, 0>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(acc)::extent(0) == row.rows && decltype(acc)::extent(1) == row.width,
                "the row and the signature disagree");
  static_assert(decltype(out)::count() == int64_t{row.cache + row.rows} * row.width, "the output holds every row");
  const float* bias = row.bias;
  float* y = out.data();
  return ParallelFor(row.cache + row.rows, [&](int32_t i) {
    float* dst = y + static_cast<int64_t>(i) * row.width;
    if constexpr (row.tail == EpilogueTail::kCacheAppend) {
      if (i < row.cache) {
        const float* cache = Input<row.id, 2>(call).data() + static_cast<int64_t>(i) * row.width;
        for (int32_t c = 0; c < row.width; ++c) dst[c] = cache[c];
        return 0;
      }
    }
    const int32_t t = i - row.cache;
    for (int32_t c = 0; c < row.width; ++c) {
      const float v = Dequantize(acc(t, c), factor, bias[c]);
      if constexpr (row.tail == EpilogueTail::kResidual) {
        dst[c] = Input<row.id, 2>(call)[static_cast<int64_t>(t) * row.width + c] + v;
      } else if constexpr (row.tail == EpilogueTail::kBypass) {
        const int64_t at = static_cast<int64_t>(t) * row.width + c;
        const float a = Input<row.id, 3>(call)[at];
        const float z = Input<row.id, 2>(call)[at] + v;
        dst[c] = fmaf(z - a, row.bypass[c], a);
      } else if constexpr (row.tail == EpilogueTail::kShiftedSoftplus4) {
        dst[c] = ShiftedSoftplusGuarded(v, kShiftedSoftplus4);
      } else {
        dst[c] = v;
      }
    }
    return 0;
  });
}

/* Output channel c: the P cached columns, then frame t's gated value in column P + t. */
template <int R>
int GatedCache(const KernelCall& call, float factor) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  constexpr int32_t channels = row.width / 2;
  auto acc = Input<row.id, 0>(call);
  auto mask = Input<row.id, 2>(call);
  auto cache = Input<row.id, 3>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(out)::extent(1) == channels && decltype(out)::extent(2) == row.cache + row.rows &&
                    decltype(cache)::extent(2) == row.cache && decltype(mask)::extent(2) == row.rows,
                "the row and the signature disagree");
  const float* bias = row.bias;
  return ParallelFor(channels, [&](int32_t c) {
    for (int32_t j = 0; j < row.cache; ++j) out(0, c, j) = cache(0, c, j);
    for (int32_t t = 0; t < row.rows; ++t) {
      if (mask(0, c, t) != 0) {
        out(0, c, row.cache + t) = 0.0f;
        continue;
      }
      const float gate = Dequantize(acc(t, channels + c), factor, bias[channels + c]);
      const float value = Dequantize(acc(t, c), factor, bias[c]);
      out(0, c, row.cache + t) = GatedValue(value, gate);
    }
    return 0;
  });
}

template <int R>
int EpilogueBody(const KernelCall& call) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  const float factor = *Input<row.id, 1>(call).data() * row.step[0];
  if constexpr (row.tail == EpilogueTail::kGatedCache) {
    return GatedCache<R>(call, factor);
  } else {
    return RowTails<R>(call, factor);
  }
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::EpilogueBody<row>)
#include "encoder/network/epilogue_instances.inc"
#undef ZK_INSTANCE
