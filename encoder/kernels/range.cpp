/* Entries of the range reductions (tvmgen_default_fused_max, _min and their members) and of the
 * scale kernel tvmgen_default_fused_maximum_minimum_subtract_divide. Each runs on the caller's
 * thread and returns 0 once its arguments have passed. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/range_reduction.h"
#include "encoder/kernels/vector_forms.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

// p0: the activation, p0_red: its maximum (minimum), written once at the end.
struct RangeKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    constexpr RangeRow row = kRangeRows[R];
    auto x = Input<row.id, 0>(call);
    static_assert(decltype(x)::count() == row.count, "the row and the signature disagree");
    *Output<row.id>(call).data() =
        row.minimum ? RangeMinimum(x.data(), row.count, P) : RangeMaximum(x.data(), row.count, P);
    return 0;
  }
};

// p0: maximum, p1: minimum, T_divide: scale.
template <int R>
int ScaleBody(const KernelCall& call) {
  constexpr KernelId id = kScaleRows[R].id;
  *Output<id>(call).data() = ActivationScale(*Input<id, 0>(call).data(), *Input<id, 1>(call).data());
  return 0;
}

}  // namespace

int RunRangeBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<RangeKind, kRangeRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::RangeKind, row>))
#include "encoder/network/range_instances.inc"
#undef ZK_INSTANCE

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::ScaleBody<row>)
#include "encoder/network/scale_instances.inc"
#undef ZK_INSTANCE
