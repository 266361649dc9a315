/* Entries of the six two-dimensional convolutions of the convolutional front end:
 *   - the activated convolutions, one long name and its members __1 .. __3
 *     (tvmgen_default_fused_nn_conv2d_add_subtract_maximum_subtract_less_negative_where_negative_exp_a_...):
 *     the three 3x3 convolutions (shifted softplus 1) and the 1x1 128 -> 384 one (shifted softplus 4);
 *   - tvmgen_default_fused_nn_conv2d_add: the 7x7 depthwise convolution over the joined rows;
 *   - tvmgen_default_fused_nn_conv2d_add_add: the 1x1 384 -> 128 convolution plus a residual.
 *
 * Every output is S = sum over the group's input channels i, then kh, then kw, of W * P, from
 * +0.0 with one fused multiply-add per tap; then the bias; then the row's tail. P is p0 with
 * border_w zero columns on each side of the width; time has no border. These orders fix the low
 * bits, so every staging below keeps them.
 *
 * Each body has two forms of its arithmetic (KernelPath): the scalar reference and the vector
 * form the kernels run, whose lanes are other outputs (the output channels of a weight block,
 * consecutive positions of a pointwise convolution, or the channels of a depthwise group), each
 * lane in the reference's order; the staging, the scratch and the launches are shared.
 *
 * Each returns 0, -1 when scratch cannot be had or returned, or a failed launch's result at
 * once (later launches never run on half-written scratch). */
#include "encoder/kernels/conv2d.h"

#include <math.h>
#include <stdint.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/shifted_softplus.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* Geometry of row R, checked against the kernel's signature at compile time. */
template <int R>
struct ConvShape {
  static constexpr Conv2dRow row = kConv2dRows[R];
  using In = ArgView<row.id, 0>;
  using Out = ArgView<row.id, kOutputArg<row.id>>;

  static constexpr int32_t kGroupIn = row.in_channels / row.groups;  // input channels one sum reads
  static constexpr int32_t kTaps = row.kernel_h * row.kernel_w;
  static constexpr int32_t kPaddedW = row.in_w + 2 * row.border_w;
  static constexpr int32_t kBlockWeights = kGroupIn * kTaps * row.block;  // floats of one weight block

  static_assert(In::rank() == 4 && In::extent(1) == row.in_channels && In::extent(2) == row.in_h &&
                    In::extent(3) == row.in_w,
                "the row and the input's signature disagree");
  static_assert(Out::rank() == 4 && Out::extent(1) == row.out_channels && Out::extent(2) == row.out_h &&
                    Out::extent(3) == row.out_w,
                "the row and the output's signature disagree");
  static_assert(row.in_channels % row.groups == 0 && row.out_channels % row.groups == 0);
  static_assert(row.out_channels % row.block == 0);
  static_assert((row.out_h - 1) * row.stride_h + row.kernel_h <= row.in_h, "no border in time");
  static_assert((row.out_w - 1) * row.stride_w + row.kernel_w <= kPaddedW, "windows stay in the border");
};

/* The finished sum plus the bias, then the tail; `residual` is read by the residual form only. */
template <ConvTail Tail>
inline float BiasAndTail(float sum, float bias, float residual) {
  const float x = sum + bias;
  if constexpr (Tail == ConvTail::kShiftedSoftplus1) {
    return ShiftedSoftplusOverflowFree(x, kShiftedSoftplus1);
  } else if constexpr (Tail == ConvTail::kShiftedSoftplus4) {
    return ShiftedSoftplusOverflowFree(x, kShiftedSoftplus4);
  } else if constexpr (Tail == ConvTail::kResidual) {
    return x + residual;
  } else {
    return x;
  }
}

/* count floats from source to staged in whole vectors, then one by one: short runs, which a call
 * of the C library's copy would cost more than they move. */
inline void CopyFloats(const float* source, float* staged, int32_t count) {
  constexpr int N = kWidestFloatLanes;
  int32_t j = 0;
  for (; j + N <= count; j += N) StoreLanes(staged + j, LoadLanes<N>(source + j));
  for (; j < count; ++j) staged[j] = source[j];
}

