/*
 * Hands out one float block per holder from the C heap once the byte count is known to fit; a
 * repeated request frees the earlier block first, so pointers into it become invalid.
 */
#include "ops/op_scratch.h"

#include <cstdlib>
#include <limits>

bool op_size_mul(std::size_t a, std::uint64_t b, std::size_t* out) {
  if (b > std::numeric_limits<std::size_t>::max()) {
    return false;
  }
  const std::size_t bs = static_cast<std::size_t>(b);
  // Dividing the limit keeps the test itself from wrapping, and a of 0 must skip it.
  if (a != 0 && bs > std::numeric_limits<std::size_t>::max() / a) {
    return false;
  }
  *out = a * bs;
  return true;
}

OpScratch::~OpScratch() { std::free(data_); }

bool OpScratch::obtain(std::size_t count, bool zero_filled) {
  std::free(data_);
  data_ = nullptr;
  if (count == 0) {
    return true;
  }
  std::size_t bytes = 0;
  if (!op_size_mul(count, sizeof(float), &bytes)) {
    return false;
  }
  void* p = zero_filled ? std::calloc(count, sizeof(float)) : std::malloc(bytes);
  data_ = static_cast<float*>(p);
  return data_ != nullptr;
}
