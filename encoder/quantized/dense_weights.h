/* The dense kernels' built-in weights, packed at build time into each kernel's layout
 * (dense_tiles.h) from the logical matrices of the model data. */
#ifndef ZELKOR_ENCODER_QUANTIZED_DENSE_WEIGHTS_H
#define ZELKOR_ENCODER_QUANTIZED_DENSE_WEIGHTS_H

#include <cstdint>

#include "encoder/quantized/dense_tiles.h"

namespace zelkor {

/* N * K packed int16 weights of each kernel, by member number; 64-byte aligned, read-only. */
extern const std::int16_t* const kDensePackedWeights[kDenseKernelCount];

}  // namespace zelkor

#endif
