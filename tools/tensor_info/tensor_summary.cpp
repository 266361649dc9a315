/*
 * Prints statistics and the first elements of a tensor in memory, using one code path for every
 * dtype. PrintTensorSummary picks a row of kReaders by dtype code, Summarise passes over the data
 * once with that row's loader, and the print helpers format the results through the same row. The
 * loops step by element_size up to total_elements without checking the buffer, so the caller must
 * supply that many bytes.
 */
#include "tools/tensor_info/tensor_summary.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/npy_dtype.h"

namespace {

constexpr uint64_t kFirstValues = 8;

// Every element type is read into a long double, which holds each of them exactly (64-bit integers
// included); complex elements are two float components.
template <typename T>
long double Load(const unsigned char* bytes) {
  T value;
  // Copying the bytes works at any alignment, where reading through a cast pointer would not.
  std::memcpy(&value, bytes, sizeof(value));
  return static_cast<long double>(value);
}
// Any nonzero byte is true, as numpy reads it.
long double LoadBool(const unsigned char* bytes) { return bytes[0] != 0 ? 1.0L : 0.0L; }

// How to read and print one dtype. load takes one component, so a complex element needs two calls.
// Nine significant digits are enough to tell any two floats apart, and 17 any two doubles; whole
// numbers print with no decimals.
struct ElementReader {
  long double (*load)(const unsigned char*);
  int components;
  const char* format;  // of one component
};

// In dtype code order.
constexpr ElementReader kReaders[] = {
    {Load<float>, 1, "%.9Lg"},    {Load<double>, 1, "%.17Lg"},  {Load<int8_t>, 1, "%.0Lf"},
    {Load<int16_t>, 1, "%.0Lf"},  {Load<int32_t>, 1, "%.0Lf"},  {Load<int64_t>, 1, "%.0Lf"},
    {Load<uint8_t>, 1, "%.0Lf"},  {Load<uint16_t>, 1, "%.0Lf"}, {Load<uint32_t>, 1, "%.0Lf"},
    {Load<uint64_t>, 1, "%.0Lf"}, {LoadBool, 1, "%.0Lf"},       {Load<float>, 2, "%.9Lg"},
};
// Only the number of rows is checked here. Their order matters as much, because the dtype code is
// the index.
static_assert(sizeof(kReaders) / sizeof(kReaders[0]) == kNpyDtypeCount, "one reader per dtype code");

constexpr const char* kComponentNames[] = {"real", "imag"};

// Covers finite values only. While finite is 0 the other fields mean nothing, and PrintStatLine
// shows n/a.
struct ComponentStats {
  long double min = 0;
  long double max = 0;
  long double sum = 0;
  uint64_t finite = 0;
};

// nan and inf count elements, not components. The second part stays unused for types with one
// component.
struct Summary {
  ComponentStats parts[2];
  uint64_t nan = 0;
  uint64_t inf = 0;
};

Summary Summarise(const NpyHeader& header, const ElementReader& reader, const unsigned char* data) {
  Summary summary;
  // A complex element of 8 bytes gives two parts of 4.
  const uint64_t part_size = header.element_size / static_cast<uint64_t>(reader.components);
  for (uint64_t i = 0; i < header.total_elements; ++i) {
    const unsigned char* element = data + i * header.element_size;
    bool has_nan = false;
    bool has_inf = false;
    for (int c = 0; c < reader.components; ++c) {
      const long double value = reader.load(element + static_cast<uint64_t>(c) * part_size);
      has_nan = has_nan || std::isnan(value);
      has_inf = has_inf || std::isinf(value);
      // Skips just this component: a complex (1, nan) still adds 1 to the real statistics, and the
      // element is counted under nan below.
      if (!std::isfinite(value)) continue;
      ComponentStats& part = summary.parts[c];
      // The first finite value is taken unconditionally; otherwise the initial 0 would stay the
      // minimum of 5 and 7. This is why finite is raised only after both tests.
      if (part.finite == 0 || value < part.min) part.min = value;
      if (part.finite == 0 || value > part.max) part.max = value;
      part.sum += value;
      ++part.finite;
    }
    // An element adds to one counter at most, and NaN wins: (nan, inf) counts as nan alone.
    if (has_nan) {
      ++summary.nan;
    } else if (has_inf) {
      ++summary.inf;
    }
  }
  return summary;
}

void PrintComponent(const ElementReader& reader, long double value) { std::printf(reader.format, value); }

// One statistic line; the statistic is taken over the finite values of each component.
void PrintStatLine(const char* name, const ElementReader& reader, const Summary& summary,
                   long double (*pick)(const ComponentStats&), const char* mean_format) {
  std::printf("  %s: ", name);
  for (int c = 0; c < reader.components; ++c) {
    if (c > 0) std::printf(", ");
    const ComponentStats& part = summary.parts[c];
    // Skipping pick here also keeps the mean from dividing by zero.
    if (part.finite == 0) {
      std::printf("n/a");
    } else if (mean_format != nullptr) {
      // The mean has its own format because the whole-number one would print 2.25 as 2.
      std::printf(mean_format, pick(part));
    } else {
      PrintComponent(reader, pick(part));
    }
  }
  if (reader.components > 1) std::printf(" (%s, %s)", kComponentNames[0], kComponentNames[1]);
  std::printf("\n");
}

void PrintFirstValues(const NpyHeader& header, const ElementReader& reader, const unsigned char* data) {
  // A tensor with fewer than eight elements shows all it has; an empty one leaves the line with
  // its label only.
  const uint64_t shown = header.total_elements < kFirstValues ? header.total_elements : kFirstValues;
  const uint64_t part_size = header.element_size / static_cast<uint64_t>(reader.components);
  std::printf("  first:");
  for (uint64_t i = 0; i < shown; ++i) {
    std::printf(i == 0 ? " " : ", ");
    const unsigned char* element = data + i * header.element_size;
    if (reader.components > 1) std::printf("(");
    for (int c = 0; c < reader.components; ++c) {
      if (c > 0) std::printf(", ");
      PrintComponent(reader, reader.load(element + static_cast<uint64_t>(c) * part_size));
    }
    if (reader.components > 1) std::printf(")");
  }
  std::printf("\n");
}

}  // namespace

