// Dense CPU arrays that callers allocate, fill and read through the plain-function interface.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/handle_table.h"
#include "runtime/ndarray.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/tensor_layout.h"

namespace zelkor::runtime {
namespace {

struct ArrayHolder {
  DLTensor tensor{};
  std::vector<int64_t> shape;
  AlignedBuffer data;
  uint64_t capacity = 0;  // of data
  uint64_t bytes = 0;
};

// The live arrays, and arrays freed for reuse: a host that allocates the same arrays for every call
// (the encoder runner does, 42 per chunk) gets them back without touching the C library's heap. A
// freed array is kept while the kept bytes stay within the most bytes ever live at once, so the
// cache never holds more than the host has needed.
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
      holder->data = AllocateAligned(bytes, &holder->capacity);
      const void* key = &holder->tensor;
      one.emplace(key, std::move(holder));
      node = one.extract(key);
    } else {
      std::memset(node.mapped()->data.get(), 0, static_cast<size_t>(capacity));
    }
    ArrayHolder& array = *node.mapped();
    array.bytes = bytes;
    node.key() = &array.tensor;
    live_.InsertNode(std::move(node));
    std::lock_guard<std::mutex> lock(mutex_);
    live_bytes_ += capacity;
    most_live_bytes_ = std::max(most_live_bytes_, live_bytes_);
    return array;
  }

  template <typename Use>
  bool With(const void* key, Use&& use) {
    return live_.With(key, use);
  }

  bool Erase(const void* key) {
    Map::node_type node = live_.Extract(key);
    if (node.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t capacity = node.mapped()->capacity;
    live_bytes_ -= capacity;
    if (kept_bytes_ + capacity <= most_live_bytes_ && TryKeep(node)) kept_bytes_ += capacity;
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
};

ArrayTable& Arrays() {
  static auto* table = new ArrayTable();
  return *table;
}

// Runs use(holder) for a live array; a handle this runtime did not allocate is refused.
template <typename Use>
void WithArray(TVMArrayHandle handle, const char* function, Use&& use) {
  if (!Arrays().With(handle, use)) {
    throw RuntimeError(std::string(function) + ": not an array allocated by TVMArrayAlloc");
  }
}

void CheckCopySize(const ArrayHolder& array, const void* data, size_t nbytes, const char* function) {
  if (nbytes != array.bytes) {
    throw RuntimeError(std::string(function) + ": " + std::to_string(nbytes) +
                       " bytes given for an array of " + std::to_string(array.bytes) + " bytes");
  }
  if (data == nullptr && nbytes != 0) throw RuntimeError(std::string(function) + ": NULL data");
}

}  // namespace

bool IsLiveArray(const void* handle) {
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
    if (!Arrays().Erase(handle)) {
      throw RuntimeError("TVMArrayFree: not an array allocated by TVMArrayAlloc");
    }
  });
}

extern "C" int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  return GuardCall([&] {
    WithArray(handle, "TVMArrayCopyFromBytes", [&](ArrayHolder& array) {
      CheckCopySize(array, data, nbytes, "TVMArrayCopyFromBytes");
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
