/* Entries of the masked attention scores: each query-key score plus the relative-position score
 * of its distance, r = (T - 1 - t) + j for query t and key j, or the fixed score of an excluded key
 * (any non-zero mask byte) in its place. One unit per (head, query) row. */
#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

template <int R>
int MaskedScoreBody(const KernelCall& call) {
  constexpr MaskedScoreRow row = kMaskedScoreRows[R];
  static_assert(row.positions == row.keys + row.frames - 1, "every distance has a position");
  auto mask = Input<row.id, 0>(call);
  auto scores = Input<row.id, 1>(call);
  auto positional = Input<row.id, 2>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(positional)::extent(2) == row.positions && decltype(scores)::extent(2) == row.keys,
                "the row and the signature disagree");
  return ParallelFor(row.heads * row.frames, [&](int32_t u) {
    const int32_t h = u / row.frames;
    const int32_t t = u % row.frames;
    for (int32_t j = 0; j < row.keys; ++j) {
      out(h, 0, t, j) = mask(0, j) != 0 ? row.masked_score
                                         : scores(h, t, j) + positional(h, t, (row.frames - 1 - t) + j);
    }
    return 0;
  });
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::MaskedScoreBody<row>)
#include "encoder/network/masked_score_instances.inc"
#undef ZK_INSTANCE