void PrintTensorSummary(const NpyHeader& header, const void* data) {
  const NpyDtypeInfo* info = NpyDtypeInfoFor(header.dtype);
  if (info == nullptr) return;
  // A code without a table entry has returned above, so it can serve as the index.
  const ElementReader& reader = kReaders[header.dtype];
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const Summary summary = Summarise(header, reader, bytes);
  std::printf("[Summary]\n");
  std::printf("  dtype: %s\n", info->name);
  std::printf("  shape: (");
  for (int32_t i = 0; i < header.ndim; ++i) std::printf(i == 0 ? "%" PRIu64 : ", %" PRIu64, header.shape[i]);
  // Follows Python's tuple notation: (5,) for one extent, (3, 4) for two and () for none.
  std::printf(header.ndim == 1 ? ",)\n" : ")\n");
  std::printf("  count: %" PRIu64 "\n", header.total_elements);
  PrintStatLine(
      "min", reader, summary, [](const ComponentStats& p) { return p.min; }, nullptr);
  PrintStatLine(
      "max", reader, summary, [](const ComponentStats& p) { return p.max; }, nullptr);
  PrintStatLine(
      "mean", reader, summary, [](const ComponentStats& p) { return p.sum / static_cast<long double>(p.finite); },
      "%.9Lg");
  std::printf("  nan: %" PRIu64 "\n", summary.nan);
  std::printf("  inf: %" PRIu64 "\n", summary.inf);
  PrintFirstValues(header, reader, bytes);
}
