// Guards the carried encoder state against values that would never leave it: a NaN or infinity
// in encoder_out or in the new state would be fed back chunk after chunk and end all spotting.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_STATE_CHECK_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_STATE_CHECK_H

#include <cstdint>

// True when the encoder output (kEncoderOutSlot's floats) and every float state tensor in the arena
// are finite.
bool EncoderResultIsFinite(const float* encoder_out, const uint8_t* arena);

// Zeroes the whole carried state (the 18 caches, embed_states and processed_lens), as at creation.
void ResetEncoderState(uint8_t* arena);

#endif