/* One row of p0 (one channel, one time row) into its staged row, border zeros included. */
template <int R>
inline void StageInputRow(const float* source, float* staged) {
  constexpr Conv2dRow row = kConv2dRows[R];
  for (int32_t j = 0; j < row.border_w; ++j) staged[j] = 0.0f;
  for (int32_t j = 0; j < row.in_w; ++j) staged[row.border_w + j] = source[j];
  for (int32_t j = row.border_w + row.in_w; j < ConvShape<R>::kPaddedW; ++j) staged[j] = 0.0f;
}

/* The finished sum of output channel o at flat output index `at`, through the bias and the tail. */
template <int R>
inline void WriteOutput(float sum, int32_t o, int64_t at, const float* residual, float* out) {
  constexpr Conv2dRow row = kConv2dRows[R];
  float r = 0.0f;
  if constexpr (row.tail == ConvTail::kResidual) r = residual[at];
  out[at] = BiasAndTail<row.tail>(sum, row.bias[o], r);
}

/* The lane form of BiasAndTail over a group of K vectors in place (the group lets the activation
 * overlap independent vectors): every lane its scalar form's operations. */
template <ConvTail Tail, int K, typename L>
inline void BiasAndTailLanes(L (&x)[K], const L (&bias)[K], const L (&residual)[K]) {
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) x[k] = x[k] + bias[k];
  if constexpr (Tail == ConvTail::kShiftedSoftplus1) {
    ShiftedSoftplusOverflowFreeLanes(x, kShiftedSoftplus1);
  } else if constexpr (Tail == ConvTail::kShiftedSoftplus4) {
    ShiftedSoftplusOverflowFreeLanes(x, kShiftedSoftplus4);
  } else if constexpr (Tail == ConvTail::kResidual) {
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) x[k] = x[k] + residual[k];
  }
}

/* Scalar reference. Output row h of weight block `blk`: every column and every channel of the
 * block at once, the sums in a stack array so the block's weights for one tap are read once per
 * row. */
template <int R>
inline void ScalarBlockRow(const float* staged, int32_t blk, int32_t h, const float* residual, float* out) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t B = row.block;
  float acc[row.out_w][B] = {};  // every sum starts at +0.0
  const float* block_weights = row.weights + blk * Shape::kBlockWeights;
  for (int32_t i = 0; i < Shape::kGroupIn; ++i) {
    for (int32_t kh = 0; kh < row.kernel_h; ++kh) {
      const float* in_row = staged + (i * row.in_h + h * row.stride_h + kh) * Shape::kPaddedW;
      for (int32_t kw = 0; kw < row.kernel_w; ++kw) {
        const float* w = block_weights + ((i * row.kernel_h + kh) * row.kernel_w + kw) * B;
        for (int32_t c = 0; c < row.out_w; ++c) {
          const float p = in_row[c * row.stride_w + kw];
          for (int32_t b = 0; b < B; ++b) acc[c][b] = fmaf(w[b], p, acc[c][b]);
        }
      }
    }
  }
  for (int32_t b = 0; b < B; ++b) {
    const int32_t o = blk * B + b;
    const int64_t first = (static_cast<int64_t>(o) * row.out_h + h) * row.out_w;
    for (int32_t c = 0; c < row.out_w; ++c) WriteOutput<R>(acc[c][b], o, first + c, residual, out);
  }
}

/* Runs step(width, first) over [0, kCount) in steps of kWidth, then once for the kCount % kWidth
 * left; the width comes as a std::integral_constant, so a step is a template of its width. */
template <int32_t kWidth, int32_t kCount, typename Step>
inline void ForEachStep(Step&& step) {
  int32_t first = 0;
  for (; first + kWidth <= kCount; first += kWidth) step(std::integral_constant<int32_t, kWidth>{}, first);
  if constexpr (kCount % kWidth > 0) step(std::integral_constant<int32_t, kCount % kWidth>{}, first);
}

/* Accumulators of one pointwise vector step: about twelve, which with the inputs of a channel and
 * one broadcast weight fit the sixteen vector registers of x86-64; and the vector registers a
 * step of the other staged members may fill. */
constexpr int32_t kStepAccumulators = 12;
#if defined(__aarch64__)
constexpr int32_t kStepRegisters = 32;
#else
constexpr int32_t kStepRegisters = 16;
#endif

