/* Entries of the 53 packed dense kernels tvmgen_default_fused_nn_contrib_dense_pack and its
 * members _1 ... _52: p0 int16 [M, K] times the kernel's built-in weights into compute int32
 * [M, N]. Each returns the result of its parallel launch. */
#include "encoder/layers/kernel_frame.h"
#include "encoder/quantized/dense_product.h"
#include "encoder/quantized/dense_weights.h"
#include "encoder/quantized/quantized_members.h"

namespace zelkor {
namespace {

template <int32_t J>
int DenseBody(const KernelCall& call) {
  return DenseProduct(J, static_cast<const int16_t*>(call.data[0]), kDensePackedWeights[J],
                      static_cast<int32_t*>(call.data[1]));
}

}  // namespace
}  // namespace zelkor

ZK_KERNEL(nn_contrib_dense_pack, ::zelkor::DenseBody<0>)
#define ZK_DENSE_MEMBER(j) ZK_KERNEL(nn_contrib_dense_pack_##j, ::zelkor::DenseBody<j>)
ZK_DENSE_MEMBERS_1_52(ZK_DENSE_MEMBER)
#undef ZK_DENSE_MEMBER
