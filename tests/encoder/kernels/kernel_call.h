// A packed call of one quantized kernel through its registered entry, with valid arguments built
// from the kernel's signature: compact CPU tensors (device id 0) of the expected dtype and shape,
// no strides, each with its own zeroed storage. Tests then fill inputs or break one thing.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_KERNEL_CALL_H
#define ZELKOR_TESTS_ENCODER_KERNELS_KERNEL_CALL_H

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/frame/kernel_signature.h"
#include "runtime/runtime_api.h"

namespace quantized_test {

// A float's bit pattern: kernel results are compared bit for bit.
inline uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

constexpr char kQuantizerName[] =
    "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_";

// Name of member k of a family ("" for 0, "_k" otherwise); the quantizer's base ends in "_".
std::string MemberName(const std::string& base, int k);

// The linked entry registered under `name`, or NULL.
TVMBackendPackedCFunc FindEntry(const std::string& name);

class KernelCall {
 public:
  explicit KernelCall(const std::string& name);

  const zelkor::KernelSignature& signature() const { return *sig_; }
  int64_t Count(int i) const;  // elements of argument i
  template <typename T>
  T* Data(int i) {
    return reinterpret_cast<T*>(storage_[i].data());
  }
  template <typename T>
  std::vector<T> Values(int i) const {
    const T* p = reinterpret_cast<const T*>(storage_[i].data());
    return std::vector<T>(p, p + Count(i));
  }
  // Copies the values into argument i; throws when their number is not its element count.
  template <typename T>
  void Set(int i, const std::vector<T>& values) {
    if (Count(i) != static_cast<int64_t>(values.size())) throw std::invalid_argument("element count of an argument");
    std::copy(values.begin(), values.end(), Data<T>(i));
  }
  // Runs with every float32 of the output first set to the bit pattern `marker`; the output after.
  int RunFloatOutput(uint32_t marker, std::vector<float>* out) {
    const int output = num_args - 1;
    uint32_t* o = Data<uint32_t>(output);
    for (int64_t i = 0; i < Count(output); ++i) o[i] = marker;
    const int status = Run();
    *out = Values<float>(output);
    return status;
  }
  // Every byte of argument i's storage set to `byte`.
  void FillBytes(int i, uint8_t byte);
  // Gives argument i the compact strides of its expected shape; returns them for editing.
  int64_t* CompactStrides(int i);

  // Calls the entry with the current arguments.
  int Run();

  DLTensor tensor[zelkor::kMaxKernelArgs];
  int64_t shape[zelkor::kMaxKernelArgs][zelkor::kMaxKernelRank] = {};
  int64_t strides[zelkor::kMaxKernelArgs][zelkor::kMaxKernelRank] = {};
  TVMValue values[zelkor::kMaxKernelArgs];
  int codes[zelkor::kMaxKernelArgs];
  int num_args = 0;
  bool null_args = false;
  bool null_codes = false;

 private:
  const zelkor::KernelSignature* sig_;
  TVMBackendPackedCFunc entry_;
  std::vector<std::vector<uint64_t>> storage_;  // 8-byte aligned per argument
};

}  // namespace quantized_test

#endif
