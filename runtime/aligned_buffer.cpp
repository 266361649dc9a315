/*
 * Provides zeroed memory from the C library's aligned heap or from anonymous page mappings. Both
 * paths size the request through AlignedCapacity first, which applies the limit and gives even 0
 * bytes a full line.
 */
#include "runtime/aligned_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <string>

#include "runtime/runtime_error.h"
#include "runtime/runtime_limits.h"

namespace zelkor::runtime {

uint64_t AlignedCapacity(uint64_t nbytes) {
  if (nbytes > kMaxAllocationBytes) {
    throw RuntimeError("allocation of " + std::to_string(nbytes) + " bytes exceeds the limit of " +
                       std::to_string(kMaxAllocationBytes) + " bytes");
  }
  // With 64-byte lines, 1 and 64 give 64, and 65 gives 128.
  return nbytes == 0 ? kDataAlignment : (nbytes + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
}

AlignedBuffer AllocateAligned(uint64_t nbytes, uint64_t* capacity) {
  uint64_t rounded = AlignedCapacity(nbytes);
  void* p = std::aligned_alloc(kDataAlignment, static_cast<size_t>(rounded));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, static_cast<size_t>(rounded));
  if (capacity != nullptr) *capacity = rounded;
  return AlignedBuffer(p);
}

PageBuffer::PageBuffer(uint64_t nbytes) {
  const size_t rounded = static_cast<size_t>(AlignedCapacity(nbytes));
  // Anonymous mappings start out filled with zeros, so no memset is needed.
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
  bytes_ = rounded;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) munmap(data_, bytes_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
  // The source must forget the mapping, or its destructor would unmap pages now owned here.
  other.data_ = nullptr;
  other.bytes_ = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  // Without this test a self-move would unmap its own pages.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = other.data_;
    bytes_ = other.bytes_;
    other.data_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

}  // namespace zelkor::runtime
