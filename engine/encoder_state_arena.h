// The zero-filled buffer that holds the encoder's feature chunk and its carried state at fixed
// places: the layout is generated from the network description with the graph.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_STATE_ARENA_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_STATE_ARENA_H

#include "encoder/network/encoder_io_layout.h"

#endif
