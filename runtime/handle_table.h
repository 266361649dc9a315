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
  using Map = std::unordered_map<const void*, std::unique_ptr<T>>;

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
  // The entry of a live handle taken out whole (empty when not live), and one put back under its
  // key, so a caller can reuse entries without allocating.
  typename Map::node_type Extract(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.extract(key);
  }
  void InsertNode(typename Map::node_type node) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(std::move(node));
  }

 private:
  std::mutex mutex_;
  Map live_;
};

}  // namespace zelkor::runtime

#endif
