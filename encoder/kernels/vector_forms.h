/* The two forms of the element-wise and row-wise kernel bodies (the convolution modules'
 * activation and one-dimensional convolutions, the attention softmax, the range reductions, the
 * normalisation, the frame-rate reductions, the nonlinear attention's values and gate, the strided
 * copies). The registered kernels run the vector form; the scalar form stays as the reference that
 * the vector form must match bit for bit.
 *
 * Each runs member `member` (its row in the kind's table) on a call whose arguments have passed
 * the check, with the registered kernel's launches and results; -1 for an unknown member. */
#ifndef ZELKOR_ENCODER_KERNELS_VECTOR_FORMS_H
#define ZELKOR_ENCODER_KERNELS_VECTOR_FORMS_H

#include <stdint.h>

#include "encoder/frame/kernel_arg_check.h"
#include "encoder/kernels/kernel_path.h"

namespace zelkor {

int RunConv1dBody(int32_t member, KernelPath path, const KernelCall& call);
int RunConvActivationBody(int32_t member, KernelPath path, const KernelCall& call);
int RunSoftmaxBody(int32_t member, KernelPath path, const KernelCall& call);
int RunRangeBody(int32_t member, KernelPath path, const KernelCall& call);
int RunMeanSquareBody(int32_t member, KernelPath path, const KernelCall& call);
int RunNormalizeBody(int32_t member, KernelPath path, const KernelCall& call);
int RunDownsampleBody(int32_t member, KernelPath path, const KernelCall& call);
int RunNonlinValuesBody(int32_t member, KernelPath path, const KernelCall& call);
int RunNonlinGateBody(int32_t member, KernelPath path, const KernelCall& call);
int RunStridedCopyBody(int32_t member, KernelPath path, const KernelCall& call);

}  // namespace zelkor

#endif
