#include "ops/mul_transpose.h"

#include <cstddef>
#include <cstdio>

#include "ops/op_lanes.h"
#include "ops/ops_messages.h"
#include "ops/ops_status.h"
#include "ops/permutation_check.h"

namespace {

// The name appears in the pointer messages alone; the other failures print "MulTranspose" for both
// variants. The numbers follow the order of the pointers array in mul_transpose: a, a_shape, b,
// b_shape, perm_out, out.
struct MulTransposeChecks {
  const char* name;
  int pointer_checks[6];
};

enum class KLoop { kOneByOne, kFourAtATime };

std::int64_t mul_transpose(const MulTransposeChecks& checks, KLoop k_loop, const float* a,
                           const TensorShape* a_shape, const float* b, const TensorShape* b_shape,
                           const std::int32_t* perm_out, float* out) {
  const void* pointers[6] = {a, a_shape, b, b_shape, perm_out, out};
  for (int p = 0; p < 6; ++p) {
    if (!op_check_ptr(pointers[p], checks.name, checks.pointer_checks[p])) {
      return kOpInvalidArgument;
    }
  }
  if (a_shape->dim_num != 2 || b_shape->dim_num != 3) {
    std::fprintf(stderr, "MulTranspose error: only support [N,M]×[N,M,K]\n");
    return kOpShapeError;
  }
  if (b_shape->dims[0] != a_shape->dims[0] || b_shape->dims[1] != a_shape->dims[1]) {
    std::fprintf(stderr,
                 "MulTranspose error: broadcast dim mismatch (a=[%ld,%ld], b=[%ld,%ld,%ld])\n",
                 static_cast<long>(a_shape->dims[0]), static_cast<long>(a_shape->dims[1]),
                 static_cast<long>(b_shape->dims[0]), static_cast<long>(b_shape->dims[1]),
                 static_cast<long>(b_shape->dims[2]));
    return kOpShapeError;
  }
  const PermCheck perm = check_permutation(perm_out, 3);
  if (perm.fault == PermFault::kOutOfRange) {
    std::fprintf(stderr, "MulTranspose error: invalid perm_out[%d]=%d\n", perm.position,
                 perm.value);
    return kOpShapeError;
  }
  if (perm.fault == PermFault::kDuplicate) {
    std::fprintf(stderr, "MulTranspose error: perm_out has duplicate dim\n");
    return kOpShapeError;
  }
  const std::int64_t d[3] = {a_shape->dims[0], a_shape->dims[1], b_shape->dims[2]};
  std::size_t count = 0;
  if (!tensor_element_count(d, 3, &count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, "MulTranspose");
    return kOpShapeError;
  }
  if (count == 0) {
    return kOpOk;
  }

  // Output position of (i, j, k) is i * st[0] + j * st[1] + k * st[2]: input axis perm_out[p]
  // takes the row-major stride of output axis p.
  const std::size_t n = static_cast<std::size_t>(d[0]);
  const std::size_t m = static_cast<std::size_t>(d[1]);
  const std::size_t k_count = static_cast<std::size_t>(d[2]);
  const std::size_t e1 = static_cast<std::size_t>(d[perm_out[1]]);
  const std::size_t e2 = static_cast<std::size_t>(d[perm_out[2]]);
  const std::size_t out_strides[3] = {e1 * e2, e2, 1};
  std::size_t st[3];
  for (int p = 0; p < 3; ++p) {
    st[perm_out[p]] = out_strides[p];
  }
  const bool in_lanes = k_loop == KLoop::kFourAtATime && op_path() == OpPath::kVector;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const float aij = a[i * m + j];
      const float* bij = b + (i * m + j) * k_count;
      float* o = out + i * st[0] + j * st[1];
      const std::size_t sk = st[2];
      std::size_t k = 0;
      if (in_lanes) {
        const OpLanes<kOpLanes> factor = splat_lanes<kOpLanes>(aij);
        for (; k + kOpLanes <= k_count; k += kOpLanes) {
          const OpLanes<kOpLanes> t = factor * load_lanes<kOpLanes>(bij + k);
          if (sk == 1) {
            store_lanes<kOpLanes>(o + k, t);
          } else {
            store_strided<kOpLanes>(o + k * sk, sk, t);
          }
        }
      }
      for (; k < k_count; ++k) {
        o[k * sk] = aij * bij[k];
      }
    }
  }
  return kOpOk;
}

}  // namespace

std::int64_t Mul_Transpose(const float* a, const TensorShape* a_shape, const float* b,
                           const TensorShape* b_shape, const std::int32_t* perm_out, float* out) {
  static constexpr MulTransposeChecks kChecks{"Mul_Transpose",
                                              {4042, 4043, 4044, 4045, 4046, 4047}};
  return mul_transpose(kChecks, KLoop::kOneByOne, a, a_shape, b, b_shape, perm_out, out);
}

std::int64_t Mul_Transpose_unfold(const float* a, const TensorShape* a_shape, const float* b,
                                  const TensorShape* b_shape, const std::int32_t* perm_out,
                                  float* out) {
  static constexpr MulTransposeChecks kChecks{"Mul_Transpose_unfold",
                                              {4152, 4153, 4154, 4155, 4156, 4157}};
  return mul_transpose(kChecks, KLoop::kFourAtATime, a, a_shape, b, b_shape, perm_out, out);
}
