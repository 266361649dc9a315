/* Entries of every kernel that only moves elements: reshapes, the transposition that keeps the
 * element order, slices of the carried state and of the masks, the concatenation of the carried
 * front-end rows and the flattening of the front end's output. One body reads its row: the output
 * seen as four dimensions, each index taken from the piece of an input whose range on the join
 * axis holds it, at the piece's offset plus the index times the piece's strides. Values are moved
 * as they are (NaN payloads and negative zeros included).
 *
 * The vector form moves the transposes (runs that read their argument `stride` apart, one unit per
 * run, consecutive units reading consecutive elements) as 4 x 4 blocks of 32-bit elements on
 * integer lanes: four loads of four consecutive elements from four source rows, the block
 * transposed in registers, four stores into four output rows; what is left at the edges moves
 * singly. Every other member is the scalar form: its runs are contiguous, already one memcpy each,
 * or they are the stack masks' few bytes taken every second or fourth. */
#include <string.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/lane_math.h"
#include "encoder/kernels/vector_forms.h"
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

/* Unit u of the row starts its run at element piece_offset + u of its one argument and the run
 * steps by a stride other than one: consecutive units and consecutive run positions form square
 * blocks whose source rows are contiguous. */
constexpr bool UnitsStepByOneElement(const StridedCopyRow& row) {
  if (row.pieces != 1 || row.unit_dims != 3 || row.piece_begin[0] != 0 || row.piece_stride[0][3] == 1) return false;
  int64_t step = 1;
  for (int k = 2; k >= 0; --k) {
    if (row.extent[k] != 1 && row.piece_stride[0][k] != step) return false;
    step *= row.extent[k];
  }
  return true;
}

/* Blocks of 4 x 4 elements on both targets. (On x86-64 with AVX2, 8 x 8 blocks measured slower:
 * their interleaves cross the register's 128-bit halves, and 60 units leave half a block.) */
constexpr int kBlockLanes = 4;
using BlockRow = UInt32Lanes<kBlockLanes>;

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

  static constexpr bool kBlocks = sizeof(T) == sizeof(uint32_t) && !kRow.serial && UnitsStepByOneElement(kRow);

  /* Units [range.begin, range.end) of a member with kBlocks: whole blocks of four units (the
   * columns past the last whole block singly), the units left over by CopyUnit. */
  static void CopyUnitsInBlocks(const T* const (&source)[2], T* out, TaskRange range) {
    constexpr int N = kBlockLanes;
    constexpr int64_t inner = kRow.extent[3];
    constexpr int64_t stride = kRow.piece_stride[0][3];
    int32_t u = range.begin;
    for (; u + N <= range.end; u += N) {
      const T* src = source[0] + kRow.piece_offset[0] + u;
      T* dst = out + u * inner;
      int64_t c = 0;
      for (; c + N <= inner; c += N) {
        BlockRow rows[N];
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) memcpy(&rows[j], src + (c + j) * stride, sizeof rows[j]);
        TransposeLanes(rows);  // lane moves only: the bits pass unchanged
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) memcpy(dst + i * inner + c, &rows[i], sizeof rows[i]);
      }
      for (; c < inner; ++c) {
        for (int i = 0; i < N; ++i) memcpy(dst + i * inner + c, src + i + c * stride, sizeof(T));
      }
    }
    for (; u < range.end; ++u) CopyUnit(source, out, u);
  }
};

struct StridedCopyKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    using Copy = StridedCopy<R>;
    constexpr StridedCopyRow row = Copy::kRow;
    const typename Copy::T* const source[2] = {Argument<row.id, row.piece_arg[0]>(call).data(),
                                               Argument<row.id, row.piece_arg[1]>(call).data()};
    typename Copy::T* out = Output<row.id>(call).data();
    if constexpr (row.serial) {
      for (int32_t u = 0; u < row.units; ++u) Copy::CopyUnit(source, out, u);
      return 0;
    } else if constexpr (P == KernelPath::kVector && Copy::kBlocks) {
      return ParallelForRanges(row.units, [&](TaskRange range) {
        Copy::CopyUnitsInBlocks(source, out, range);
        return 0;
      });
    } else {
      return ParallelFor(row.units, [&](int32_t u) {
        Copy::CopyUnit(source, out, u);
        return 0;
      });
    }
  }
};

}  // namespace

int RunStridedCopyBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<StridedCopyKind, kStridedCopyRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::StridedCopyKind, row>))
#include "encoder/network/strided_copy_instances.inc"
#undef ZK_INSTANCE
