// Makes one packed kernel argument that satisfies its signature entry: a compact CPU tensor of the
// expected dtype and shape over `data`, passed as a tensor handle.
#ifndef ZELKOR_TESTS_ENCODER_SIGNATURE_ARGUMENT_H
#define ZELKOR_TESTS_ENCODER_SIGNATURE_ARGUMENT_H

#include "encoder/frame/kernel_signature.h"
#include "runtime/runtime_api.h"

inline void MakeSignatureArgument(const zelkor::KernelParam& param, void* data, int64_t* shape,
                                  DLTensor& tensor, TVMValue& value, int& code) {
  const zelkor::KernelDTypeInfo& dt = zelkor::GetKernelDTypeInfo(param.dtype);
  for (int k = 0; k < param.ndim; ++k) shape[k] = param.shape[k];
  tensor = DLTensor{};
  tensor.data = data;
  tensor.device = DLDevice{kDLCPU, 0};
  tensor.ndim = param.ndim;
  tensor.dtype = DLDataType{dt.code, dt.bits, dt.lanes};
  tensor.shape = shape;
  tensor.strides = nullptr;
  tensor.byte_offset = 0;
  value.v_handle = &tensor;
  code = kTVMDLTensorHandle;
}

#endif
