/*
 * Pairs a workspace allocation with its free; data_ is both the block and the sign that it is
 * still held.
 */
#include "encoder/frame/kernel_scratch.h"

#include "runtime/runtime_api.h"

namespace zelkor {
namespace {

constexpr int kCpuDevice = 1;
constexpr int kFloatCode = 2;
constexpr int kFloatBits = 32;

}  // namespace

ScratchBuffer::ScratchBuffer(int32_t dev_id, uint64_t nbytes)
    : dev_id_(dev_id), data_(TVMBackendAllocWorkspace(kCpuDevice, dev_id, nbytes, kFloatCode, kFloatBits)) {}

ScratchBuffer::~ScratchBuffer() { Release(); }

int ScratchBuffer::Release() {
  if (data_ == nullptr) return -1;
  // data_ is cleared before the free, so the destructor does not return the block again, even
  // after a refusal.
  void* block = data_;
  data_ = nullptr;
  return TVMBackendFreeWorkspace(kCpuDevice, dev_id_, block) == 0 ? 0 : -1;
}

}  // namespace zelkor
