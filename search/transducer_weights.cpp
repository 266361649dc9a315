/*
 * Gathers the model's arrays into one constant table and hands out its address, so callers share
 * one read-only instance.
 */
#include "search/transducer_weights.h"

#include "model/model_arrays.h"

namespace {

// The fields share one pointer type, so the compiler cannot catch two swapped entries; keep them
// in the struct's order.
constexpr TransducerWeights kBuiltinWeights = {
    decoder_embedding_weight, decoder_conv_weight,  decoder_projection_weight,
    decoder_projection_bias,  joiner_output_weight, joiner_output_bias,
};

}  // namespace

const TransducerWeights* TransducerBuiltinWeights() { return &kBuiltinWeights; }