/* Vector form. Columns c0 .. c0 + C - 1 of output row h of weight block `blk`: the block's
 * B channels lie in V vectors of N lanes, so one tap's weights are B consecutive floats; each
 * input value is broadcast to every lane. Lane k of vector v runs channel blk * B + N v + k in the
 * reference's order: i, then kh, then kw, from +0.0, one fused multiply-add per tap. */
template <int R, int32_t C>
inline void VectorBlockColumns(const float* staged, int32_t blk, int32_t h, int32_t c0, const float* residual,
                               float* out) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t B = row.block;
  constexpr int N = LanesFor(B);
  constexpr int32_t V = B / N;
  static_assert(B % N == 0, "a weight block is whole vectors");
  FloatLanes<N> acc[C * V] = {};  // [c][v]; every sum starts at +0.0
  const float* block_weights = row.weights + blk * Shape::kBlockWeights;
  for (int32_t i = 0; i < Shape::kGroupIn; ++i) {
    for (int32_t kh = 0; kh < row.kernel_h; ++kh) {
      const float* in_row =
          staged + (i * row.in_h + h * row.stride_h + kh) * Shape::kPaddedW + c0 * row.stride_w;
      // The kernel row's weights stay in registers while each column takes its taps kw in
      // order: an input value two neighbouring windows share is then loaded once, not once per
      // tap, and the accumulators are not spilled.
      const float* w = block_weights + (i * row.kernel_h + kh) * row.kernel_w * B;
      FloatLanes<N> wv[row.kernel_w * V];
#pragma GCC unroll 12
      for (int32_t k = 0; k < row.kernel_w * V; ++k) wv[k] = LoadLanes<N>(w + k * N);
#pragma GCC unroll 12
      for (int32_t c = 0; c < C; ++c) {
#pragma GCC unroll 3
        for (int32_t kw = 0; kw < row.kernel_w; ++kw) {
          const FloatLanes<N> p = SplatLanes<N>(in_row[c * row.stride_w + kw]);
#pragma GCC unroll 4
          for (int32_t v = 0; v < V; ++v) acc[c * V + v] = FusedMultiplyAdd(wv[kw * V + v], p, acc[c * V + v]);
        }
      }
    }
  }
  // The tail in lanes (channels) over the whole step, in place, each lane then stored at its own
  // channel's place. The residual is read by the residual form only.
  constexpr int64_t kChannelStride = static_cast<int64_t>(row.out_h) * row.out_w;
  FloatLanes<N> bias[C * V];
  FloatLanes<N> r[C * V];
  for (int32_t v = 0; v < V; ++v) {
    const int32_t o0 = blk * B + v * N;
    const int64_t first = (static_cast<int64_t>(o0) * row.out_h + h) * row.out_w + c0;
    for (int32_t c = 0; c < C; ++c) {
      bias[c * V + v] = LoadLanes<N>(row.bias + o0);
      if constexpr (row.tail == ConvTail::kResidual) {
        for (int32_t k = 0; k < N; ++k) r[c * V + v][k] = residual[first + k * kChannelStride + c];
      }
    }
  }
  BiasAndTailLanes<row.tail>(acc, bias, r);
  for (int32_t v = 0; v < V; ++v) {
    const int64_t first = (static_cast<int64_t>(blk * B + v * N) * row.out_h + h) * row.out_w + c0;
    for (int32_t c = 0; c < C; ++c) {
#pragma GCC unroll 8
      for (int32_t k = 0; k < N; ++k) out[first + k * kChannelStride + c] = acc[c * V + v][k];
    }
  }
}

/* Vector form of a whole output row: full steps of C columns, then the remaining columns. A step
 * holds its accumulators, a kernel row's weights and one broadcast input in the vector registers;
 * the row is cut into steps of nearly equal width, as a narrow last step leaves too
 * few independent sums to cover the fused multiply-add's latency. */
template <int R>
inline void VectorBlockRow(const float* staged, int32_t blk, int32_t h, const float* residual, float* out) {
  constexpr Conv2dRow row = kConv2dRows[R];
  constexpr int32_t V = row.block / LanesFor(row.block);
  constexpr int32_t kFits = (kStepRegisters - 1 - row.kernel_w * V) / V;
  constexpr int32_t kWidest = kFits > 1 ? kFits : 1;
  constexpr int32_t kSteps = (row.out_w + kWidest - 1) / kWidest;
  constexpr int32_t C = (row.out_w + kSteps - 1) / kSteps;
  ForEachStep<C, row.out_w>([&](auto columns, int32_t c0) {
    VectorBlockColumns<R, decltype(columns)::value>(staged, blk, h, c0, residual, out);
  });
}

