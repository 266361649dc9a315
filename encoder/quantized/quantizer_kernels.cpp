/* Entries of the 20 activation quantizers
 * tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_
 * and its members ..._1 ... ..._19 (a double underscore before the number). Each returns the
 * result of its parallel launch. */
#include "encoder/layers/kernel_frame.h"
#include "encoder/quantized/activation_quantizer.h"
#include "encoder/quantized/quantized_members.h"

namespace zelkor {
namespace {

// p0: activation [1, R, W] or [R, 1, W]; p1: scale; p2: minimum; T_subtract: codes [R, W].
int QuantizerBody(const KernelCall& call) {
  const KernelParam& codes = call.signature->args[3];
  return QuantizeActivation(static_cast<int16_t*>(call.data[3]), static_cast<const float*>(call.data[0]),
                            static_cast<int32_t>(codes.shape[0]), static_cast<int32_t>(codes.shape[1]),
                            *static_cast<const float*>(call.data[1]),
                            *static_cast<const float*>(call.data[2]));
}

}  // namespace
}  // namespace zelkor

ZK_KERNEL(divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_,
          ::zelkor::QuantizerBody)
#define ZK_QUANTIZER_MEMBER(k)                                                                       \
  ZK_KERNEL(divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d__##k, \
            ::zelkor::QuantizerBody)
ZK_QUANTIZED_SETS_1_19(ZK_QUANTIZER_MEMBER)
#undef ZK_QUANTIZER_MEMBER
