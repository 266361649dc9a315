// A stand-in for the encoder graph: the encoder's 21 inputs and 21 outputs with simple kernels, so
// the runner can be tested before the real kernels exist.
#ifndef ORVEL_ZELKOR_TESTS_ENGINE_ENCODER_STAND_IN_H
#define ORVEL_ZELKOR_TESTS_ENGINE_ENCODER_STAND_IN_H

#include <string>

// What the stand-in computes: encoder_out[i] = 2 * x[i] for the first 1280 values of x, every new
// float state = state + 1, new_processed_lens = processed_lens + 1. A NaN in x[0] makes the
// encoder_out kernel fail with kStandInFailure.
enum class StandInVariant {
  kExact,              // names, types and shapes as the encoder's
  kIntegerX,           // x declared int32: set_input of a float32 x fails
  kIntegerConvOutput,  // output 5 declared int32: get_output 5 into a float32 array fails
  kMissingKernel,      // one node names a kernel nobody registered
};

std::string StandInGraphText(StandInVariant variant);

extern const char kStandInFailure[];

#endif
