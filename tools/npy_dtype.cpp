/*
 * Maps dtype codes to rows of one constant table and back. A code is its row's index, so lookup by
 * code is a bounds check, while lookup by text scans the rows and returns the index.
 */
#include "tools/npy_dtype.h"

#include <cstring>

namespace {

// Row order must follow the NpyDtype values; the static_assert below catches a wrong row count but
// not swapped rows.
constexpr NpyDtypeInfo kNpyDtypes[] = {
    {"'<f4'", "f4", 'f', 4, "float32"}, {"'<f8'", "f8", 'f', 8, "float64"}, {"'<i1'", "i1", 'i', 1, "int8"},
    {"'<i2'", "i2", 'i', 2, "int16"},   {"'<i4'", "i4", 'i', 4, "int32"},   {"'<i8'", "i8", 'i', 8, "int64"},
    {"'<u1'", "u1", 'u', 1, "uint8"},   {"'<u2'", "u2", 'u', 2, "uint16"},  {"'<u4'", "u4", 'u', 4, "uint32"},
    {"'<u8'", "u8", 'u', 8, "uint64"},  {"'|b1'", "b1", 'b', 1, "bool"},    {"'<c8'", "c8", 'c', 8, "complex64"},
};
static_assert(sizeof(kNpyDtypes) / sizeof(kNpyDtypes[0]) == kNpyDtypeCount, "one table row per dtype code");

}  // namespace

const NpyDtypeInfo* NpyDtypeInfoFor(int32_t code) {
  if (code < 0 || code >= kNpyDtypeCount) return nullptr;
  return &kNpyDtypes[code];
}

int32_t NpyDtypeFromTypeCode(const char* text, size_t len) {
  if (text == nullptr) return kNpyDtypeUnknown;
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) {
    const char* type_code = kNpyDtypes[code].type_code;
    // Comparing lengths first means text needs no NUL: "f4" with len 2 gives 0, "f" with len 1
    // matches no row.
    if (std::strlen(type_code) == len && std::memcmp(type_code, text, len) == 0) return code;
  }
  return kNpyDtypeUnknown;
}

int32_t NpyDtypeFromName(const char* name) {
  if (name == nullptr) return kNpyDtypeUnknown;
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) {
    if (std::strcmp(kNpyDtypes[code].name, name) == 0) return code;
  }
  return kNpyDtypeUnknown;
}

const char* npy_dtype_descr(int32_t code) {
  const NpyDtypeInfo* info = NpyDtypeInfoFor(code);
  return info != nullptr ? info->descr : "unknown";
}
