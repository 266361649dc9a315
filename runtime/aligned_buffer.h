// Zero-filled, 64-byte aligned heap memory with checked sizes.
#ifndef ORVEL_ZELKOR_RUNTIME_ALIGNED_BUFFER_H
#define ORVEL_ZELKOR_RUNTIME_ALIGNED_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zelkor::runtime {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<void, FreeDeleter>;

// The bytes AllocateAligned reserves for nbytes: a whole number of aligned lines, at least one.
// Throws RuntimeError past the allocation limit.
uint64_t AlignedCapacity(uint64_t nbytes);

// Never returns an empty buffer: a request of 0 bytes still gets one aligned line, so data
// pointers handed to kernels are never NULL. Throws RuntimeError past the allocation limit and
// std::bad_alloc when memory runs out.
AlignedBuffer AllocateAligned(uint64_t nbytes, uint64_t* capacity = nullptr);

// Zero-filled pages mapped for one owner and unmapped when it lets them go, so a large area that is
// released leaves nothing resident (the C library's heap keeps freed memory). Same limits and
// failures as AllocateAligned.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(uint64_t nbytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  void* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace zelkor::runtime

#endif
