// Dense CPU arrays that callers allocate, fill and read through the plain-function interface.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/handle_table.h"
#include "runtime/ndarray.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/tensor_layout.h"

namespace zelkor::runtime {
namespace {

// An array's memory: whole pages of its own from a page up, so that an array released is given back
// to the system (the C library's heap, per-thread arenas included, keeps what is freed in it);
// below that, a heap block.
class ArrayMemory {
 public:
  ArrayMemory() = default;
  explicit ArrayMemory(uint64_t bytes) {
    if (bytes >= PageBytes()) {
      pages_ = PageBuffer(bytes);
      capacity_ = AlignedCapacity(bytes);
    } else {
      heap_ = AllocateAligned(bytes, &capacity_);
    }
  }
  void* get() const { return pages_ ? pages_.get() : heap_.get(); }
  uint64_t capacity() const { return capacity_; }

 private:
  static uint64_t PageBytes() {
    static const uint64_t bytes = [] {
      const long page = sysconf(_SC_PAGESIZE);
      return page > 0 ? static_cast<uint64_t>(page) : uint64_t{4096};
    }();
    return bytes;
  }
  PageBuffer pages_;
  AlignedBuffer heap_;
  uint64_t capacity_ = 0;
};

struct ArrayHolder {
  DLTensor tensor{};
  std::vector<int64_t> shape;
  ArrayMemory data;
  uint64_t capacity = 0;  // of data
  uint64_t bytes = 0;
  std::thread::id owner;  // the thread that allocated it
};

// Bytes of arrays this thread allocated and has not freed itself.
thread_local uint64_t t_live_bytes = 0;

// The live arrays, and arrays freed for reuse: a host that allocates the same arrays for every call
// (the encoder runner does, 42 per chunk) gets them back without touching the system. A freed array
// is kept while the kept bytes stay within what one thread has had live at once (and within the most
// ever live at once), so the cache holds one caller's worth: threads whose runs overlapped leave no
// copy each behind them, and a thread that finds none kept allocates its own.
class ArrayTable {
 public:
  using Map = HandleTable<ArrayHolder>::Map;

  // A live array of `bytes`, zero-filled (one kept at that capacity when there is one); the caller
  // fills in its shape and tensor.
  ArrayHolder& Insert(uint64_t bytes) {
    const uint64_t capacity = AlignedCapacity(bytes);
    Map::node_type node = TakeKept(capacity);
    if (node.empty()) {
      Map one;
      auto holder = std::make_unique<ArrayHolder>();
      holder->data = ArrayMemory(bytes);
      holder->capacity = holder->data.capacity();
      const void* key = &holder->tensor;
      one.emplace(key, std::move(holder));
      node = one.extract(key);
    } else {
      std::memset(node.mapped()->data.get(), 0, static_cast<size_t>(capacity));
    }
    ArrayHolder& array = *node.mapped();
    array.bytes = bytes;
    array.owner = std::this_thread::get_id();
    node.key() = &array.tensor;
    live_.InsertNode(std::move(node));
    t_live_bytes += capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    live_bytes_ += capacity;
    most_live_bytes_ = std::max(most_live_bytes_, live_bytes_);
    most_thread_live_bytes_ = std::max(most_thread_live_bytes_, t_live_bytes);
    return array;
  }

  template <typename Use>
  bool With(const void* key, Use&& use) {
    return live_.With(key, use);
  }

  uint64_t KeptBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }

  bool Erase(const void* key) {
    Map::node_type node = live_.Extract(key);
    if (node.empty()) return false;
    const uint64_t capacity = node.mapped()->capacity;
    // Freed elsewhere, it stays counted for its owner, which only lets more be kept.
    if (node.mapped()->owner == std::this_thread::get_id()) t_live_bytes -= capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    live_bytes_ -= capacity;
    const uint64_t bound = std::min(most_live_bytes_, most_thread_live_bytes_);
    if (kept_bytes_ + capacity <= bound && TryKeep(node)) kept_bytes_ += capacity;
    return true;  // a node not kept is released here; an array owns nothing but its memory
  }

