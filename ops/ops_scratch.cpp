/*
 * Does overflow-checked size arithmetic and lends blocks from the thread's scratch pool. A holder
 * has at most one block, which goes back to the pool on the next request or on destruction.
 */
#include "ops/ops_scratch.h"

#include "runtime/thread_scratch.h"

#include <cstring>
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
    // Comparing with the room left cannot wrap, whereas adding first could.
    if (part > std::numeric_limits<std::size_t>::max() - total) {
      return false;
    }
    total += part;
  }
  *out = total;
  return true;
}

OpBlock::~OpBlock() { zelkor::runtime::ReturnThreadScratch(data_); }

// Blocks come from the thread's workspace pool: the networks ask for the same sizes every frame.
bool OpBlock::obtain(std::size_t count, std::size_t element_size, bool zero_filled) {
  zelkor::runtime::ReturnThreadScratch(data_);
  // Cleared at once, so that a request failing below leaves nothing for the destructor to return
  // twice.
  data_ = nullptr;
  if (count == 0) {
    return true;
  }
  std::size_t bytes = 0;
  if (!op_size_mul(count, element_size, &bytes)) {
    return false;
  }
  data_ = zelkor::runtime::TakeThreadScratch(bytes);
  if (data_ == nullptr) return false;
  if (zero_filled) std::memset(data_, 0, bytes);
  return true;
}
