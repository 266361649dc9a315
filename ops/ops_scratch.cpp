#include "ops/ops_scratch.h"

#include <cstdlib>
#include <limits>

bool op_size_mul(std::size_t a, std::uint64_t b, std::size_t* out) {
  if (b > std::numeric_limits<std::size_t>::max()) {
    return false;
  }
  const std::size_t bs = static_cast<std::size_t>(b);
  if (a != 0 && bs > std::numeric_limits<std::size_t>::max() / a) {
    return false;
  }
  *out = a * bs;
  return true;
}

bool op_size_sum(std::initializer_list<std::size_t> parts, std::size_t* out) {
  std::size_t total = 0;
  for (std::size_t part : parts) {
    if (part > std::numeric_limits<std::size_t>::max() - total) {
      return false;
    }
    total += part;
  }
  *out = total;
  return true;
}

OpBlock::~OpBlock() { std::free(data_); }

bool OpBlock::obtain(std::size_t count, std::size_t element_size, bool zero_filled) {
  std::free(data_);
  data_ = nullptr;
  if (count == 0) {
    return true;
  }
  std::size_t bytes = 0;
  if (!op_size_mul(count, element_size, &bytes)) {
    return false;
  }
  data_ = zero_filled ? std::calloc(count, element_size) : std::malloc(bytes);
  return data_ != nullptr;
}
