/* The two forms of the two-dimensional convolution bodies. The registered kernels run the vector
 * form; the scalar form, one fused multiply-add per output and tap, stays as the reference that
 * the vector form must match bit for bit. */
#ifndef ZELKOR_ENCODER_KERNELS_CONV2D_H
#define ZELKOR_ENCODER_KERNELS_CONV2D_H

#include <stdint.h>

#include "encoder/frame/kernel_arg_check.h"
#include "encoder/kernels/kernel_path.h"

namespace zelkor {

/* The body of conv2d member `member` (its row in kConv2dRows) in the given form, on a call whose
 * arguments have passed the check: the same scratch requests, launches and results as the
 * registered kernel. Returns -1 for an unknown member. */
int RunConv2dBody(int32_t member, KernelPath path, const KernelCall& call);

}  // namespace zelkor

#endif
