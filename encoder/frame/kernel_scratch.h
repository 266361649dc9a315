/* Scratch memory of a kernel body or task, taken from the runtime's workspace pool and returned
 * on every path. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_SCRATCH_H
#define ZELKOR_ENCODER_FRAME_KERNEL_SCRATCH_H

#include <stdint.h>

namespace zelkor {

/* Takes `nbytes` on the CPU device `dev_id` (float32 hint) at construction. Release() returns it
 * and reports whether the runtime took it back; a block still held at destruction is returned
 * then, so an early return never leaks. The pool releases in reverse order: declare blocks in
 * the order they are taken and they go back newest first. */
class ScratchBuffer {
 public:
  ScratchBuffer(int32_t dev_id, uint64_t nbytes);
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  void* data() const { return data_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

  /* Returns the block now: 0, or -1 when the runtime refuses it (or nothing was taken). */
  int Release();

 private:
  int32_t dev_id_;
  void* data_;
};

}  // namespace zelkor

#endif
