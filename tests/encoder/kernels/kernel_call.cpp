#include "kernel_call.h"

#include <stdexcept>

#include "encoder/frame/kernel_registration.h"
#include "encoder/signature_argument.h"

namespace quantized_test {
namespace {

// The load-time registration comes with its link function; its table references every kernel.
__attribute__((used)) const void* const kLinkedRegistration =
    reinterpret_cast<const void*>(&zelkor_encoder_kernels_link);

}  // namespace

std::string MemberName(const std::string& base, int k) {
  return k == 0 ? base : base + "_" + std::to_string(k);
}

TVMBackendPackedCFunc FindEntry(const std::string& name) {
  const zelkor::KernelSignature* sig = zelkor::FindKernelSignature(name.c_str());
  if (sig == nullptr) return nullptr;
  // The two tables share one order, so the signature's offset in its table is the index of its
  // entry. That entry may itself be null.
  return zelkor::kKernelEntryTable[sig - zelkor::kKernelSignatures].entry;
}

KernelCall::KernelCall(const std::string& name)
    : sig_(zelkor::FindKernelSignature(name.c_str())), entry_(FindEntry(name)) {
  if (sig_ == nullptr || entry_ == nullptr) throw std::invalid_argument("no linked kernel " + name);
  num_args = sig_->num_args;
  storage_.resize(num_args);
  for (int i = 0; i < num_args; ++i) {
    const zelkor::KernelParam& param = sig_->args[i];
    // Worked size for a bool [1, 80, 16]: 1280 elements of one byte take (1280 + 7) / 8 = 160
    // words, plus one spare.
    const zelkor::KernelDTypeInfo& dt = zelkor::GetKernelDTypeInfo(param.dtype);
    // A bool element takes one byte in memory.
    storage_[i].assign((Count(i) * ((dt.bits + 7) / 8) + 7) / 8 + 1, 0);
    MakeSignatureArgument(param, storage_[i].data(), shape[i], tensor[i], values[i], codes[i]);
  }
}

int64_t KernelCall::Count(int i) const {
  int64_t n = 1;
  // Reads the signature's shape, not the editable copy, so changing an extent in a test leaves the
  // count as it was. Rank 0 gives 1.
  for (int k = 0; k < sig_->args[i].ndim; ++k) n *= sig_->args[i].shape[k];
  return n;
}

void KernelCall::FillBytes(int i, uint8_t byte) {
  auto* p = reinterpret_cast<uint8_t*>(storage_[i].data());
  for (size_t b = 0; b < storage_[i].size() * sizeof(uint64_t); ++b) p[b] = byte;
}

int64_t* KernelCall::CompactStrides(int i) {
  int64_t s = 1;
  // Runs from the innermost dimension outwards over the editable shape: [1, 80, 31] gives strides
  // 2480, 31, 1.
  for (int k = tensor[i].ndim - 1; k >= 0; --k) {
    strides[i][k] = s;
    s *= shape[i][k];
  }
  tensor[i].strides = strides[i];
  return strides[i];
}

int KernelCall::Run() {
  TVMValue ret;
  int ret_code = kTVMNullptr;
  return entry_(null_args ? nullptr : values, null_codes ? nullptr : codes, num_args, &ret, &ret_code,
                nullptr);
}

}  // namespace quantized_test
