/* The two forms of a kernel body that has a vector fast path: the scalar reference, kept as the
 * statement of the arithmetic, and the vector form the registered kernel runs, which must give
 * the same result bit for bit. */
#ifndef ZELKOR_ENCODER_KERNELS_KERNEL_PATH_H
#define ZELKOR_ENCODER_KERNELS_KERNEL_PATH_H

namespace zelkor {

enum class KernelPath { kScalar, kVector };

}  // namespace zelkor

#endif