/* A 1 x 1 convolution of stride 1 without border: output position t * out_w + f reads only
 * position t * in_w + f of each staged channel, and both run on as one line. */
template <int R>
constexpr bool kPointwise = kConv2dRows[R].kernel_h == 1 && kConv2dRows[R].kernel_w == 1 &&
                            kConv2dRows[R].stride_h == 1 && kConv2dRows[R].stride_w == 1 &&
                            kConv2dRows[R].border_w == 0;

/* Vector form of a pointwise block, positions p0 .. p0 + U N - 1 of every channel of the block:
 * the lanes are N consecutive positions, loaded as they lie in the staged channel, and each
 * weight is broadcast, so a step reads U vectors and B weights for B U fused multiply-adds.
 * Lane k of vector u of channel b runs output (blk * B + b, p0 + N u + k) in the reference's
 * order: input channel i ascending from +0.0. */
template <int R, int32_t U>
inline void VectorPointwisePositions(const float* staged, int32_t blk, int32_t p0, const float* residual,
                                     float* out) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t B = row.block;
  constexpr int N = kWidestFloatLanes;
  constexpr int32_t kPositions = row.out_h * row.out_w;
  FloatLanes<N> acc[B * U] = {};  // [b][u]; every sum starts at +0.0
  const float* block_weights = row.weights + blk * Shape::kBlockWeights;  // [i][B]
  for (int32_t i = 0; i < Shape::kGroupIn; ++i) {
    const float* in = staged + i * kPositions + p0;
    FloatLanes<N> x[U];
#pragma GCC unroll 12
    for (int32_t u = 0; u < U; ++u) x[u] = LoadLanes<N>(in + u * N);
#pragma GCC unroll 16
    for (int32_t b = 0; b < B; ++b) {
      const FloatLanes<N> w = SplatLanes<N>(block_weights[i * B + b]);
#pragma GCC unroll 12
      for (int32_t u = 0; u < U; ++u) acc[b * U + u] = FusedMultiplyAdd(w, x[u], acc[b * U + u]);
    }
  }
  // The tail in lanes (positions of one channel) over the whole step, in place, stored as they
  // lie. The residual is read by the residual form only.
  FloatLanes<N> bias[B * U];
  FloatLanes<N> r[B * U];
  for (int32_t b = 0; b < B; ++b) {
    const int32_t o = blk * B + b;
    const int64_t first = static_cast<int64_t>(o) * kPositions + p0;
    for (int32_t u = 0; u < U; ++u) {
      bias[b * U + u] = SplatLanes<N>(row.bias[o]);
      if constexpr (row.tail == ConvTail::kResidual) r[b * U + u] = LoadLanes<N>(residual + first + u * N);
    }
  }
  BiasAndTailLanes<row.tail>(acc, bias, r);
  for (int32_t b = 0; b < B; ++b) {
    const int64_t first = static_cast<int64_t>(blk * B + b) * kPositions + p0;
    for (int32_t u = 0; u < U; ++u) StoreLanes(out + first + u * N, acc[b * U + u]);
  }
}

/* Vector form of a whole pointwise block: full steps of U vectors per channel, then the rest. */
template <int R>
inline void VectorPointwiseBlock(const float* staged, int32_t blk, const float* residual, float* out) {
  constexpr Conv2dRow row = kConv2dRows[R];
  constexpr int N = kWidestFloatLanes;
  constexpr int32_t kPositions = row.out_h * row.out_w;
  constexpr int32_t U = row.block >= kStepAccumulators ? 1 : kStepAccumulators / row.block;
  static_assert(kPositions % N == 0, "the positions are whole vectors");
  static_assert(ConvShape<R>::kPaddedW == row.out_w && row.in_h == row.out_h, "staged channels are the positions");
  ForEachStep<U, kPositions / N>([&](auto vectors, int32_t first_vector) {
    VectorPointwisePositions<R, decltype(vectors)::value>(staged, blk, first_vector * N, residual, out);
  });
}

