// One idle resource kept for whoever asks next, on any thread. Resources that were in use at the same
// time come back one by one; the first is kept and the others are released, so concurrency that has
// passed leaves nothing behind, and a caller that finds the shelf empty makes its own without waiting.
#ifndef ORVEL_ZELKOR_RUNTIME_IDLE_SHELF_H
#define ORVEL_ZELKOR_RUNTIME_IDLE_SHELF_H

#include <mutex>
#include <utility>

namespace zelkor::runtime {

// T is movable, empty when default-made, and tests as false when empty.
template <typename T>
class IdleShelf {
 public:
  // The kept resource, or an empty T.
  T Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(kept_);
  }
  void Give(T resource) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!kept_) {
        kept_ = std::move(resource);
        return;
      }
    }
    // `resource` is released here, outside the lock
  }

 private:
  std::mutex mutex_;
  T kept_{};
};

}  // namespace zelkor::runtime

#endif
