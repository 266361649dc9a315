/* Entries of the 20 activation quantizers
 * tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_
 * and its members (a double underscore before the number). Each returns the result of its
 * parallel launch. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/activation_quantizer.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

// p0: activation [1, R, W] or [R, 1, W]; p1: scale; p2: minimum; T_subtract: codes [R, W].
template <int R>
int QuantizerBody(const KernelCall& call) {
  constexpr QuantizerRow row = kQuantizerRows[R];
  auto codes = Output<row.id>(call);
  static_assert(decltype(codes)::extent(0) == row.rows && decltype(codes)::extent(1) == row.width,
                "the row and the signature disagree");
  return QuantizeActivation(codes.data(), Input<row.id, 0>(call).data(), row.rows, row.width,
                            *Input<row.id, 1>(call).data(), *Input<row.id, 2>(call).data());
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::QuantizerBody<row>)
#include "encoder/network/quantizer_instances.inc"
#undef ZK_INSTANCE