/* Every output of weight block `blk`. */
template <int R, KernelPath P>
inline void ComputeBlock(const float* staged, int32_t blk, const float* residual, float* out) {
  constexpr Conv2dRow row = kConv2dRows[R];
  if constexpr (P == KernelPath::kScalar) {
    for (int32_t h = 0; h < row.out_h; ++h) ScalarBlockRow<R>(staged, blk, h, residual, out);
  } else if constexpr (kPointwise<R>) {
    VectorPointwiseBlock<R>(staged, blk, residual, out);
  } else {
    for (int32_t h = 0; h < row.out_h; ++h) VectorBlockRow<R>(staged, blk, h, residual, out);
  }
}

/* p1 of the residual form (the same extents as the output), else NULL. */
template <int R>
const float* ResidualInput(const KernelCall& call) {
  constexpr Conv2dRow row = kConv2dRows[R];
  if constexpr (row.tail == ConvTail::kResidual) {
    auto p1 = Input<row.id, 1>(call);
    static_assert(decltype(p1)::count() == ConvShape<R>::Out::count(),
                  "the residual has the output's extents");
    return p1.data();
  } else {
    (void)call;
    return nullptr;
  }
}

/* Staged input. Launch 1 copies p0 into the body scratch as [in_channels][in_h][padded width]
 * with the border written once; unit u takes the input rows of its out_h / copy_units output
 * rows (the last unit also the rows only the last windows reach). Launch 2 computes one weight
 * block per unit and writes the output. */
template <int R, KernelPath P>
int StagedInputBody(const KernelCall& call) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t kRowsPerCopy = row.out_h / row.copy_units * row.stride_h;
  static_assert(row.groups == 1, "a staged convolution reads every input channel");
  static_assert(row.out_h % row.copy_units == 0 && row.copy_units * kRowsPerCopy <= row.in_h);
  static_assert(row.compute_units * row.block == row.out_channels, "one weight block per unit");
  static_assert(sizeof(float) * row.in_channels * row.in_h * Shape::kPaddedW <=
                    static_cast<uint64_t>(row.scratch_bytes),
                "the staged input fits the scratch");

  auto x = Input<row.id, 0>(call);
  float* out = Output<row.id>(call).data();
  const float* residual = ResidualInput<R>(call);

  ScratchBuffer scratch(call.dev_id, row.scratch_bytes);
  if (!scratch.ok()) return -1;
  float* staged = scratch.as<float>();

  int status = ParallelFor(row.copy_units, [&](int32_t u) {
    const int32_t first = u * kRowsPerCopy;
    const int32_t end = u == row.copy_units - 1 ? row.in_h : first + kRowsPerCopy;
    for (int32_t i = 0; i < row.in_channels; ++i) {
      if constexpr (row.border_w == 0) {
        // Without a border a channel's rows lie as in p0, one run for the unit.
        CopyFloats(&x(0, i, first, 0), staged + (i * row.in_h + first) * Shape::kPaddedW, (end - first) * row.in_w);
      } else {
        for (int32_t r = first; r < end; ++r) {
          StageInputRow<R>(&x(0, i, r, 0), staged + (i * row.in_h + r) * Shape::kPaddedW);
        }
      }
    }
    return 0;
  });
  if (status != 0) return status;

  status = ParallelFor(row.compute_units, [&](int32_t blk) {
    ComputeBlock<R, P>(staged, blk, residual, out);
    return 0;
  });
  if (status != 0) return status;
  return scratch.Release();
}

/* Lanes, tile rows and output rows of one depthwise tile of row R. */
template <int R>
struct DepthwiseShape {
  static constexpr Conv2dRow row = kConv2dRows[R];
  static constexpr int32_t kLanes = row.out_channels / row.compute_units;  // channels of a group
  static constexpr int32_t kPaddedW = ConvShape<R>::kPaddedW;
  static constexpr int32_t kTileRows = static_cast<int32_t>(row.tile_bytes / (sizeof(float) * kPaddedW * kLanes));
  static constexpr int32_t kRowBlock = kTileRows - (row.kernel_h - 1);  // output rows one tile serves
};

/* Scalar reference. The sums of one tile, [kRowBlock rows][out_w][lane] from `dst` on: the tile
 * is [tile rows][padded width][lane], the group's weights [tap][lane]; every row of the block
 * for one column at once, taps kh then kw. */
