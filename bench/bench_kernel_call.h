// A packed call of one kernel through its registered entry, as the graph executor makes it: its
// tensors bound to caller-owned buffers, or to zero-filled storage of its own.
#ifndef ZELKOR_BENCH_BENCH_KERNEL_CALL_H
#define ZELKOR_BENCH_BENCH_KERNEL_CALL_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/frame/kernel_registration.h"
#include "encoder/frame/kernel_signature.h"
#include "runtime/runtime_api.h"

struct BenchKernelCall {
  BenchKernelCall(const BenchKernelCall&) = delete;
  BenchKernelCall& operator=(const BenchKernelCall&) = delete;

  // `data`: one buffer per argument, or empty for zero-filled storage owned by the call.
  explicit BenchKernelCall(const std::string& name, const std::vector<void*>& data = {}) {
    const zelkor::KernelSignature* sig = zelkor::FindKernelSignature(name.c_str());
    if (sig == nullptr) return;
    entry = zelkor::kKernelEntryTable[sig - zelkor::kKernelSignatures].entry;
    num_args = sig->num_args;
    if (data.empty()) storage.resize(num_args);
    for (int i = 0; i < num_args; ++i) {
      const zelkor::KernelParam& p = sig->args[i];
      const zelkor::KernelDTypeInfo& dt = zelkor::GetKernelDTypeInfo(p.dtype);
      tensor[i] = DLTensor{};
      if (data.empty()) {
        int64_t count = 1;
        for (int k = 0; k < p.ndim; ++k) count *= p.shape[k];
        storage[i].assign(static_cast<size_t>((count * ((dt.bits + 7) / 8) + 7) / 8 + 1), 0);
        tensor[i].data = storage[i].data();
      } else {
        tensor[i].data = data[i];
      }
      tensor[i].device = DLDevice{kDLCPU, 0};
      tensor[i].ndim = p.ndim;
      tensor[i].dtype = DLDataType{dt.code, dt.bits, dt.lanes};
      tensor[i].shape = const_cast<int64_t*>(p.shape);
      values[i].v_handle = &tensor[i];
      codes[i] = kTVMDLTensorHandle;
    }
  }

  int Run() {
    TVMValue ret;
    int ret_code = kTVMNullptr;
    return entry(values, codes, num_args, &ret, &ret_code, nullptr);
  }

  TVMBackendPackedCFunc entry = nullptr;
  int num_args = 0;
  DLTensor tensor[zelkor::kMaxKernelArgs];
  TVMValue values[zelkor::kMaxKernelArgs];
  int codes[zelkor::kMaxKernelArgs];
  std::vector<std::vector<uint64_t>> storage;
};

#endif
