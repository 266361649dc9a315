#pragma once
// The table behind the lookup, written by the build from the manifest.
#include <cstddef>

#include "model/model_tensor.h"

extern const ModelTensor kModelTensorTable[];
extern const std::size_t kModelTensorTableSize;
