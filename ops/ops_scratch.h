#pragma once
// Per-call heap scratch of the operators: sizes are checked in size_t, and the block is released
// when the holder goes out of scope, on every path.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// a * b into *out; false when the product overflows size_t.
bool op_size_mul(std::size_t a, std::uint64_t b, std::size_t* out);

// The sum of the parts into *out; false when it overflows size_t.
bool op_size_sum(std::initializer_list<std::size_t> parts, std::size_t* out);

// Untyped block behind OpArray.
class OpBlock {
 public:
  OpBlock() = default;
  ~OpBlock();
  OpBlock(const OpBlock&) = delete;
  OpBlock& operator=(const OpBlock&) = delete;

  // Requests count elements of element_size bytes (zero-filled when asked). A count of 0
  // requests nothing and succeeds with no block; false when the byte size overflows or the
  // allocator refuses.
  bool obtain(std::size_t count, std::size_t element_size, bool zero_filled);
  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
};

template <typename T>
class OpArray {
 public:
  bool obtain(std::size_t count, bool zero_filled) {
    return block_.obtain(count, sizeof(T), zero_filled);
  }
  T* data() const { return static_cast<T*>(block_.data()); }

 private:
  OpBlock block_;
};

using OpScratch = OpArray<float>;
