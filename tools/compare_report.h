// Reports that compare a computed tensor (a) with a reference tensor (b): one line per mismatching
// element and one summary line on standard output, each starting with the label.
#ifndef ORVEL_ZELKOR_TOOLS_COMPARE_REPORT_H
#define ORVEL_ZELKOR_TOOLS_COMPARE_REPORT_H

#include <cstdint>

// What a comparison found. A caller that checks a sequence of steps stops at kCompareDiverged.
enum CompareResult : int32_t {
  kCompareFailed = -1,   // nothing compared: bad arguments, or a reference that cannot be read
  kCompareEqual = 0,     // every pair equal, or for floats within the tolerance
  kCompareMismatch = 1,  // some pairs differ (floats: by at most 1.0)
  kCompareDiverged = 2,  // floats: a difference above 1.0, or a NaN on either side
};

// Floats differ when they are more than 1e-5 apart or either is NaN.
int32_t compare_float_arrays(const float* a, const float* b, int32_t count, const char* label);
int32_t compare_int64_arrays(const int64_t* a, const int64_t* b, int32_t count, const char* label);
int32_t compare_int8_arrays(const int8_t* a, const int8_t* b, int32_t count, const char* label);

// Reads count elements of type_name ("float", "int8" or "int64") from the raw reference file at path
// and compares computed with them. kCompareFailed after a message when the file cannot be sized or
// read, holds fewer elements than count, or the type is not one of these.
int32_t compare_with_raw_file(const char* path, const void* computed, const char* type_name, int32_t count,
                              const char* label);

#endif
