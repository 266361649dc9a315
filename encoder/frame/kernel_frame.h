/* The frame every compiled encoder kernel shares: the packed entry that checks its arguments
 * against the kernel's signature and then runs its body, plus the parallel and scratch helpers.
 *
 * A kernel is defined by its name (without "tvmgen_default_fused_") and a body:
 *
 *   int SoftmaxBody(const zelkor::KernelCall& call) { ... return 0; }
 *   ZK_KERNEL(nn_softmax, SoftmaxBody)
 *
 * which defines the entry symbol `tvmgen_default_fused_nn_softmax`. Defining it is all it takes
 * for the load-time registration to enter the kernel into the runtime's system library. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_FRAME_H
#define ZELKOR_ENCODER_FRAME_KERNEL_FRAME_H

#include "encoder/frame/kernel_arg_check.h"
#include "encoder/frame/kernel_parallel.h"
#include "encoder/frame/kernel_scratch.h"
#include "encoder/frame/kernel_signature.h"
#include "runtime/runtime_api.h"

namespace zelkor {

/* The packed entry's work: -1 when a check fails (message recorded), else the body's result. */
template <typename Body>
inline int RunKernel(KernelId id, TVMValue* args, int* type_codes, int num_args, Body&& body) {
  KernelCall call;
  if (CheckKernelArgs(GetKernelSignature(id), args, type_codes, num_args, &call) != 0) return -1;
  return body(static_cast<const KernelCall&>(call));
}

}  // namespace zelkor

/* Defines the packed entry of kernel tvmgen_default_fused_<short_name>; `body` is callable as
 * int(const zelkor::KernelCall&). The return slots and the resource handle are never touched. */
#define ZK_KERNEL(short_name, body)                                                          \
  extern "C" __attribute__((visibility("hidden"))) int tvmgen_default_fused_##short_name(    \
      TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {               \
    return ::zelkor::RunKernel(::zelkor::KernelId::short_name, args, type_codes, num_args,   \
                               body);                                                        \
  }

#endif
