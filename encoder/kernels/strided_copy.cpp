/* Entries of every kernel that only moves elements: reshapes, the transposition that keeps the
 * element order, slices of the carried state and of the masks, the concatenation of the carried
 * front-end rows and the flattening of the front end's output. One body reads its row: the output
 * seen as four dimensions, each index taken from the piece of an input whose range on the join
 * axis holds it, at the piece's offset plus the index times the piece's strides. Values are moved
 * as they are (NaN payloads and negative zeros included). */
#include <string.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

/* Every piece reads an argument of the output's element type. */
constexpr bool PiecesMatchOutput(const StridedCopyRow& row) {
  const KernelSignature& sig = GetKernelSignature(row.id);
  for (int p = 0; p < row.pieces; ++p) {
    if (row.piece_arg[p] < 0 || row.piece_arg[p] >= sig.num_args - 1) return false;
    if (sig.args[row.piece_arg[p]].dtype != sig.args[sig.num_args - 1].dtype) return false;
  }
  return true;
}

/* The element pointer of every argument a piece may read, as one element type. */
template <int R>
struct CopySources {
  static constexpr StridedCopyRow kRow = kStridedCopyRows[R];
  using T = typename ArgView<kRow.id, kOutputArg<kRow.id>>::Base;
  static_assert(kRow.pieces >= 1 && kRow.pieces <= 2, "one or two pieces");
  static_assert(PiecesMatchOutput(kRow), "a piece reads another element type or no input");

  explicit CopySources(const KernelCall& call) {
    for (int p = 0; p < kRow.pieces; ++p) source[p] = static_cast<const T*>(call.data[kRow.piece_arg[p]]);
  }
  const T* source[2] = {nullptr, nullptr};
};

/* Copies the output elements of one unit: the leading unit_dims indices fixed by `unit`, the
 * others running in row-major order; a unit-stride innermost run is one block move. */
template <int R>
void CopyUnit(const CopySources<R>& sources, typename CopySources<R>::T* out, int32_t unit) {
  constexpr StridedCopyRow row = kStridedCopyRows[R];
  using T = typename CopySources<R>::T;
  int64_t index[4] = {0, 0, 0, 0};
  int64_t rest = unit;
  for (int k = row.unit_dims - 1; k >= 0; --k) {
    index[k] = rest % row.extent[k];
    rest /= row.extent[k];
  }
  const int64_t inner = row.extent[3];
  int64_t lead = 1;  // runs of the innermost dimension in one unit
  for (int k = row.unit_dims; k < 3; ++k) lead *= row.extent[k];
  for (int64_t run = 0; run < lead; ++run) {
    int64_t r = run;
    for (int k = 2; k >= row.unit_dims; --k) {
      index[k] = r % row.extent[k];
      r /= row.extent[k];
    }
    int64_t flat = 0;
    for (int k = 0; k < 3; ++k) flat = flat * row.extent[k] + index[k];
    T* dst = out + flat * inner;
    if (row.axis == 3) {
      for (int64_t i = 0; i < inner; ++i) {
        const int p = row.pieces == 2 && i >= row.piece_begin[1] ? 1 : 0;
        int64_t at = row.piece_offset[p] + (i - row.piece_begin[p]) * row.piece_stride[p][3];
        for (int k = 0; k < 3; ++k) at += index[k] * row.piece_stride[p][k];
        dst[i] = sources.source[p][at];
      }
      continue;
    }
    const int p = row.pieces == 2 && index[row.axis] >= row.piece_begin[1] ? 1 : 0;
    int64_t at = row.piece_offset[p];
    for (int k = 0; k < 3; ++k) {
      at += (index[k] - (k == row.axis ? row.piece_begin[p] : 0)) * row.piece_stride[p][k];
    }
    const T* src = sources.source[p] + at;
    if (row.piece_stride[p][3] == 1) {
      memcpy(dst, src, sizeof(T) * inner);
    } else {
      for (int64_t i = 0; i < inner; ++i) dst[i] = src[i * row.piece_stride[p][3]];
    }
  }
}

template <int R>
int StridedCopyBody(const KernelCall& call) {
  constexpr StridedCopyRow row = kStridedCopyRows[R];
  const CopySources<R> sources(call);
  auto* out = Output<row.id>(call).data();
  if (row.serial) {
    for (int32_t u = 0; u < row.units; ++u) CopyUnit<R>(sources, out, u);
    return 0;
  }
  return ParallelFor(row.units, [&](int32_t u) {
    CopyUnit<R>(sources, out, u);
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::StridedCopyBody<row>)
#include "encoder/network/strided_copy_instances.inc"
#undef ZK_INSTANCE
