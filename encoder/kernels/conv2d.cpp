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
 * Each returns 0, -1 when scratch cannot be had or returned, or a failed launch's result at
 * once (later launches never run on half-written scratch). */
#include <math.h>
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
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

/* One row of p0 (one channel, one time row) into its staged row, border zeros included. */
template <int R>
inline void StageInputRow(const float* source, float* staged) {
  constexpr Conv2dRow row = kConv2dRows[R];
  for (int32_t j = 0; j < row.border_w; ++j) staged[j] = 0.0f;
  for (int32_t j = 0; j < row.in_w; ++j) staged[row.border_w + j] = source[j];
  for (int32_t j = row.border_w + row.in_w; j < ConvShape<R>::kPaddedW; ++j) staged[j] = 0.0f;
}

/* Output row h of weight block `blk`: every column and every channel of the block at once, the
 * sums in a stack array so the block's weights for one tap are read once per row. */
template <int R>
inline void ComputeBlockRow(const float* staged, int32_t blk, int32_t h, const float* residual, float* out) {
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
    for (int32_t c = 0; c < row.out_w; ++c) {
      float r = 0.0f;
      if constexpr (row.tail == ConvTail::kResidual) r = residual[first + c];
      out[first + c] = BiasAndTail<row.tail>(acc[c][b], row.bias[o], r);
    }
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
 * block per unit, row by row, and writes the output. */
template <int R>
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
      for (int32_t r = first; r < end; ++r) {
        StageInputRow<R>(&x(0, i, r, 0), staged + (i * row.in_h + r) * Shape::kPaddedW);
      }
    }
    return 0;
  });
  if (status != 0) return status;

  status = ParallelFor(row.compute_units, [&](int32_t blk) {
    for (int32_t h = 0; h < row.out_h; ++h) ComputeBlockRow<R>(staged, blk, h, residual, out);
    return 0;
  });
  if (status != 0) return status;
  return scratch.Release();
}

/* Depthwise tiles. Channels go in groups of kLanes (one group per unit). Launch 1 rearranges the
 * OIHW weights into the weight scratch as [group][tap][lane]. Launch 2 takes a tile per group and,
 * for each block of output rows, fills it as [tile rows][padded width][lane] (the border as
 * zeros), then makes every row of the block for one column at once and stores the sums, without
 * bias, as [group][out_h][out_w][lane] in the sum scratch. Launch 3 adds the bias per channel. */
template <int R>
int DepthwiseTilesBody(const KernelCall& call) {
  using Shape = ConvShape<R>;
  constexpr Conv2dRow row = Shape::row;
  constexpr int32_t kLanes = row.out_channels / row.compute_units;
  constexpr int32_t kPaddedW = Shape::kPaddedW;
  constexpr int32_t kTileRows = static_cast<int32_t>(row.tile_bytes / (sizeof(float) * kPaddedW * kLanes));
  constexpr int32_t kRowBlock = kTileRows - (row.kernel_h - 1);  // output rows one tile serves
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
        for (int32_t j = 0; j < kPaddedW; ++j) {
          const int32_t column = j - row.border_w;
          const bool inside = column >= 0 && column < row.in_w;
          for (int32_t lane = 0; lane < kLanes; ++lane) {
            tile[(r * kPaddedW + j) * kLanes + lane] =
                inside ? x(0, g * kLanes + lane, first_row + r, column) : 0.0f;
          }
        }
      }
      for (int32_t f = 0; f < row.out_w; ++f) {
        float acc[kRowBlock][kLanes] = {};  // every sum starts at +0.0
        for (int32_t kh = 0; kh < row.kernel_h; ++kh) {
          for (int32_t kw = 0; kw < row.kernel_w; ++kw) {
            const float* tap_weights = w + (kh * row.kernel_w + kw) * kLanes;
            for (int32_t q = 0; q < kRowBlock; ++q) {
              const float* p = tile + ((q + kh) * kPaddedW + f + kw) * kLanes;
              for (int32_t lane = 0; lane < kLanes; ++lane)
                acc[q][lane] = fmaf(tap_weights[lane], p[lane], acc[q][lane]);
            }
          }
        }
        for (int32_t q = 0; q < kRowBlock; ++q) {
          float* dst = sums + ((g * row.out_h + first_row + q) * row.out_w + f) * kLanes;
          for (int32_t lane = 0; lane < kLanes; ++lane) dst[lane] = acc[q][lane];
        }
      }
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

template <int R>
int Conv2dBody(const KernelCall& call) {
  if constexpr (kConv2dRows[R].plan == ConvPlan::kDepthwiseTiles) {
    return DepthwiseTilesBody<R>(call);
  } else {
    return StagedInputBody<R>(call);
  }
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::Conv2dBody<row>)
#include "encoder/network/conv2d_instances.inc"
#undef ZK_INSTANCE
