/* Entries of the 53 packed dense kernels tvmgen_default_fused_nn_contrib_dense_pack and its
 * members: p0 int16 [M, K] times the kernel's built-in packed weights into compute int32 [M, N].
 * Each returns the result of its parallel launch. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/dense_product.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

template <int R>
int DenseBody(const KernelCall& call) {
  constexpr KernelId id = kDenseRows[R].id;
  return DenseProduct(R, Input<id, 0>(call).data(), kDenseRows[R].weights, Output<id>(call).data());
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::DenseBody<row>)
#include "encoder/network/dense_instances.inc"
#undef ZK_INSTANCE
