#include "ops/broadcast_tensor.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/op_lanes.h"
#include "ops/ops_messages.h"
#include "ops/ops_status.h"

namespace {

using Element = std::uint32_t;  // any 4-byte element, moved as bits

}  // namespace

std::int64_t BroadcastTensor(const void* input, const TensorShape* input_shape,
                             const TensorShape* output_shape, void* output) {
  static constexpr char kName[] = "BroadcastTensor";
  if (!op_check_ptr(input, kName, 2795) || !op_check_ptr(output, kName, 2796)) {
    return kOpInvalidArgument;
  }
  if (input_shape == nullptr || output_shape == nullptr) {
    std::fprintf(stderr, "Broadcast error: %s shape is NULL\n",
                 input_shape == nullptr ? "input" : "output");
    return kOpInvalidArgument;
  }
  const TensorShape& in = *input_shape;
  const TensorShape& out = *output_shape;
  if (in.dim_num != 4 || out.dim_num != 4) {
    std::fprintf(stderr, "Broadcast error: only support 4D NCHW tensor\n");
    return kOpShapeError;
  }
  // Each output coordinate is taken modulo the input extent, which must therefore be positive.
  for (int d = 0; d < 4; ++d) {
    if (in.dims[d] < 1) {
      std::fprintf(stderr, "Broadcast error: input dim[%d]=%ld must be positive\n", d,
                   static_cast<long>(in.dims[d]));
      return kOpShapeError;
    }
  }
  std::size_t in_count = 0;
  std::size_t out_count = 0;
  if (!tensor_element_count(in.dims, 4, &in_count) ||
      !tensor_element_count(out.dims, 4, &out_count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, "Broadcast");
    return kOpShapeError;
  }
  if (out_count == 0) {
    return kOpOk;
  }
  const std::size_t in_ext[4] = {
      static_cast<std::size_t>(in.dims[0]), static_cast<std::size_t>(in.dims[1]),
      static_cast<std::size_t>(in.dims[2]), static_cast<std::size_t>(in.dims[3])};
  const std::size_t out_ext[4] = {
      static_cast<std::size_t>(out.dims[0]), static_cast<std::size_t>(out.dims[1]),
      static_cast<std::size_t>(out.dims[2]), static_cast<std::size_t>(out.dims[3])};
  const auto* src = static_cast<const unsigned char*>(input);
  auto* dst = static_cast<unsigned char*>(output);
  auto element_at = [src](std::size_t index) {
    Element e;
    std::memcpy(&e, src + index * sizeof e, sizeof e);
    return e;
  };
  const std::size_t width = out_ext[3];
  std::size_t j = 0;
  for (std::size_t n = 0; n < out_ext[0]; ++n) {
    for (std::size_t c = 0; c < out_ext[1]; ++c) {
      for (std::size_t h = 0; h < out_ext[2]; ++h, j += width) {
        const std::size_t row =
            ((n % in_ext[0]) * in_ext[1] + c % in_ext[1]) * in_ext[2] + h % in_ext[2];
        unsigned char* out_row = dst + j * sizeof(Element);
        if (in_ext[3] == 1) {
          // One value repeated along the row.
          const Element e = element_at(row);
          four_at_a_time(width, [&](std::size_t w, auto lanes) {
            const Lanes<Element, decltype(lanes)::value> v = splat_lanes<decltype(lanes)::value>(e);
            std::memcpy(out_row + w * sizeof e, &v, sizeof v);
          });
        } else {
          for (std::size_t w = 0; w < width; ++w) {
            const Element e = element_at(row * in_ext[3] + w % in_ext[3]);
            std::memcpy(out_row + w * sizeof e, &e, sizeof e);
          }
        }
      }
    }
  }
  return kOpOk;
}
