// The six weight arrays the search passes to the prediction and joint networks.
#ifndef ORVEL_ZELKOR_SEARCH_TRANSDUCER_WEIGHTS_H
#define ORVEL_ZELKOR_SEARCH_TRANSDUCER_WEIGHTS_H

struct TransducerWeights {
  const float* decoder_embedding_weight;   // 197 x 160
  const float* decoder_conv_weight;        // 160 x 4 x 2
  const float* decoder_projection_weight;  // 160 x 160
  const float* decoder_projection_bias;    // 160
  const float* joiner_output_weight;       // 197 x 160
  const float* joiner_output_bias;         // 197
};

// The built-in model arrays; every transducer starts with them.
const TransducerWeights* TransducerBuiltinWeights();

#endif
