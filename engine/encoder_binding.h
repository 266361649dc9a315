// Describes the encoder state arena to the encoder runner: one EncoderBuffer per encoder input and
// output, each new_ output on its input's place, encoder_out on the search object's buffer.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_BINDING_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_BINDING_H

#include <cstdint>

struct ZelkorTransducer;

// Builds both lists into the transducer (which owns them). 0 when every entry has its place; -1 when
// a list cannot be reserved or a name selects no place ("Error: ... name: %s not found" on standard
// output; the other entries are still bound).
int32_t BindEncoderTensors(uint8_t* arena, ZelkorTransducer* transducer);

// The arena place of the input called name, or NULL when there is none.
uint8_t* EncoderArenaPlace(uint8_t* arena, const char* name);

#endif
