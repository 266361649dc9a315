/* Entry of tvmgen_default_fused_add: the processed-frame counter advanced by its row's step. Runs
 * on the caller's thread. */
#include <stdint.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* Two's-complement addition: the largest value wraps to the most negative plus step - 1. */
inline int64_t WrappingAdd(int64_t value, int64_t step) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(step));
}

template <int R>
int CounterBody(const KernelCall& call) {
  constexpr CounterRow row = kCounterRows[R];
  *Output<row.id>(call).data() = WrappingAdd(*Input<row.id, 0>(call).data(), row.step);
  return 0;
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::CounterBody<row>)
#include "encoder/network/counter_instances.inc"
#undef ZK_INSTANCE
