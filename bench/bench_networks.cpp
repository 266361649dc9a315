// The prediction and joint networks of one search step at the shipped model's extents (160
// channels, decoder context 2, 197 tokens) for 1 to 4 beam rows, as the search calls them per
// encoder frame. Random weights: the time does not depend on the values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ops/joint_network.h"
#include "ops/prediction_network.h"

namespace {

constexpr int kChannels = 160;
constexpr int kContext = 2;
constexpr int kTokens = 197;

std::vector<float> Values(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> v(count);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_SearchStepNetworks(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto table = Values(kTokens * kChannels, 1);
  const auto conv = Values(kChannels * 4 * 2, 2);
  const auto projection = Values(kChannels * kChannels, 3);
  const auto projection_bias = Values(kChannels, 4);
  const auto joint_weight = Values(kTokens * kChannels, 5);
  const auto joint_bias = Values(kTokens, 6);
  const auto encoder = Values(rows * kChannels, 7);
  std::vector<std::int64_t> ids(rows * kContext);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = static_cast<std::int64_t>(i * 37 % kTokens) - 1;
  std::vector<float> decoded(rows * kChannels);
  std::vector<float> logits(rows * kTokens);
  for (auto _ : state) {
    decoder_merge_layers(ids.data(), "int64", rows, kContext, rows, kContext, kChannels,
                         table.data(), kTokens, kChannels, conv.data(), projection.data(),
                         projection_bias.data(), decoded.data(), rows, kChannels);
    joiner(encoder.data(), rows, kChannels, decoded.data(), rows, kChannels, logits.data(), rows,
           kTokens, joint_weight.data(), kTokens, kChannels, joint_bias.data(), kTokens, 1.0f, 1.0f,
           1);
    benchmark::DoNotOptimize(logits.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SearchStepNetworks)->DenseRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
