#pragma once
// Seeded uniform test values in [-bound, bound).
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<float> random_values(std::size_t count, unsigned seed, float bound = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-bound, bound);
  std::vector<float> v(count);
  for (float& x : v) x = u(rng);
  return v;
}
