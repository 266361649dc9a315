/* Entries of the attention softmax: per row of N masked scores, the maximum (a chain of
 * compare-and-select steps from the lowest finite float), the exponentials of the differences,
 * their sum in key order and a true division of each by the sum. One unit per row.
 *
 * The vector form takes the maximum by the range fold's vector form (the same chain's bits), the
 * exponentials and the divisions in lanes of consecutive keys; the sum stays one serial chain. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"
#include "encoder/kernels/range_reduction.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

static_assert(kRangeMaximumStart == -3.4028235e38f, "the chain starts at the lowest finite float");

struct SoftmaxKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    constexpr SoftmaxRow row = kSoftmaxRows[R];
    constexpr int N = LanesFor(row.width);
    constexpr int32_t kVectorEnd = P == KernelPath::kVector ? row.width / N * N : 0;
    auto scores = Input<row.id, 0>(call);
    auto weights = Output<row.id>(call);
    static_assert(decltype(scores)::count() == int64_t{row.rows} * row.width, "the row and the signature disagree");
    static_assert(row.width % 4 == 0, "a row is whole vectors");
    return ParallelFor(row.rows, [&](int32_t u) {
      const float* x = scores.data() + static_cast<int64_t>(u) * row.width;
      float* y = weights.data() + static_cast<int64_t>(u) * row.width;
      const float m = RangeMaximum(x, row.width, P);
      float e[row.width];
      for (int32_t j = 0; j < kVectorEnd; j += N) StoreLanes(e + j, ExpLanes(LoadLanes<N>(x + j) - SplatLanes<N>(m)));
      for (int32_t j = kVectorEnd; j < row.width; ++j) e[j] = expf(x[j] - m);
      float s = 0.0f;
      for (int32_t j = 0; j < row.width; ++j) s = s + e[j];
      for (int32_t j = 0; j < kVectorEnd; j += N) StoreLanes(y + j, LoadLanes<N>(e + j) / SplatLanes<N>(s));
      for (int32_t j = kVectorEnd; j < row.width; ++j) y[j] = e[j] / s;
      return 0;
    });
  }
};

}  // namespace

int RunSoftmaxBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<SoftmaxKind, kSoftmaxRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::SoftmaxKind, row>))
#include "encoder/network/softmax_instances.inc"
#undef ZK_INSTANCE
