/* Typed views of a kernel's arguments, taken from its signature at compile time: element type,
 * rank and extents come from the generated signature table, so a body never casts a void*
 * or restates a shape.
 *
 *   auto x = Input<Id, 0>(call);    // const float, extents of p0
 *   auto y = Output<Id>(call);      // the last argument, writable
 *   y(t, 0, c) = x(0, t, c);        // row-major indexing with compile-time strides
 */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_ARGS_H
#define ZELKOR_ENCODER_FRAME_KERNEL_ARGS_H

#include <stdint.h>

#include <type_traits>

#include "encoder/frame/kernel_arg_check.h"
#include "encoder/frame/kernel_signature.h"

namespace zelkor {

template <KernelDType D>
struct DTypeElement;
template <>
struct DTypeElement<KernelDType::kFloat32> { using type = float; };
template <>
struct DTypeElement<KernelDType::kInt32> { using type = int32_t; };
template <>
struct DTypeElement<KernelDType::kInt16> { using type = int16_t; };
template <>
struct DTypeElement<KernelDType::kInt8> { using type = int8_t; };
template <>
struct DTypeElement<KernelDType::kBool> { using type = uint8_t; };  // one byte per element
template <>
struct DTypeElement<KernelDType::kInt64> { using type = int64_t; };

constexpr int32_t KernelArgCount(KernelId id) { return GetKernelSignature(id).num_args; }

/* Argument A of kernel Id as its signature states it. */
template <KernelId Id, int A>
class ArgView {
 public:
  static constexpr const KernelParam& kParam = GetKernelSignature(Id).args[A];
  static constexpr bool kIsOutput = A == KernelArgCount(Id) - 1;
  using Base = typename DTypeElement<kParam.dtype>::type;
  using Element = std::conditional_t<kIsOutput, Base, const Base>;
  static_assert(A >= 0 && A < KernelArgCount(Id), "no such argument");

  explicit ArgView(const KernelCall& call) : data_(static_cast<Element*>(call.data[A])) {}

  static constexpr int32_t rank() { return kParam.ndim; }
  static constexpr int64_t extent(int32_t k) { return k < kParam.ndim ? kParam.shape[k] : 1; }
  static constexpr int64_t count() {
    int64_t n = 1;
    for (int32_t k = 0; k < kParam.ndim; ++k) n *= kParam.shape[k];
    return n;
  }
  /* Compact row-major stride of dimension k. */
  static constexpr int64_t stride(int32_t k) {
    int64_t s = 1;
    for (int32_t j = k + 1; j < kParam.ndim; ++j) s *= kParam.shape[j];
    return s;
  }

  /* The strides as constants, so indexing in a hot loop costs no stride computation. */
  struct Strides {
    int64_t value[kMaxKernelRank];
  };
  static constexpr Strides MakeStrides() {
    Strides s{};
    for (int32_t k = 0; k < kParam.ndim; ++k) s.value[k] = stride(k);
    return s;
  }
  static constexpr Strides kStrides = MakeStrides();

  Element* data() const { return data_; }
  Element& operator[](int64_t flat) const { return data_[flat]; }

  /* One index per dimension, outermost first. */
  template <typename... I>
  Element& operator()(I... index) const {
    static_assert(sizeof...(I) == static_cast<size_t>(kParam.ndim), "one index per dimension");
    const int64_t idx[] = {static_cast<int64_t>(index)...};
    int64_t flat = 0;
    for (int32_t k = 0; k < kParam.ndim; ++k) flat += idx[k] * kStrides.value[k];
    return data_[flat];
  }

 private:
  Element* data_;
};

/* The kernel's output argument index. */
template <KernelId Id>
constexpr int kOutputArg = KernelArgCount(Id) - 1;

template <KernelId Id, int A>
ArgView<Id, A> Input(const KernelCall& call) {
  static_assert(A < kOutputArg<Id>, "an input comes before the output");
  return ArgView<Id, A>(call);
}

template <KernelId Id>
ArgView<Id, kOutputArg<Id>> Output(const KernelCall& call) {
  return ArgView<Id, kOutputArg<Id>>(call);
}

/* Argument A, input or output (for bodies that pick the argument from their row). */
template <KernelId Id, int A>
ArgView<Id, A> Argument(const KernelCall& call) {
  return ArgView<Id, A>(call);
}

}  // namespace zelkor

#endif
