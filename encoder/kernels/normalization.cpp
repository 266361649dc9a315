/* Entries of the bias RMS normalisation: the four mean-square kernels
 * tvmgen_default_fused_subtract_power_mean (and _1 to _3), and the four scale kernels whose names
 * begin tvmgen_default_fused_power_multiply_multiply, which multiply a frame by
 * powf(ms, -0.5) * S and, at a stack's end, close the layer with its bypass and (for the slower
 * stacks) repeat the frames back to the 16-frame rate and mix them into the stream that entered
 * the stack. Every frame is one row of 80 channels.
 *
 * The vector forms' lanes are consecutive frames of a task's units for the mean square (each lane
 * one frame's serial chain over the channels) and consecutive channels of one frame for the
 * scale, each lane in the scalar form's order; the factor's powf stays one call per frame. */
#include <math.h>
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

constexpr int32_t kChannels = 80;
// The single-precision value nearest 1/80 (slightly above it): a multiplication, never a division,
// so the low bits match the trained model's.
constexpr float kInverseChannels = 0.0125f;
constexpr int kLanes = LanesFor(kChannels);
static_assert(kChannels % kLanes == 0, "a frame is whole vectors");
using Lanes = FloatLanes<kLanes>;

/* First channel the scalar loop of a frame starts at: all of them in the scalar form, none in the
 * vector form. */
template <KernelPath P>
constexpr int32_t kScalarFrom = P == KernelPath::kVector ? kChannels : 0;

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

/* The same sums for kFrameLanes consecutive frames, a frame per lane: each lane is one frame's
 * own chain, so the chains overlap instead of running one after another. */
constexpr int kFrameLanes = 4;
inline void SquaredDeviationSums(const float* x, const float* bias, float* sums) {
  using FrameLanes = FloatLanes<kFrameLanes>;
  FrameLanes s = {};
  for (int32_t ch = 0; ch < kChannels; ++ch) {
    FrameLanes v;
    for (int k = 0; k < kFrameLanes; ++k) v[k] = x[k * kChannels + ch];
    const FrameLanes d = v - SplatLanes<kFrameLanes>(bias[ch]);
    s = s + d * d;
  }
  StoreLanes(sums, s);
}

// p0: frames [T, 1, 80] (or [1, T, 80]); T_divide: one mean square per frame.
struct MeanSquareKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int MeanSquareKind::Body(const KernelCall& call) {
  constexpr MeanSquareRow row = kMeanSquareRows[R];
  auto x = Input<row.id, 0>(call);
  auto ms = Output<row.id>(call);
  static_assert(decltype(x)::count() == int64_t{row.frames} * kChannels && decltype(ms)::count() == row.frames,
                "the row and the signature disagree");
  // Shared by the two launches; the first launch's return orders its writes before the second's reads.
  float sums[row.frames];
  const int summed = ParallelForRanges(row.frames, [&](TaskRange range) {
    int32_t t = range.begin;
    if constexpr (P == KernelPath::kVector) {
      for (; t + kFrameLanes <= range.end; t += kFrameLanes) {
        SquaredDeviationSums(x.data() + t * kChannels, row.bias, sums + t);
      }
    }
    for (; t < range.end; ++t) sums[t] = SquaredDeviationSum(x.data() + t * kChannels, row.bias);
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
template <KernelPath P>
inline void NormalizeFrame(const float* x, float m, float* out) {
  const Lanes mv = SplatLanes<kLanes>(m);
  for (int32_t ch = 0; ch < kScalarFrom<P>; ch += kLanes) StoreLanes(out + ch, LoadLanes<kLanes>(x + ch) * mv);
  for (int32_t ch = kScalarFrom<P>; ch < kChannels; ++ch) out[ch] = x[ch] * m;
}

/* Stack 0 end, a + c (x m - a): x m is never rounded on its own, it enters the first fused
 * multiply-add. */
template <KernelPath P>
inline void NormalizeBypassFrame(const float* x, const float* a, const float* c, float m, float* out) {
  const Lanes mv = SplatLanes<kLanes>(m);
  for (int32_t ch = 0; ch < kScalarFrom<P>; ch += kLanes) {
    const Lanes ac = LoadLanes<kLanes>(a + ch);
    const Lanes d = FusedMultiplyAdd(mv, LoadLanes<kLanes>(x + ch), -ac);
    StoreLanes(out + ch, FusedMultiplyAdd(LoadLanes<kLanes>(c + ch), d, ac));
  }
  for (int32_t ch = kScalarFrom<P>; ch < kChannels; ++ch) {
    const float d = fmaf(m, x[ch], -a[ch]);
    out[ch] = fmaf(c[ch], d, a[ch]);
  }
}

/* Stacks 1 and 2 end: the normalised frame y = x m (rounded), its bypass u = a + c (y - a), then
 * the combination e + g (u - e) with the 16-frame stream's row. */
template <KernelPath P>
inline void NormalizeCombineFrame(const float* x, const float* a, const float* e, const float* c,
                                  const float* g, float m, float* out) {
  const Lanes mv = SplatLanes<kLanes>(m);
  for (int32_t ch = 0; ch < kScalarFrom<P>; ch += kLanes) {
    const Lanes ac = LoadLanes<kLanes>(a + ch), ec = LoadLanes<kLanes>(e + ch);
    const Lanes y = LoadLanes<kLanes>(x + ch) * mv;
    const Lanes u = FusedMultiplyAdd(LoadLanes<kLanes>(c + ch), y - ac, ac);
    StoreLanes(out + ch, FusedMultiplyAdd(LoadLanes<kLanes>(g + ch), u - ec, ec));
  }
  for (int32_t ch = kScalarFrom<P>; ch < kChannels; ++ch) {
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
struct NormalizeKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int NormalizeKind::Body(const KernelCall& call) {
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
      NormalizeFrame<P>(xq, m, y);
    } else if constexpr (row.form == NormForm::kStackBypass) {
      NormalizeBypassFrame<P>(xq, Input<id, 2>(call).data() + q * kChannels, row.bypass, m, y);
    } else {
      NormalizeCombineFrame<P>(xq, Input<id, 2>(call).data() + q * kChannels, Input<id, 3>(call).data() + r * kChannels,
                            row.bypass, row.combine, m, y);
    }
    return 0;
  });
}

}  // namespace

int RunMeanSquareBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<MeanSquareKind, kMeanSquareRowCount>(member, path, call);
}

int RunNormalizeBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<NormalizeKind, kNormalizeRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::MeanSquareKind, row>))
#include "encoder/network/mean_square_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::NormalizeKind, row>))
#include "encoder/network/normalize_instances.inc"
#undef ZK_INSTANCE