template <int R>
inline void ScalarDepthwiseTileSums(const float* tile, const float* w, float* dst) {
  using D = DepthwiseShape<R>;
  constexpr Conv2dRow row = D::row;
  constexpr int32_t kLanes = D::kLanes;
  for (int32_t f = 0; f < row.out_w; ++f) {
    float acc[D::kRowBlock][kLanes] = {};  // every sum starts at +0.0
    for (int32_t kh = 0; kh < row.kernel_h; ++kh) {
      for (int32_t kw = 0; kw < row.kernel_w; ++kw) {
        const float* tap_weights = w + (kh * row.kernel_w + kw) * kLanes;
        for (int32_t q = 0; q < D::kRowBlock; ++q) {
          const float* p = tile + ((q + kh) * D::kPaddedW + f + kw) * kLanes;
          for (int32_t lane = 0; lane < kLanes; ++lane) acc[q][lane] = fmaf(tap_weights[lane], p[lane], acc[q][lane]);
        }
      }
    }
    for (int32_t q = 0; q < D::kRowBlock; ++q) {
      for (int32_t lane = 0; lane < kLanes; ++lane) dst[(q * row.out_w + f) * kLanes + lane] = acc[q][lane];
    }
  }
}

/* Accumulators of one depthwise vector step: fewer than the staged members use, as every fused
 * multiply-add here loads its own input vector and the loaded inputs need registers too. */
constexpr int32_t kDepthwiseStepAccumulators = 12;

/* Columns one vector of a depthwise tile covers: a group narrower than the widest vector takes
 * neighbouring columns side by side (in the tile and in the sums a column's lanes are followed by
 * the next column's), else one column per vector. */
template <int R>
constexpr int kDepthwiseColumnsPerVector =
    DepthwiseShape<R>::kLanes < kWidestFloatLanes && kWidestFloatLanes % DepthwiseShape<R>::kLanes == 0
        ? kWidestFloatLanes / DepthwiseShape<R>::kLanes
        : 1;

/* M copies of x side by side, by one shuffle. */
template <int M, typename L, std::size_t... I>
inline FloatLanes<kLaneCount<L> * M> RepeatLanes(L x, std::index_sequence<I...>) {
  static_assert(sizeof...(I) == kLaneCount<L> * M, "one index per lane");
  return __builtin_shufflevector(x, x, static_cast<int>(I % kLaneCount<L>)...);
}

/* Vector form of columns f0 .. f0 + C M - 1 of a tile, M columns per vector: every row of the
 * block and C vectors of columns at once, each lane one output (a channel of the group at one
 * column) in the reference's order. A tap's weights are the group's, repeated for each column of a
 * vector. */
template <int R, int32_t C, int M>
inline void VectorDepthwiseColumns(const float* tile, const float* w, int32_t f0, float* dst) {
  using D = DepthwiseShape<R>;
  constexpr Conv2dRow row = D::row;
  constexpr int32_t kLanes = D::kLanes;
  constexpr int N = M > 1 ? kLanes * M : LanesFor(kLanes);
  constexpr int32_t V = kLanes * M / N;
  static_assert(kLanes * M % N == 0, "a channel group is whole vectors");
  FloatLanes<N> acc[D::kRowBlock][C][V] = {};  // every sum starts at +0.0
  for (int32_t kh = 0; kh < row.kernel_h; ++kh) {
    // A whole kernel row at once, so the accumulators stay in registers (with the loop kept, they
    // were stored to the stack after every tap).
#pragma GCC unroll 8
    for (int32_t kw = 0; kw < row.kernel_w; ++kw) {
      const float* tap_weights = w + (kh * row.kernel_w + kw) * kLanes;
      FloatLanes<N> wv[V];
      if constexpr (M > 1) {
        wv[0] = RepeatLanes<M>(LoadLanes<kLanes>(tap_weights), std::make_index_sequence<N>());
      } else {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) wv[v] = LoadLanes<N>(tap_weights + v * N);
      }
#pragma GCC unroll 4
      for (int32_t q = 0; q < D::kRowBlock; ++q) {
#pragma GCC unroll 4
        for (int32_t c = 0; c < C; ++c) {
          const float* p = tile + ((q + kh) * D::kPaddedW + f0 + c * M + kw) * kLanes;
#pragma GCC unroll 4
          for (int32_t v = 0; v < V; ++v)
            acc[q][c][v] = FusedMultiplyAdd(wv[v], LoadLanes<N>(p + v * N), acc[q][c][v]);
        }
      }
    }
  }
  for (int32_t q = 0; q < D::kRowBlock; ++q) {
    for (int32_t c = 0; c < C; ++c) {
      for (int32_t v = 0; v < V; ++v)
        StoreLanes(dst + (q * row.out_w + f0 + c * M) * kLanes + v * N, acc[q][c][v]);
    }
  }
}

