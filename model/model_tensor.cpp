/*
 * Gives read-only access to a constant tensor table by position or by name; callers receive
 * pointers into the table and must not free them.
 */
#include "model/model_tensor.h"

#include <cstring>

#include "model/model_tensor_table.h"

std::size_t model_tensor_count() { return kModelTensorTableSize; }

const ModelTensor* model_tensor_at(std::size_t index) {
  return index < kModelTensorTableSize ? &kModelTensorTable[index] : nullptr;
}

const ModelTensor* model_tensor_find(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  // The search is linear and case-sensitive, and the first entry wins if a name occurs twice.
  for (std::size_t i = 0; i < kModelTensorTableSize; ++i) {
    if (std::strcmp(kModelTensorTable[i].name, name) == 0) {
      return &kModelTensorTable[i];
    }
  }
  return nullptr;
}

std::size_t model_dtype_size(ModelDType dtype) {
  switch (dtype) {
    case ModelDType::kInt8:
    case ModelDType::kUInt8:
      return 1;
    case ModelDType::kInt16:
      return 2;
    case ModelDType::kFloat32:
    case ModelDType::kInt32:
      return 4;
    case ModelDType::kFloat64:
    case ModelDType::kInt64:
      return 8;
  }
  // Reached only by a value outside the listed types, which yields size 0.
  return 0;
}
