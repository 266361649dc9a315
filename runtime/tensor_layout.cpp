/*
 * Translates element type names to DLPack types and back, sizes tensors, and vets a tensor handed
 * in by a caller. One constant table serves both directions of the name lookup. TensorBytes builds
 * on ElementBytes, so a type that cannot be stored is refused before the extents are looked at.
 * ExpectTensor tests rank and shape pointer first, because its later steps, IsCompact included,
 * read the shape.
 */
#include "runtime/tensor_layout.h"

#include <functional>

#include "runtime/runtime_error.h"
#include "runtime/runtime_limits.h"

namespace zelkor::runtime {
namespace {

struct NamedDType {
  const char* name;
  DLDataType dtype;
};

// "uint1" and "bool" are one byte per element in memory.
constexpr NamedDType kNamedDTypes[] = {
    {"float32", {kDLFloat, 32, 1}}, {"float64", {kDLFloat, 64, 1}}, {"int8", {kDLInt, 8, 1}},
    {"int16", {kDLInt, 16, 1}},     {"int32", {kDLInt, 32, 1}},     {"int64", {kDLInt, 64, 1}},
    {"uint8", {kDLUInt, 8, 1}},     {"uint16", {kDLUInt, 16, 1}},   {"uint32", {kDLUInt, 32, 1}},
    {"uint64", {kDLUInt, 64, 1}},   {"uint1", {kDLUInt, 1, 1}},     {"bool", {kDLUInt, 1, 1}},
};

}  // namespace

bool SameDType(DLDataType a, DLDataType b) {
  return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

// Matches the exact spelling; out keeps its old content when the name is unknown.
bool DTypeFromName(const std::string& name, DLDataType* out) {
  for (const NamedDType& entry : kNamedDTypes) {
    if (name == entry.name) {
      *out = entry.dtype;
      return true;
    }
  }
  return false;
}

// The first matching row wins, so the one-bit type prints as "uint1" and never as "bool". A type
// without a row shows its numbers: a 16-bit float gives "type 2/16/1".
std::string DTypeName(DLDataType dtype) {
  for (const NamedDType& entry : kNamedDTypes) {
    if (SameDType(dtype, entry.dtype)) return entry.name;
  }
  return "type " + std::to_string(dtype.code) + "/" + std::to_string(dtype.bits) + "/" +
         std::to_string(dtype.lanes);
}

uint64_t ElementBytes(DLDataType dtype) {
  bool known_code = dtype.code == kDLInt || dtype.code == kDLUInt || dtype.code == kDLFloat;
  // Zero bits needs its own test because 0 % 8 is 0 as well.
  bool storable_bits = dtype.bits == 1 || (dtype.bits != 0 && dtype.bits % 8 == 0);
  if (!known_code || !storable_bits || dtype.lanes == 0) {
    throw RuntimeError("unsupported element type " + DTypeName(dtype));
  }
  // Bits round up to whole bytes before the lanes multiply: one bit takes 1 byte, and four lanes
  // of 32 bits take 4 * 4 = 16.
  return uint64_t{(dtype.bits + 7u) / 8u} * dtype.lanes;
}

uint64_t TensorBytes(DLDataType dtype, const int64_t* shape, int ndim, const std::string& what) {
  if (ndim < 0 || ndim > kMaxTensorRank) {
    throw RuntimeError(what + ": rank " + std::to_string(ndim) + " outside 0 to " +
                       std::to_string(kMaxTensorRank));
  }
  if (ndim > 0 && shape == nullptr) throw RuntimeError(what + ": NULL shape");
  uint64_t bytes = ElementBytes(dtype);
  bool empty = false;
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] < 0) {
      throw RuntimeError(what + ": negative extent " + std::to_string(shape[i]) + " in dimension " +
                         std::to_string(i));
    }
    empty = empty || shape[i] == 0;
  }
  // Returning only after every extent was tested gives 0 for [0,5] but still refuses [0,-1]. It
  // also keeps a huge extent beside a zero from tripping the limit.
  if (empty) return 0;
  for (int i = 0; i < ndim; ++i) {
    // Extents are at least 1 here, so the product cannot shrink and the first excess settles it.
    // float32 [1024,1024,256] is exactly 2^30 bytes and passes; 257 in the last place throws.
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(shape[i]), &bytes) ||
        bytes > kMaxAllocationBytes) {
      throw RuntimeError(what + ": shape " + ShapeText(shape, ndim) + " of " + DTypeName(dtype) +
                         " exceeds " + std::to_string(kMaxAllocationBytes) + " bytes");
    }
  }
  return bytes;
}

std::string ShapeText(const int64_t* shape, int ndim) {
  std::string text = "[";
  for (int i = 0; i < ndim; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::string ShapeText(const std::vector<int64_t>& shape) {
  return ShapeText(shape.data(), static_cast<int>(shape.size()));
}

bool IsCompact(const DLTensor& tensor) {
  if (tensor.strides == nullptr) return true;
  int64_t expected = 1;
  for (int i = tensor.ndim - 1; i >= 0; --i) {
    // Strides count elements, not bytes: shape [2,3,4] needs 12, 4, 1, compared from the last
    // dimension back. An extent of 1 has only index 0, so its stride never matters.
    if (tensor.shape[i] != 1 && tensor.strides[i] != expected) return false;
    if (__builtin_mul_overflow(expected, tensor.shape[i], &expected)) return false;
  }
  return true;
}

void* ExpectTensor(const DLTensor& tensor, DLDataType dtype, const std::vector<int64_t>& shape,
                   const std::function<std::string()>& what) {
  auto describe = [](DLDataType t, const int64_t* dims, int ndim) {
    return DTypeName(t) + " " + ShapeText(dims, ndim);
  };
  // The texts are made only for a message, so a good call allocates nothing.
  auto expected = [&] { return describe(dtype, shape.data(), static_cast<int>(shape.size())); };
  if (tensor.ndim < 0 || tensor.ndim > kMaxTensorRank || (tensor.ndim > 0 && tensor.shape == nullptr)) {
    throw RuntimeError(what() + ": expects " + expected() + ", got a tensor of invalid rank " +
                       std::to_string(tensor.ndim));
  }
  // Unequal ranks skip the loop, so neither shape is read past its end.
  bool same_shape = tensor.ndim == static_cast<int>(shape.size());
  for (int i = 0; same_shape && i < tensor.ndim; ++i) same_shape = tensor.shape[i] == shape[i];
  if (!SameDType(tensor.dtype, dtype) || !same_shape) {
    throw RuntimeError(what() + ": expects " + expected() + ", got " +
                       describe(tensor.dtype, tensor.shape, tensor.ndim));
  }
  if (tensor.device.device_type != kDLCPU || tensor.device.device_id != 0) {
    throw RuntimeError(what() + ": expects a tensor on CPU device 0, got device " +
                       std::to_string(tensor.device.device_type) + "/" +
                       std::to_string(tensor.device.device_id));
  }
  if (!IsCompact(tensor)) throw RuntimeError(what() + ": expects a compact tensor");
  // This holds for a tensor with a zero extent too: it still needs a data pointer.
  if (tensor.data == nullptr) throw RuntimeError(what() + ": tensor has no data");
  // byte_offset counts bytes whatever the element type, hence the char pointer.
  return static_cast<char*>(tensor.data) + tensor.byte_offset;
}

}  // namespace zelkor::runtime
