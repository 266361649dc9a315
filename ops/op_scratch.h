#pragma once
// Per-call heap scratch of the operators: sizes are checked in size_t, and the block is released
// when the holder goes out of scope, on every path.
#include <cstddef>
#include <cstdint>

// a * b into *out; false when the product overflows size_t.
bool op_size_mul(std::size_t a, std::uint64_t b, std::size_t* out);

class OpScratch {
 public:
  OpScratch() = default;
  ~OpScratch();
  OpScratch(const OpScratch&) = delete;
  OpScratch& operator=(const OpScratch&) = delete;

  // Requests count floats (zero-filled when asked). A count of 0 requests nothing and succeeds
  // with no block; false when the byte size overflows or the allocator refuses.
  bool obtain(std::size_t count, bool zero_filled);
  float* data() const { return data_; }

 private:
  float* data_ = nullptr;
};