/* Columns in vectors of M, C vectors a step, from column `first` on. */
template <int R, int M, int32_t kColumns>
inline void VectorDepthwiseSpan(const float* tile, const float* w, int32_t first, float* dst) {
  using D = DepthwiseShape<R>;
  constexpr int N = M > 1 ? D::kLanes * M : LanesFor(D::kLanes);
  constexpr int32_t V = D::kLanes * M / N;
  constexpr int32_t C = D::kRowBlock * V >= kDepthwiseStepAccumulators
                            ? 1
                            : kDepthwiseStepAccumulators / (D::kRowBlock * V);
  ForEachStep<C, kColumns / M>([&](auto vectors, int32_t f) {
    VectorDepthwiseColumns<R, decltype(vectors)::value, M>(tile, w, first + f * M, dst);
  });
}

template <int R>
inline void VectorDepthwiseTileSums(const float* tile, const float* w, float* dst) {
  constexpr int M = kDepthwiseColumnsPerVector<R>;
  constexpr int32_t kWidth = DepthwiseShape<R>::row.out_w;
  constexpr int32_t kPaired = kWidth / M * M;
  VectorDepthwiseSpan<R, M, kPaired>(tile, w, 0, dst);
  if constexpr (kPaired < kWidth) VectorDepthwiseSpan<R, 1, kWidth - kPaired>(tile, w, kPaired, dst);
}

template <int R, KernelPath P>
inline void DepthwiseTileSums(const float* tile, const float* w, float* dst) {
  if constexpr (P == KernelPath::kVector) {
    VectorDepthwiseTileSums<R>(tile, w, dst);
  } else {
    ScalarDepthwiseTileSums<R>(tile, w, dst);
  }
}

/* One time row of a channel group into a tile row, [column][lane]: four columns of four channels
 * at a time go through a transpose, the columns left one by one. */
template <int R>
inline void InterleaveTileRow(const float* const* source, float* tile_row) {
  constexpr int32_t kLanes = DepthwiseShape<R>::kLanes;
  constexpr int32_t kWidth = DepthwiseShape<R>::row.in_w;
  int32_t column = 0;
  if constexpr (kLanes == 4) {
    for (; column + 4 <= kWidth; column += 4) {
      FloatLanes<4> block[4];
#pragma GCC unroll 4
      for (int32_t lane = 0; lane < 4; ++lane) block[lane] = LoadLanes<4>(source[lane] + column);
      TransposeLanes(block);
#pragma GCC unroll 4
      for (int32_t j = 0; j < 4; ++j) StoreLanes(tile_row + (column + j) * 4, block[j]);
    }
  }
  for (; column < kWidth; ++column) {
    for (int32_t lane = 0; lane < kLanes; ++lane) tile_row[column * kLanes + lane] = source[lane][column];
  }
}

/* Depthwise tiles. Channels go in groups of kLanes (one group per unit). Launch 1 rearranges the
 * OIHW weights into the weight scratch as [group][tap][lane]. Launch 2 takes a tile per group and,
 * for each block of output rows, fills it as [tile rows][padded width][lane] (the border as
 * zeros), then makes every row of the block for one column at once and stores the sums, without
 * bias, as [group][out_h][out_w][lane] in the sum scratch. Launch 3 adds the bias per channel. */
