// The set of live handles of one kind, so a freed or foreign handle is recognised, not dereferenced.
#ifndef ORVEL_ZELKOR_RUNTIME_HANDLE_TABLE_H
#define ORVEL_ZELKOR_RUNTIME_HANDLE_TABLE_H

#include <memory>
#include <mutex>
#include <unordered_map>

namespace zelkor::runtime {

template <typename T>
class HandleTable {
 public:
  void Insert(const void* key, std::unique_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_[key] = std::move(object);
  }
  // Runs use(T&) under the table's lock when the handle is live; false otherwise.
  template <typename Use>
  bool With(const void* key, Use&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(key);
    if (it == live_.end()) return false;
    use(*it->second);
    return true;
  }
  bool Erase(const void* key) {
    std::unique_ptr<T> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = live_.find(key);
      if (it == live_.end()) return false;
      doomed = std::move(it->second);
      live_.erase(it);
    }
    return true;  // destroyed outside the lock: a destructor may free further handles
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const void*, std::unique_ptr<T>> live_;
};

}  // namespace zelkor::runtime

#endif
