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

/* Every piece reads an input of the output's element type. (The generator has checked that each
 * piece's reads lie inside its argument and that the pieces tile the join axis.) */
constexpr bool PiecesMatchOutput(const StridedCopyRow& row) {
  const KernelSignature& sig = GetKernelSignature(row.id);
  for (int p = 0; p < row.pieces; ++p) {
    if (row.piece_arg[p] < 0 || row.piece_arg[p] >= sig.num_args - 1) return false;
    if (sig.args[row.piece_arg[p]].dtype != sig.args[sig.num_args - 1].dtype) return false;
  }
  return true;
}

template <int R>
struct StridedCopy {
  static constexpr StridedCopyRow kRow = kStridedCopyRows[R];
  static_assert(kRow.pieces >= 1 && kRow.pieces <= 2, "one or two pieces");
  static_assert(PiecesMatchOutput(kRow), "a piece reads another element type or no input");
  // A unit holds whole innermost runs.
  static_assert(kRow.unit_dims >= 0 && kRow.unit_dims <= 3, "units of at most three leading dimensions");
  using T = typename ArgView<kRow.id, kOutputArg<kRow.id>>::Base;

  /* n elements `stride` apart to consecutive places, as bytes: a copy through a float register
   * could change a NaN's bits on some targets. */
  static void MoveRun(T* dst, const T* src, int64_t n, int64_t stride) {
    if (stride == 1) {
      memcpy(dst, src, sizeof(T) * n);
      return;
    }
    for (int64_t i = 0; i < n; ++i) memcpy(dst + i, src + i * stride, sizeof(T));
  }

  /* Element of piece p that output index `index` reads; the join axis counts from the piece's
   * first index. */
  static int64_t SourceIndex(int p, const int64_t (&index)[4]) {
    int64_t at = kRow.piece_offset[p];
    for (int k = 0; k < 4; ++k) {
      at += (index[k] - (k == kRow.axis ? kRow.piece_begin[p] : 0)) * kRow.piece_stride[p][k];
    }
    return at;
  }

  /* The output elements whose leading unit_dims indices form `unit` (one contiguous block of the
   * output), run by innermost run in row-major order. */
  static void CopyUnit(const T* const (&source)[2], T* out, int32_t unit) {
    constexpr int64_t inner = kRow.extent[3];
    int64_t index[4] = {0, 0, 0, 0};
    int64_t rest = unit;
    for (int k = kRow.unit_dims - 1; k >= 0; --k) {
      index[k] = rest % kRow.extent[k];
      rest /= kRow.extent[k];
    }
    int64_t runs = 1;
    for (int k = kRow.unit_dims; k < 3; ++k) runs *= kRow.extent[k];
    T* dst = out + unit * runs * inner;
    for (int64_t run = 0; run < runs; ++run, dst += inner) {
      rest = run;
      for (int k = 2; k >= kRow.unit_dims; --k) {
        index[k] = rest % kRow.extent[k];
        rest /= kRow.extent[k];
      }
      for (int p = 0; p < kRow.pieces; ++p) {
        // Joined on the innermost axis, each piece gives its share of the run; otherwise the one
        // piece whose range holds this run's index on the join axis gives all of it.
        int64_t first = 0, end = inner;
        if (kRow.axis == 3) {
          first = kRow.piece_begin[p];
          end = kRow.piece_end[p];
        } else if (index[kRow.axis] < kRow.piece_begin[p] || index[kRow.axis] >= kRow.piece_end[p]) {
          continue;
        }
        index[3] = first;
        MoveRun(dst + first, source[p] + SourceIndex(p, index), end - first, kRow.piece_stride[p][3]);
      }
    }
  }
};

template <int R>
int StridedCopyBody(const KernelCall& call) {
  using Copy = StridedCopy<R>;
  constexpr StridedCopyRow row = Copy::kRow;
  const typename Copy::T* const source[2] = {Argument<row.id, row.piece_arg[0]>(call).data(),
                                             Argument<row.id, row.piece_arg[1]>(call).data()};
  typename Copy::T* out = Output<row.id>(call).data();
  if constexpr (row.serial) {
    for (int32_t u = 0; u < row.units; ++u) Copy::CopyUnit(source, out, u);
    return 0;
  } else {
    return ParallelFor(row.units, [&](int32_t u) {
      Copy::CopyUnit(source, out, u);
      return 0;
    });
  }
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::StridedCopyBody<row>)
#include "encoder/network/strided_copy_instances.inc"
#undef ZK_INSTANCE
