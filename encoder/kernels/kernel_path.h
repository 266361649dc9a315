/* The two forms of a kernel body that has a vector fast path: the scalar reference, kept as the
 * statement of the arithmetic, and the vector form the registered kernel runs, which must give
 * the same result bit for bit. */
#ifndef ZELKOR_ENCODER_KERNELS_KERNEL_PATH_H
#define ZELKOR_ENCODER_KERNELS_KERNEL_PATH_H

#include <stdint.h>

#include <array>
#include <cstddef>
#include <utility>

#include "encoder/frame/kernel_arg_check.h"

namespace zelkor {

enum class KernelPath { kScalar, kVector };

namespace detail {
using PathBodyFn = int (*)(const KernelCall&);

template <typename Kind, KernelPath P, std::size_t... R>
constexpr std::array<PathBodyFn, sizeof...(R)> PathBodies(std::index_sequence<R...>) {
  return {{&Kind::template Body<static_cast<int>(R), P>...}};
}
}  // namespace detail

/* Member `member` of a kind in the given form: Kind::Body<R, P> for rows R below kCount. Returns
 * -1 for an unknown member. */
template <typename Kind, int kCount>
int RunPathBody(int32_t member, KernelPath path, const KernelCall& call) {
  static constexpr auto kVector = detail::PathBodies<Kind, KernelPath::kVector>(std::make_index_sequence<kCount>());
  static constexpr auto kScalar = detail::PathBodies<Kind, KernelPath::kScalar>(std::make_index_sequence<kCount>());
  if (member < 0 || member >= kCount) return -1;
  return (path == KernelPath::kVector ? kVector : kScalar)[member](call);
}

/* The registered kernel of member R of a kind: its vector form. */
template <typename Kind, int R>
int VectorPathBody(const KernelCall& call) {
  return Kind::template Body<R, KernelPath::kVector>(call);
}

}  // namespace zelkor

#endif
