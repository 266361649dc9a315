// The fixed description of the encoder's 21 inputs and 21 outputs (names and sizes), and the
// EncoderBuffer through which the engine hands each tensor's storage to the encoder runner.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_DESCRIPTION_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_DESCRIPTION_H

#include <cstdint>

#include "engine/encoder_state_arena.h"

// One encoder tensor's storage as the engine binds it.
struct EncoderBuffer {
  void* data;
  int64_t size;  // bytes; 0 states no size
};

int32_t EncoderNumInputs();
int32_t EncoderNumOutputs();
// NULL for an index outside 0 to 20 (negative indices included).
const char* EncoderInputName(int32_t index);
const char* EncoderOutputName(int32_t index);
// Bytes, or 0 for an index outside 0 to 20.
int64_t EncoderInputSize(int32_t index);
int64_t EncoderOutputSize(int32_t index);
// The slot of input or output index (type, shape, bytes), or NULL outside 0 to 20. Output k >= 1
// has input k's slot; output 0 is encoder_out.
const EncoderTensorSlot* EncoderInputSlot(int32_t index);
const EncoderTensorSlot* EncoderOutputSlot(int32_t index);

#endif
