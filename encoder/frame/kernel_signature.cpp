/*
 * Finds signatures by name with a binary search, and element type descriptions by index, both in
 * fixed tables.
 */
#include "encoder/frame/kernel_signature.h"

#include <string.h>

namespace zelkor {

const KernelSignature* FindKernelSignature(const char* name) {
  if (name == nullptr) return nullptr;
  // The table is in ascending byte order of the names.
  int32_t low = 0;
  int32_t high = kKernelCount;
  while (low < high) {
    int32_t mid = low + (high - low) / 2;
    int order = strcmp(kKernelSignatures[mid].name, name);
    if (order == 0) return &kKernelSignatures[mid];
    if (order < 0) {
      low = mid + 1;
    } else {
      // high is exclusive, so this drops mid, which has just been compared; the search ends
      // unmatched when low meets high.
      high = mid;
    }
  }
  return nullptr;
}

const KernelDTypeInfo& GetKernelDTypeInfo(KernelDType dtype) {
  // Indexed by the enum's value, so the rows must keep the order of KernelDType.
  static const KernelDTypeInfo kInfo[] = {
      {2, 32, 1, "float32"}, {0, 32, 1, "int32"}, {0, 16, 1, "int16"},
      {0, 8, 1, "int8"},     {1, 1, 1, "bool"},   {0, 64, 1, "int64"},
  };
  return kInfo[static_cast<int>(dtype)];
}

}  // namespace zelkor