template <int R, KernelPath P>
int DepthwiseTilesBody(const KernelCall& call) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t kLanes = DepthwiseShape<R>::kLanes;
  constexpr int32_t kPaddedW = Shape::kPaddedW;
  constexpr int32_t kTileRows = DepthwiseShape<R>::kTileRows;
  constexpr int32_t kRowBlock = DepthwiseShape<R>::kRowBlock;
  static_assert(row.groups == row.in_channels && row.groups == row.out_channels, "one group per channel");
  static_assert(row.block == 1 && row.stride_h == 1 && row.stride_w == 1);
  static_assert(row.copy_units == row.compute_units && row.compute_units * kLanes == row.out_channels);
  static_assert(sizeof(float) * kTileRows * kPaddedW * kLanes == static_cast<uint64_t>(row.tile_bytes));
  static_assert(kRowBlock > 0 && row.out_h % kRowBlock == 0);
  static_assert(sizeof(float) * row.compute_units * Shape::kTaps * kLanes ==
                static_cast<uint64_t>(row.scratch_bytes));
  static_assert(sizeof(float) * row.compute_units * row.out_h * row.out_w * kLanes ==
                static_cast<uint64_t>(row.scratch2_bytes));

  auto x = Input<row.id, 0>(call);
  auto y = Output<row.id>(call);

  ScratchBuffer weight_scratch(call.dev_id, row.scratch_bytes);
  if (!weight_scratch.ok()) return -1;
  ScratchBuffer sum_scratch(call.dev_id, row.scratch2_bytes);
  if (!sum_scratch.ok()) return -1;
  float* lane_weights = weight_scratch.as<float>();
  float* sums = sum_scratch.as<float>();

  int status = ParallelFor(row.copy_units, [&](int32_t g) {
    for (int32_t tap = 0; tap < Shape::kTaps; ++tap) {
      for (int32_t lane = 0; lane < kLanes; ++lane) {
        lane_weights[(g * Shape::kTaps + tap) * kLanes + lane] =
            row.weights[(g * kLanes + lane) * Shape::kTaps + tap];
      }
    }
    return 0;
  });
  if (status != 0) return status;

  status = ParallelFor(row.compute_units, [&](int32_t g) {
    ScratchBuffer tile_scratch(call.dev_id, row.tile_bytes);
    if (!tile_scratch.ok()) return -1;
    float* tile = tile_scratch.as<float>();
    const float* w = lane_weights + g * Shape::kTaps * kLanes;
    for (int32_t first_row = 0; first_row < row.out_h; first_row += kRowBlock) {
      for (int32_t r = 0; r < kTileRows; ++r) {
        float* tile_row = tile + r * kPaddedW * kLanes;
        for (int32_t j = 0; j < row.border_w * kLanes; ++j) tile_row[j] = 0.0f;
        for (int32_t j = (row.border_w + row.in_w) * kLanes; j < kPaddedW * kLanes; ++j) tile_row[j] = 0.0f;
        const float* source[kLanes];
        for (int32_t lane = 0; lane < kLanes; ++lane) source[lane] = &x(0, g * kLanes + lane, first_row + r, 0);
        InterleaveTileRow<R>(source, tile_row + row.border_w * kLanes);
      }
      DepthwiseTileSums<R, P>(tile, w, sums + (g * row.out_h + first_row) * row.out_w * kLanes);
    }
    return tile_scratch.Release();
  });
  if (status != 0) return status;

  status = ParallelFor(row.out_channels, [&](int32_t c) {
    const float* group_sums = sums + (c / kLanes) * row.out_h * row.out_w * kLanes + c % kLanes;
    for (int32_t t = 0; t < row.out_h; ++t) {
      for (int32_t f = 0; f < row.out_w; ++f) {
        y(0, c, t, f) = BiasAndTail<row.tail>(group_sums[(t * row.out_w + f) * kLanes], row.bias[c], 0.0f);
      }
    }
    return 0;
  });
  if (status != 0) return status;

  const int sums_returned = sum_scratch.Release();
  const int weights_returned = weight_scratch.Release();
  return sums_returned == 0 && weights_returned == 0 ? 0 : -1;
}

template <int R, KernelPath P>
int Conv2dBody(const KernelCall& call) {
  if constexpr (kConv2dRows[R].plan == ConvPlan::kDepthwiseTiles) {
    return DepthwiseTilesBody<R, P>(call);
  } else {
    return StagedInputBody<R, P>(call);
  }
}

/* The kind as the path dispatcher and the registered kernels see it. */
struct Conv2dKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    return Conv2dBody<R, P>(call);
  }
};

}  // namespace

int RunConv2dBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<Conv2dKind, kConv2dRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::Conv2dKind, row>))
#include "encoder/network/conv2d_instances.inc"
#undef ZK_INSTANCE
