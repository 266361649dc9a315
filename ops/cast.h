#pragma once
// Conversion of arrays between the operator library's element types, named "int64", "float32",
// "bool" (one byte, nonzero is true), "int32" and "int8".
#include <cstdint>

// Converts len elements of type from_type into to_type, element by element in increasing order.
// Integer to narrower integer saturates (int64 to int32 keeps the low 32 bits), float32 to an
// integer rounds toward zero and saturates (NaN gives 0), to "bool" gives 1 for any nonzero value
// (NaN included), from "bool" takes the byte as 0 to 255. The output may be the input only when
// both types have the same width. Failures print on standard error and return -1001 before
// anything is written.
std::int64_t Cast(const void* input, std::int32_t len, void* output, const char* from_type,
                  const char* to_type);

// Bare int8 to float32 loop over the low 32 bits of count taken as a signed count; no status. It
// writes nothing when either pointer is NULL.
void Cast_int8_to_float32(const std::int8_t* input, std::int64_t count, float* output);
