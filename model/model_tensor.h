#pragma once
// Lookup of the model tensors built into the library (the typed arrays themselves are declared in
// the generated header "model/model_arrays.h").
#include <cstddef>
#include <cstdint>

enum class ModelDType : std::int32_t { kFloat32, kFloat64, kInt8, kUInt8, kInt16, kInt32, kInt64 };

constexpr int kModelTensorMaxRank = 8;

struct ModelTensor {
  const char* name;
  ModelDType dtype;
  const char* dtype_name;  // as written in the manifest ("float32", "int16" ...)
  std::int32_t rank;
  std::int64_t dims[kModelTensorMaxRank];  // outermost first; entries past rank are 0
  const char* layout;                      // storage order as written in the manifest
  const void* data;                        // 64-byte aligned, read-only
  std::size_t byte_size;
};

// Number of built-in tensors, in manifest order.
std::size_t model_tensor_count();
// Tensor at index (manifest order), or NULL past the end.
const ModelTensor* model_tensor_at(std::size_t index);
// Tensor with this exact name, or NULL.
const ModelTensor* model_tensor_find(const char* name);
// Bytes per element of a dtype.
std::size_t model_dtype_size(ModelDType dtype);
