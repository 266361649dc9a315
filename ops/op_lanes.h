#pragma once
// The operators' vector forms: a body is written once over a width N, where N = 1 is the scalar
// form (one plain element) and N > 1 runs N independent elements side by side in the compiler's
// vector type (the same code on x86-64 and Arm), each lane computing exactly what the scalar form
// computes for its element. No sum is reassociated across lanes. The thread's OpPath picks the
// width: on the scalar path every element is taken singly.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "encoder/kernels/float_lanes.h"
#include "ops/op_path.h"

constexpr int kOpLanes = 4;

template <int N>
using Width = std::integral_constant<int, N>;

namespace op_lanes_detail {
template <typename T, int N>
struct Of {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <typename T>
struct Of<T, 1> {
  using type = T;
};
}  // namespace op_lanes_detail

// N elements of type T side by side; T itself for N = 1.
template <typename T, int N>
using Lanes = typename op_lanes_detail::Of<T, N>::type;

template <int N>
using OpLanes = Lanes<float, N>;

// N consecutive elements at any element-aligned address.
template <int N, typename T>
inline Lanes<T, N> load_lanes(const T* p) {
  Lanes<T, N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int N, typename T>
inline void store_lanes(T* p, Lanes<T, N> v) {
  std::memcpy(p, &v, sizeof v);
}

// Lane l from p[l * stride].
template <int N, typename T>
inline Lanes<T, N> load_strided(const T* p, std::size_t stride) {
  Lanes<T, N> v;
  if constexpr (N == 1) {
    v = *p;
  } else {
#pragma GCC unroll 16
    for (int l = 0; l < N; ++l) v[l] = p[l * stride];
  }
  return v;
}

// Lane l to p[l * stride].
template <int N, typename T>
inline void store_strided(T* p, std::size_t stride, Lanes<T, N> v) {
  if constexpr (N == 1) {
    *p = v;
  } else {
#pragma GCC unroll 16
    for (int l = 0; l < N; ++l) p[l * stride] = v[l];
  }
}

// x in every lane of L (L a lane type or an element type), bits unchanged.
template <typename L, typename T>
inline L splat_like(T x) {
  if constexpr (std::is_arithmetic_v<L>) {
    return x;
  } else {
    return zelkor::SplatAs<L>(x);
  }
}

template <int N, typename T>
inline Lanes<T, N> splat_lanes(T x) {
  return splat_like<Lanes<T, N>>(x);
}

// Each lane converted to To as static_cast converts one element.
template <typename To, int N, typename From>
inline Lanes<To, N> convert_lanes(Lanes<From, N> v) {
  if constexpr (N == 1) {
    return static_cast<To>(v);
  } else {
    return __builtin_convertvector(v, Lanes<To, N>);
  }
}

// a where the mask lane is set (nonzero), else b; the mask may have elements of another width.
template <typename L, typename M>
inline L select_lanes(M mask, L a, L b) {
  if constexpr (std::is_arithmetic_v<L>) {
    return mask ? a : b;
  } else {
    using Element = std::remove_reference_t<decltype(a[0])>;
    constexpr int N = static_cast<int>(sizeof(L) / sizeof(Element));
    using Signed =
        std::conditional_t<sizeof(Element) == 1, std::int8_t,
                           std::conditional_t<sizeof(Element) == 4, std::int32_t, std::int64_t>>;
    return __builtin_convertvector(mask, Lanes<Signed, N>) != 0 ? a : b;
  }
}

// 1 in the lanes whose value is at least the threshold (signed), else 0.
template <int N>
inline Lanes<std::int64_t, N> at_least(Lanes<std::int64_t, N> v, std::int64_t threshold) {
  if constexpr (N == 1) {
    return v >= threshold ? 1 : 0;
  } else {
    return (v >= splat_lanes<N>(threshold)) & 1;
  }
}

// fmaf in every lane: one rounding.
template <typename L>
inline L fused_multiply_add(L a, L b, L c) {
  if constexpr (std::is_same_v<L, float>) {
    return std::fmaf(a, b, c);
  } else {
    return zelkor::FusedMultiplyAdd(a, b, c);
  }
}

// v where v > 0, else +0: a NaN and -0 give +0.
template <typename L>
inline L rectified(L v) {
  const L zero = L{};
  return v > zero ? v : zero;
}

// step(i, Width<N>{}) for the elements i .. i + N - 1 of [0, count): W at a time on the vector
// path, the rest (all, on the scalar path) singly. Loops that call this often pass the path they
// read once.
template <int W, typename Step>
inline void in_steps_of(std::size_t count, Step step, OpPath path = op_path()) {
  std::size_t i = 0;
  if (path == OpPath::kVector) {
    for (; i + W <= count; i += W) step(i, Width<W>{});
  }
  for (; i < count; ++i) step(i, Width<1>{});
}

template <typename Step>
inline void four_at_a_time(std::size_t count, Step step, OpPath path = op_path()) {
  in_steps_of<kOpLanes>(count, step, path);
}

// out[i] = map(in[i]...) for each i below count; out may be one of the inputs.
template <typename Map, typename... In>
inline void map_floats_on(OpPath path, std::size_t count, float* out, Map map, const In*... in) {
  four_at_a_time(
      count,
      [&](std::size_t i, auto width) {
        constexpr int N = decltype(width)::value;
        store_lanes<N>(out + i, map(load_lanes<N>(in + i)...));
      },
      path);
}

template <typename Map, typename... In>
inline void map_floats(std::size_t count, float* out, Map map, const In*... in) {
  map_floats_on(op_path(), count, out, map, in...);
}
