/* The two forms of the dequantizing epilogue bodies. The registered kernels run the vector form;
 * the scalar form, one column at a time, stays as the reference that the vector form must match
 * bit for bit. */
#ifndef ZELKOR_ENCODER_KERNELS_EPILOGUE_H
#define ZELKOR_ENCODER_KERNELS_EPILOGUE_H

#include <stdint.h>

#include "encoder/frame/kernel_arg_check.h"
#include "encoder/kernels/kernel_path.h"

namespace zelkor {

/* The body of epilogue member `member` (its row in kEpilogueRows) in the given form, on a call
 * whose arguments have passed the check: the same launches and results as the registered kernel.
 * Returns -1 for an unknown member. */
int RunEpilogueBody(int32_t member, KernelPath path, const KernelCall& call);

}  // namespace zelkor

#endif
