/* Entries of the attention softmax: per row of N masked scores, the maximum (a chain of
 * compare-and-select steps from the lowest finite float), the exponentials of the differences,
 * their sum in key order and a true division of each by the sum. One unit per row. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

constexpr float kLowestFinite = -3.4028235e38f;

template <int R>
int SoftmaxBody(const KernelCall& call) {
  constexpr SoftmaxRow row = kSoftmaxRows[R];
  auto scores = Input<row.id, 0>(call);
  auto weights = Output<row.id>(call);
  static_assert(decltype(scores)::count() == int64_t{row.rows} * row.width, "the row and the signature disagree");
  return ParallelFor(row.rows, [&](int32_t u) {
    const float* x = scores.data() + static_cast<int64_t>(u) * row.width;
    float* y = weights.data() + static_cast<int64_t>(u) * row.width;
    float m = kLowestFinite;
    for (int32_t j = 0; j < row.width; ++j) m = m > x[j] ? m : x[j];
    float e[row.width];
    for (int32_t j = 0; j < row.width; ++j) e[j] = expf(x[j] - m);
    float s = 0.0f;
    for (int32_t j = 0; j < row.width; ++j) s = s + e[j];
    for (int32_t j = 0; j < row.width; ++j) y[j] = e[j] / s;
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::SoftmaxBody<row>)
#include "encoder/network/softmax_instances.inc"
#undef ZK_INSTANCE
