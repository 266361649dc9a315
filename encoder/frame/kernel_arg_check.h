/* Argument checks of the compiled kernels' packed entries, driven by the kernel's signature. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_ARG_CHECK_H
#define ZELKOR_ENCODER_FRAME_KERNEL_ARG_CHECK_H

#include "encoder/frame/kernel_signature.h"
#include "runtime/runtime_api.h"

namespace zelkor {

/* What a kernel body gets once its arguments have passed. */
struct KernelCall {
  const KernelSignature* signature;
  void* data[kMaxKernelArgs];  // data pointers, in argument order
  int32_t dev_id;              // the first argument's device id
};

/* Tests the packed arguments against `sig` in the kernels' fixed order (count, the two arrays,
 * type codes, descriptors and ranks, then per argument dtype, extents, strides, byte offset,
 * device type, device id, data pointer). On the first failure records its message with
 * TVMAPISetLastError and returns -1; the text is built only then. Returns 0 on success with
 * *dev_id set to the first argument's device id (dev_id may be NULL). */
int CheckKernelArgs(const KernelSignature& sig, TVMValue* args, int* type_codes, int num_args,
                    int* dev_id);

/* The same checks; on success fills `call` with the signature, data pointers and device id. */
int CheckKernelArgs(const KernelSignature& sig, TVMValue* args, int* type_codes, int num_args,
                    KernelCall* call);

}  // namespace zelkor

#endif
