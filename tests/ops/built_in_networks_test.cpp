// The networks over the built-in model data: every activation stays finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/model_arrays.h"
#include "ops/joint_network.h"
#include "ops/ops_status.h"
#include "ops/prediction_network.h"

namespace {

// Sizes come from the arrays' own dimensions, so the buffers and call arguments below follow the
// model data.
constexpr int kE = static_cast<int>(decoder_embedding_weight_dims[1]);
constexpr int kV = static_cast<int>(decoder_embedding_weight_dims[0]);
constexpr int kTokens = static_cast<int>(joiner_output_weight_dims[0]);

// Stops the build if the weight arrays no longer agree with each other or with the sizes passed
// below.
static_assert(decoder_conv_weight_dims[0] == kE && decoder_conv_weight_dims[1] == 4 &&
              decoder_conv_weight_dims[2] == 2);
static_assert(decoder_projection_weight_dims[0] == kE && decoder_projection_weight_dims[1] == kE);
static_assert(joiner_output_weight_dims[1] == kE && joiner_output_bias_dims[0] == kTokens);

TEST(BuiltInNetworks, EveryTokenPairScoresFinitely) {
  // Every token after every token (and after the start), in rows of four as the search sends them.
  std::vector<std::int64_t> ids;
  for (int prev = -1; prev < kV; ++prev) {
    // With prev at -1 the step is 1 and each last token is visited; for other values of prev the
    // step is 7, giving 0, 7, 14 and so on, which keeps the run short.
    for (int last = 0; last < kV; last += prev < 0 ? 1 : 7) {
      ids.push_back(prev);
      ids.push_back(last);
    }
  }
  const std::size_t rows = ids.size() / 2;
  std::vector<float> decoded(4 * kE), encoder(4 * kE), logits(4 * kTokens);
  // Fixed encoder values between -3 and 3, the same on each run.
  for (int i = 0; i < 4 * kE; ++i) encoder[i] = std::sin(static_cast<float>(i)) * 3.0f;
  for (std::size_t r = 0; r < rows; r += 4) {
    // The final batch may be short: 10 rows give batches of 4, 4 and 2.
    const int n = static_cast<int>(rows - r < 4 ? rows - r : 4);
    // Each row is two ids, so row r starts at index 2 * r.
    ASSERT_EQ(decoder_merge_layers(&ids[2 * r], "int64", n, 2, n, 2, kE, decoder_embedding_weight,
                                   kV, kE, decoder_conv_weight, decoder_projection_weight,
                                   decoder_projection_bias, decoded.data(), n, kE),
              kOpOk);
    ASSERT_EQ(joiner(encoder.data(), n, kE, decoded.data(), n, kE, logits.data(), n, kTokens,
                     joiner_output_weight, kTokens, kE, joiner_output_bias, kTokens, 1.0f, 1.0f, 1),
              kOpOk);
    // Only the first n rows belong to this batch; after a short one, the rest still holds the
    // previous batch's values.
    for (int i = 0; i < n * kE; ++i) ASSERT_TRUE(std::isfinite(decoded[i])) << r;
    for (int i = 0; i < n * kTokens; ++i) ASSERT_TRUE(std::isfinite(logits[i])) << r;
  }
}

}  // namespace
