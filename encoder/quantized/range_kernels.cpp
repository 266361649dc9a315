/* Entries of the range reductions (tvmgen_default_fused_max, _min and their members _1 ... _19)
 * and of the scale kernel tvmgen_default_fused_maximum_minimum_subtract_divide. Each runs on the
 * caller's thread and returns 0 once its arguments have passed. */
#include "encoder/layers/kernel_frame.h"
#include "encoder/quantized/quantized_members.h"
#include "encoder/quantized/range_reduction.h"

namespace zelkor {
namespace {

int64_t ElementCount(const KernelParam& param) {
  int64_t count = 1;
  for (int32_t k = 0; k < param.ndim; ++k) count *= param.shape[k];
  return count;
}

// p0: the activation, p0_red: its maximum (minimum), written once at the end.
int MaximumBody(const KernelCall& call) {
  const float* x = static_cast<const float*>(call.data[0]);
  *static_cast<float*>(call.data[1]) = RangeMaximum(x, ElementCount(call.signature->args[0]));
  return 0;
}

int MinimumBody(const KernelCall& call) {
  const float* x = static_cast<const float*>(call.data[0]);
  *static_cast<float*>(call.data[1]) = RangeMinimum(x, ElementCount(call.signature->args[0]));
  return 0;
}

// p0: maximum, p1: minimum, T_divide: scale.
int ScaleBody(const KernelCall& call) {
  const float maximum = *static_cast<const float*>(call.data[0]);
  const float minimum = *static_cast<const float*>(call.data[1]);
  *static_cast<float*>(call.data[2]) = ActivationScale(maximum, minimum);
  return 0;
}

}  // namespace
}  // namespace zelkor

ZK_KERNEL(max, ::zelkor::MaximumBody)
ZK_KERNEL(min, ::zelkor::MinimumBody)
#define ZK_RANGE_MEMBER(k)                       \
  ZK_KERNEL(max_##k, ::zelkor::MaximumBody)      \
  ZK_KERNEL(min_##k, ::zelkor::MinimumBody)
ZK_QUANTIZED_SETS_1_19(ZK_RANGE_MEMBER)
#undef ZK_RANGE_MEMBER

ZK_KERNEL(maximum_minimum_subtract_divide, ::zelkor::ScaleBody)
