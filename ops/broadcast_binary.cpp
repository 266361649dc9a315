#include "ops/broadcast_binary.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "ops/ops_status.h"
#include "ops/shape_counts.h"

namespace {

// How each operator reports the two shape failures; Sub stays silent.
struct BroadcastWords {
  const char* name;
  int checks[6];  // a, b, out, then the three shapes
  bool print;
};

// Offset of an operand at the output position: for each output axis, the operand's row-major
// stride when it follows that axis, 0 when it broadcasts or has no axis there.
struct OperandWalk {
  std::size_t stride[kTensorMaxDims];
};

struct PairFault {
  bool failed;
  int operand_axis;
  int out_axis;
};

PairFault pair_axes(const TensorShape& operand, const TensorShape& out, OperandWalk* walk) {
  for (int p = 0; p < kTensorMaxDims; ++p) {
    walk->stride[p] = 0;
  }
  std::size_t stride = 1;
  for (int k = 0; k < operand.dim_num; ++k) {
    const int op_axis = operand.dim_num - 1 - k;
    const int out_axis = out.dim_num - 1 - k;
    const std::int64_t extent = operand.dims[op_axis];
    if (out_axis >= 0) {
      if (extent == out.dims[out_axis]) {
        walk->stride[out_axis] = stride;
      } else if (extent != 1) {
        return {true, op_axis, out_axis};
      }
    }
    stride *= static_cast<std::size_t>(extent);
  }
  return {false, 0, 0};
}

template <typename Op>
std::int64_t broadcast_binary(const BroadcastWords& words, const float* a,
                              const TensorShape* a_shape, const float* b,
                              const TensorShape* b_shape, float* out, const TensorShape* out_shape,
                              Op op) {
  const void* pointers[6] = {a, b, out, a_shape, b_shape, out_shape};
  for (int p = 0; p < 6; ++p) {
    if (!op_check_ptr(pointers[p], words.name, words.checks[p])) {
      return kOpInvalidArgument;
    }
  }
  std::int64_t counts[3] = {0, 0, 0};
  if (!count_shapes({a_shape, b_shape, out_shape}, kCountLimit64, words.name, counts)) {
    return kOpInvalidArgument;
  }
  if (counts[2] == kNoElementCount || counts[0] == kNoElementCount ||
      counts[1] == kNoElementCount) {
    if (words.print) {
      std::fprintf(stdout, "错误：维度非法！src1_elems=%ld, src2_elems=%ld, dst_elems=%ld\n",
                   static_cast<long>(counts[0]), static_cast<long>(counts[1]),
                   static_cast<long>(counts[2]));
    }
    return kOpInvalidArgument;
  }
  // a's pairs first, then b's; Max names them src1 and src2 in other words.
  static constexpr const char* kPairFailure[2] = {
      "错误：src1广播失败！src1维度[%d]=%ld, dst维度[%d]=%ld\n",
      "错误：广播失败！src2维度[%d]=%ld, dst维度[%d]=%ld\n"};
  const TensorShape* operands[2] = {a_shape, b_shape};
  OperandWalk walks[2] = {};
  for (int k = 0; k < 2; ++k) {
    const PairFault fault = pair_axes(*operands[k], *out_shape, &walks[k]);
    if (fault.failed) {
      if (words.print) {
        std::fprintf(stdout, kPairFailure[k], fault.operand_axis,
                     static_cast<long>(operands[k]->dims[fault.operand_axis]), fault.out_axis,
                     static_cast<long>(out_shape->dims[fault.out_axis]));
      }
      return kOpInvalidArgument;
    }
  }
  const OperandWalk& walk_a = walks[0];
  const OperandWalk& walk_b = walks[1];

  // Output coordinates as a counter, last axis first; operand offsets follow it.
  const int rank = out_shape->dim_num;
  std::int64_t coord[kTensorMaxDims] = {0, 0, 0, 0};
  std::size_t offset_a = 0;
  std::size_t offset_b = 0;
  const std::size_t count = static_cast<std::size_t>(counts[2]);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = op(a[offset_a], b[offset_b]);
    for (int p = rank - 1; p >= 0; --p) {
      offset_a += walk_a.stride[p];
      offset_b += walk_b.stride[p];
      if (++coord[p] < out_shape->dims[p]) {
        break;
      }
      offset_a -= walk_a.stride[p] * static_cast<std::size_t>(coord[p]);
      offset_b -= walk_b.stride[p] * static_cast<std::size_t>(coord[p]);
      coord[p] = 0;
    }
  }
  return kOpOk;
}

}  // namespace

std::int64_t Sub(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape) {
  static constexpr BroadcastWords kWords{"Sub", {2135, 2136, 2137, 2138, 2139, 2140}, false};
  return broadcast_binary(kWords, a, a_shape, b, b_shape, out, out_shape,
                          [](float x, float y) { return x - y; });
}

std::int64_t Max(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape) {
  static constexpr BroadcastWords kWords{"Max", {2258, 2259, 2260, 2261, 2262, 2263}, true};
  // maxNum: a NaN loses against a number; of two NaNs the first is returned.
  return broadcast_binary(kWords, a, a_shape, b, b_shape, out, out_shape,
                          [](float x, float y) { return (x > y || std::isnan(y)) ? x : y; });
}
