/*
 * Rounds requests up to whole aligned lines and returns them as zeroed, self-freeing buffers.
 */
#include "runtime/aligned_buffer.h"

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
  // The limit test comes first so that the addition works on a bounded value. With an alignment of
  // 64, 65 bytes become 128.
  return nbytes == 0 ? kDataAlignment : (nbytes + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
}

AlignedBuffer AllocateAligned(uint64_t nbytes, uint64_t* capacity) {
  uint64_t rounded = AlignedCapacity(nbytes);
  // aligned_alloc expects a size that is a multiple of the alignment, which the rounding provides.
  void* p = std::aligned_alloc(kDataAlignment, static_cast<size_t>(rounded));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, static_cast<size_t>(rounded));
  if (capacity != nullptr) *capacity = rounded;
  return AlignedBuffer(p);
}

}  // namespace zelkor::runtime
