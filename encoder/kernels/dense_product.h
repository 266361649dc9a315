/* The packed int16 dense product of the quantized linear layers. */
#ifndef ZELKOR_ENCODER_KERNELS_DENSE_PRODUCT_H
#define ZELKOR_ENCODER_KERNELS_DENSE_PRODUCT_H

#include <stdint.h>

#include "encoder/kernels/kernel_path.h"

namespace zelkor {

/* result[m][n] = sum over k of input[m][k] * W[n][k] for dense kernel `member` (its shapes,
 * layout and work units from its row in kDenseRows), W read from `weights` in the kernel's packed layout.
 * Each product is formed at 32 bits and the sums wrap modulo 2^32, so every result is the exact
 * int32 sum whenever that fits, whatever the input. The units run over the runtime's parallel
 * tasks. Returns the launch's result; -1 for an unknown member. The kernels run the vector form;
 * the scalar form is its reference (both give the same sums, in any order of addition). */
int DenseProduct(int32_t member, const int16_t* input, const int16_t* weights, int32_t* result,
                 KernelPath path = KernelPath::kVector);

}  // namespace zelkor

#endif
