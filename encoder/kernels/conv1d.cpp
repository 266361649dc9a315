/* Entries of the depthwise one-dimensional convolutions of the convolution modules:
 *   - the causal convolutions tvmgen_default_fused_nn_conv1d_add and members: p0 X [1, C, P + T]
 *     (cache, then the new frames) into T_add Q [1, C, T] with P + 1 taps and no border;
 *   - the chunk convolutions tvmgen_default_fused_nn_conv1d_add_multiply_add and members: p0 N
 *     [1, C, T] with a zero border of h on each side and 2h + 1 taps, scaled per channel and frame
 *     and added to p1 Q into T_add Y [1, C, T].
 * Both stage their input in body scratch (one launch over the channels), then compute from it (a
 * second launch), so the taps never test for the border. Each returns 0, the first failed launch's
 * result, or -1 when the scratch cannot be taken or returned.
 *
 * The vector form's lanes are consecutive frames of one channel, each lane in the scalar form's
 * order. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* One channel's staged columns: `border` zeros, the input's `in_len` values, `border` zeros. */
template <int32_t InLen, int32_t Border>
inline void StageChannel(const float* in, float* staged) {
  for (int32_t j = 0; j < Border; ++j) staged[j] = 0.0f;
  for (int32_t j = 0; j < InLen; ++j) staged[Border + j] = in[j];
  for (int32_t j = 0; j < Border; ++j) staged[Border + InLen + j] = 0.0f;
}

/* conv[t] = sum over taps k (ascending, from +0.0, one fused multiply-add each) of
 * w[k] * staged[t + k], then + bias. The tap loop is outside so every frame keeps that order
 * while the frames form the vector lanes. */
template <int32_t Frames, int32_t Taps, KernelPath P>
inline void ConvolveChannel(const float* staged, const float* w, float bias, float* conv) {
  if constexpr (P == KernelPath::kVector) {
    constexpr int N = LanesFor(Frames);
    constexpr int32_t V = Frames / N;
    static_assert(Frames % N == 0, "the frames are whole vectors");
    FloatLanes<N> acc[V] = {};
    for (int32_t k = 0; k < Taps; ++k) {
      const FloatLanes<N> wk = SplatLanes<N>(w[k]);
#pragma GCC unroll 4
      for (int32_t v = 0; v < V; ++v) acc[v] = FusedMultiplyAdd(wk, LoadLanes<N>(staged + v * N + k), acc[v]);
    }
    for (int32_t v = 0; v < V; ++v) StoreLanes(conv + v * N, acc[v] + SplatLanes<N>(bias));
  } else {
    float acc[Frames];
    for (int32_t t = 0; t < Frames; ++t) acc[t] = 0.0f;
    for (int32_t k = 0; k < Taps; ++k) {
      const float wk = w[k];
      for (int32_t t = 0; t < Frames; ++t) acc[t] = fmaf(wk, staged[t + k], acc[t]);
    }
    for (int32_t t = 0; t < Frames; ++t) conv[t] = acc[t] + bias;
  }
}

/* y[t] = fma(scale[t], conv[t], causal[t]). */
template <int32_t Frames, KernelPath P>
inline void ScaledAdd(const float* scale, const float* conv, const float* causal, float* y) {
  int32_t t = 0;
  if constexpr (P == KernelPath::kVector) {
    constexpr int N = LanesFor(Frames);
    for (; t + N <= Frames; t += N) {
      StoreLanes(y + t, FusedMultiplyAdd(LoadLanes<N>(scale + t), LoadLanes<N>(conv + t), LoadLanes<N>(causal + t)));
    }
  }
  for (; t < Frames; ++t) y[t] = fmaf(scale[t], conv[t], causal[t]);
}

struct Conv1dKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call);
};

template <int R, KernelPath P>
int Conv1dKind::Body(const KernelCall& call) {
  constexpr Conv1dRow row = kConv1dRows[R];
  constexpr int32_t C = row.channels;
  constexpr int32_t T = row.out_len;
  constexpr int32_t staged_len = row.in_len + 2 * row.border;
  auto x = Input<row.id, 0>(call);
  auto y = Output<row.id>(call);
  static_assert(decltype(x)::extent(1) == C && decltype(x)::extent(2) == row.in_len &&
                    decltype(y)::extent(1) == C && decltype(y)::extent(2) == T,
                "the row and the signature disagree");
  static_assert(staged_len == T + row.taps - 1, "the taps must leave exactly T outputs");
  static_assert(row.scratch_bytes == static_cast<int64_t>(C) * staged_len * sizeof(float),
                "the scratch holds every staged channel");

  ScratchBuffer scratch(call.dev_id, row.scratch_bytes);
  if (!scratch.ok()) return -1;
  float* staged = scratch.as<float>();

  int status = ParallelFor(C, [&](int32_t c) {
    StageChannel<row.in_len, row.border>(&x(0, c, 0), staged + c * staged_len);
    return 0;
  });
  if (status != 0) return status;

  status = ParallelFor(C, [&](int32_t c) {
    float conv[T];
    ConvolveChannel<T, row.taps, P>(staged + c * staged_len, row.weights + c * row.taps, row.bias[c], conv);
    if constexpr (row.scaled_add) {
      auto causal = Input<row.id, 1>(call);
      ScaledAdd<T, P>(row.scale + c * T, conv, &causal(0, c, 0), &y(0, c, 0));
    } else {
      for (int32_t t = 0; t < T; ++t) y(0, c, t) = conv[t];
    }
    return 0;
  });
  if (status != 0) return status;
  return scratch.Release();
}

}  // namespace

int RunConv1dBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<Conv1dKind, kConv1dRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::Conv1dKind, row>))
#include "encoder/network/conv1d_instances.inc"
#undef ZK_INSTANCE
