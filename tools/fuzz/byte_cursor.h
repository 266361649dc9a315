// Reads a fuzz input piece by piece: texts up to a NUL, then numbers of fixed width. An exhausted
// input reads as zeros, so every input is a complete script.
#ifndef ORVEL_ZELKOR_TOOLS_FUZZ_BYTE_CURSOR_H
#define ORVEL_ZELKOR_TOOLS_FUZZ_BYTE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteCursor {
 public:
  ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }

  // The bytes up to the next NUL (or the end), which is skipped; *size gets their number.
  const uint8_t* Text(size_t* size) {
    const uint8_t* start = data_ + at_;
    const void* nul = size_ > at_ ? std::memchr(start, 0, size_ - at_) : nullptr;
    *size = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : size_ - at_;
    at_ += *size + (nul != nullptr ? 1 : 0);
    return start;
  }

  uint8_t Byte() { return static_cast<uint8_t>(Bits(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Bits(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Bits(4)); }
  uint64_t U64() { return Bits(8); }

 private:
  // Little-endian, zeros past the end.
  uint64_t Bits(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      uint64_t byte = at_ < size_ ? data_[at_++] : 0;
      value |= byte << (8 * i);
    }
    return value;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

#endif