 private:
  Map::node_type TakeKept(uint64_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].mapped()->capacity != capacity) continue;
      Map::node_type node = std::move(kept_[i]);
      if (i + 1 != kept_.size()) kept_[i] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= capacity;
      return node;
    }
    return {};
  }

  // False when there is no room to record the node (it is released then).
  bool TryKeep(Map::node_type& node) {
    try {
      kept_.push_back(std::move(node));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  HandleTable<ArrayHolder> live_;
  std::mutex mutex_;  // the kept arrays and the byte counts
  std::vector<Map::node_type> kept_;
  uint64_t live_bytes_ = 0;
  uint64_t kept_bytes_ = 0;
  uint64_t most_live_bytes_ = 0;
  uint64_t most_thread_live_bytes_ = 0;
};

ArrayTable& Arrays() {
  static auto* table = new ArrayTable();
  return *table;
}

// Runs use(holder) for a live array; a handle this runtime did not allocate is refused.
template <typename Use>
void WithArray(TVMArrayHandle handle, const char* function, Use&& use) {
  // The callback runs under the table's lock, so a concurrent TVMArrayFree cannot release the
  // array in the middle of a copy. The callback must not use this table again, because the mutex
  // is not recursive.
  if (!Arrays().With(handle, use)) {
    throw RuntimeError(std::string(function) + ": not an array allocated by TVMArrayAlloc");
  }
}

void CheckCopySize(const ArrayHolder& array, const void* data, size_t nbytes, const char* function) {
  // The size must match exactly; partial copies are refused. A 2 by 3 array of 32-bit elements
  // takes 24 bytes, so 20 or 32 is an error.
  if (nbytes != array.bytes) {
    throw RuntimeError(std::string(function) + ": " + std::to_string(nbytes) +
                       " bytes given for an array of " + std::to_string(array.bytes) + " bytes");
  }
  if (data == nullptr && nbytes != 0) throw RuntimeError(std::string(function) + ": NULL data");
}

}  // namespace

bool IsLiveArray(const void* handle) {
  // The empty callback makes this a pure lookup: With returns whether the key was found.
  return Arrays().With(handle, [](ArrayHolder&) {});
}

}  // namespace zelkor::runtime

using namespace zelkor::runtime;

extern "C" int TVMArrayAlloc(const tvm_index_t* shape, int ndim, int dtype_code, int dtype_bits,
                             int dtype_lanes, int device_type, int device_id, TVMArrayHandle* out) {
  return GuardCall([&] {
    if (out == nullptr) throw RuntimeError("TVMArrayAlloc: NULL result slot");
    *out = nullptr;
    if (device_type != kDLCPU || device_id != 0) {
      throw RuntimeError("TVMArrayAlloc: only CPU device 0 is supported, got device " +
                         std::to_string(device_type) + "/" + std::to_string(device_id));
    }
    if (dtype_code < 0 || dtype_code > 255 || dtype_bits < 0 || dtype_bits > 255 ||
        dtype_lanes < 1 || dtype_lanes > 65535) {
      throw RuntimeError("TVMArrayAlloc: invalid element type " + std::to_string(dtype_code) + "/" +
                         std::to_string(dtype_bits) + "/" + std::to_string(dtype_lanes));
    }
    DLDataType dtype{static_cast<uint8_t>(dtype_code), static_cast<uint8_t>(dtype_bits),
                     static_cast<uint16_t>(dtype_lanes)};
    const uint64_t bytes = TensorBytes(dtype, shape, ndim, "TVMArrayAlloc");
    ArrayHolder& array = Arrays().Insert(bytes);
    // Filled before the handle is handed out; no other thread knows it yet.
    try {
      array.shape.assign(shape, shape + ndim);
    } catch (...) {
      Arrays().Erase(&array.tensor);
      throw;
    }
    DLTensor& t = array.tensor;
    t.data = array.data.get();
    t.device = DLDevice{kDLCPU, 0};
    t.ndim = ndim;
    t.dtype = dtype;
    t.shape = array.shape.data();
    t.strides = nullptr;
    t.byte_offset = 0;
    TVMArrayHandle handle = &array.tensor;
    *out = handle;
  });
}

extern "C" int TVMArrayFree(TVMArrayHandle handle) {
  return GuardCall([&] {
    // Freeing the same handle twice, or freeing null, finds no entry and is reported as an error.
    if (!Arrays().Erase(handle)) {
      throw RuntimeError("TVMArrayFree: not an array allocated by TVMArrayAlloc");
    }
  });
}

extern "C" int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  return GuardCall([&] {
    WithArray(handle, "TVMArrayCopyFromBytes", [&](ArrayHolder& array) {
      CheckCopySize(array, data, nbytes, "TVMArrayCopyFromBytes");
      // CheckCopySize allows null data for an empty array, so memcpy is skipped in that case.
      if (nbytes != 0) std::memcpy(array.tensor.data, data, nbytes);
    });
  });
}

extern "C" int TVMArrayCopyToBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  return GuardCall([&] {
    WithArray(handle, "TVMArrayCopyToBytes", [&](ArrayHolder& array) {
      CheckCopySize(array, data, nbytes, "TVMArrayCopyToBytes");
      if (nbytes != 0) std::memcpy(data, array.tensor.data, nbytes);
    });
  });
}

extern "C" uint64_t RuntimeTestArrayBytesKept(void) { return Arrays().KeptBytes(); }
