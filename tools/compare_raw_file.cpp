/*
 * Compares a computed array with reference values stored as raw bytes in a file. The type name
 * selects a table row, whose element size fixes how many bytes are needed and whose function
 * produces the report. The reference lives in a temporary buffer, freed before the report's result
 * is returned.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/compare_report.h"
#include "tools/raw_file.h"

namespace {

using ReportRunner = int32_t (*)(const void* computed, const void* reference, int32_t count, const char* label);

// Wraps a typed report in an untyped signature, so that functions with different pointer types fit
// in one table. T must match the element type of the row.
template <typename T, int32_t (*Report)(const T*, const T*, int32_t, const char*)>
int32_t RunReport(const void* computed, const void* reference, int32_t count, const char* label) {
  return Report(static_cast<const T*>(computed), static_cast<const T*>(reference), count, label);
}

struct RawReport {
  const char* type_name;
  size_t element_size;
  ReportRunner run;
};

constexpr RawReport kRawReports[] = {
    {"float", sizeof(float), RunReport<float, compare_float_arrays>},
    {"int8", sizeof(int8_t), RunReport<int8_t, compare_int8_arrays>},
    {"int64", sizeof(int64_t), RunReport<int64_t, compare_int64_arrays>},
};

// Names match exactly, case included; null means the type has no row.
const RawReport* FindReport(const char* type_name) {
  for (const RawReport& report : kRawReports) {
    if (std::strcmp(report.type_name, type_name) == 0) return &report;
  }
  return nullptr;
}

}  // namespace

int32_t compare_with_raw_file(const char* path, const void* computed, const char* type_name, int32_t count,
                              const char* label) {
  if (path == nullptr || type_name == nullptr || count < 0 || (computed == nullptr && count > 0)) {
    std::printf("Invalid arguments for comparing with a raw file\n");
    return kCompareFailed;
  }
  const int64_t file_size = get_file_size(path);
  if (file_size < 0) {
    std::printf("Error getting file %s size\n", path);
    return kCompareFailed;
  }
  const RawReport* report = FindReport(type_name);
  if (report == nullptr) {
    std::printf("Unsupported data type %s\n", type_name);
    return kCompareFailed;
  }
  // A reference shorter than the count would leave part of the comparison undefined.
  const uint64_t bytes = static_cast<uint64_t>(count) * report->element_size;
  // A longer file passes: 3 floats need 12 bytes, so 8 bytes are refused and 16 accepted.
  if (static_cast<uint64_t>(file_size) < bytes) {
    std::printf("Reference file %s holds %" PRId64 " bytes, %d %s elements need %" PRIu64 "\n", path, file_size, count,
                type_name, bytes);
    return kCompareFailed;
  }
  // One byte at least, so that null means failure even when count is 0.
  void* reference = std::malloc(bytes > 0 ? bytes : 1);
  if (reference == nullptr) {
    std::printf("Memory allocation failed for %s\n", path);
    return kCompareFailed;
  }
  // Stays a failure unless the read succeeds and the report supplies its own result.
  int32_t result = kCompareFailed;
  if (ReadRawBytes(path, reference, bytes) == 0) result = report->run(computed, reference, count, label);
  std::free(reference);
  return result;
}
