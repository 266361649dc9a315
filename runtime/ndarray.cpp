// Dense CPU arrays that callers allocate, fill and read through the plain-function interface.
#include <cstring>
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

// The tensor points into its sibling members: its shape at the shape vector and its data at the
// buffer. Holders therefore live on the heap behind a unique_ptr, and only that pointer moves into
// the table.
struct ArrayHolder {
  DLTensor tensor{};
  std::vector<int64_t> shape;
  AlignedBuffer data;
  uint64_t bytes = 0;
};

// The table is never deleted, so it remains usable while static objects are being destroyed.
HandleTable<ArrayHolder>& Arrays() {
  static auto* table = new HandleTable<ArrayHolder>();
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
    // The slot is checked and then nulled before anything else can fail, so a failed allocation
    // leaves the caller with a null handle.
    if (out == nullptr) throw RuntimeError("TVMArrayAlloc: NULL result slot");
    *out = nullptr;
    if (device_type != kDLCPU || device_id != 0) {
      throw RuntimeError("TVMArrayAlloc: only CPU device 0 is supported, got device " +
                         std::to_string(device_type) + "/" + std::to_string(device_id));
    }
    // The ranges are checked before the narrowing casts below, where 256 bits would wrap to 0 and
    // 65536 lanes would also become 0.
    if (dtype_code < 0 || dtype_code > 255 || dtype_bits < 0 || dtype_bits > 255 ||
        dtype_lanes < 1 || dtype_lanes > 65535) {
      throw RuntimeError("TVMArrayAlloc: invalid element type " + std::to_string(dtype_code) + "/" +
                         std::to_string(dtype_bits) + "/" + std::to_string(dtype_lanes));
    }
    DLDataType dtype{static_cast<uint8_t>(dtype_code), static_cast<uint8_t>(dtype_bits),
                     static_cast<uint16_t>(dtype_lanes)};
    auto holder = std::make_unique<ArrayHolder>();
    holder->bytes = TensorBytes(dtype, shape, ndim, "TVMArrayAlloc");
    holder->shape.assign(shape, shape + ndim);
    holder->data = AllocateAligned(holder->bytes);
    DLTensor& t = holder->tensor;
    t.data = holder->data.get();
    t.device = DLDevice{kDLCPU, 0};
    t.ndim = ndim;
    t.dtype = dtype;
    // Set after the shape has been copied in, since assigning to the vector can move its storage.
    // The caller's shape array is not kept.
    t.shape = holder->shape.data();
    t.strides = nullptr;
    t.byte_offset = 0;
    // Taken before holder is moved away. The handle is the address of the tensor itself, so
    // PackedArgs::Tensor can cast it straight to a DLTensor pointer.
    TVMArrayHandle handle = &holder->tensor;
    Arrays().Insert(handle, std::move(holder));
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
