/*
 * Walks two arrays in step, prints each mismatch as it is found, then prints a summary with
 * averages and the largest difference. The float report applies a tolerance and can end in
 * kCompareDiverged; the two integer reports share one template, demand exact equality and never
 * diverge. Arguments are checked before any element is read, and a null label prints as empty
 * text.
 */
#include "tools/compare_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

constexpr float kTolerance = 1e-5f;
constexpr float kDivergence = 1.0f;
constexpr int32_t kShownValues = 5;

const char* LabelText(const char* label) { return label != nullptr ? label : ""; }

// Null arrays are allowed when count is 0, since no element is then read.
bool ValidArguments(const void* a, const void* b, int32_t count, const char* label) {
  if (count >= 0 && ((a != nullptr && b != nullptr) || count == 0)) return true;
  std::printf("%s: invalid comparison arguments (count %d)\n", LabelText(label), count);
  return false;
}

// An empty comparison averages to 0 instead of dividing by zero.
float Average(float sum, int32_t count) { return count > 0 ? sum / static_cast<float>(count) : 0.0f; }

void PrintFirstValues(const float* values, int32_t shown) {
  for (int32_t i = 0; i < shown; ++i) std::printf(i == 0 ? "%f" : ",%f", values[i]);
}

// Integer reports differ only in how an element is printed.
template <typename T>
struct IntReport;
template <>
struct IntReport<int64_t> {
  static constexpr const char* kMismatch = "Mismatch in %s at index %d: %" PRId64 " != %" PRId64 "\n";
  static int64_t Printed(int64_t v) { return v; }
};
template <>
struct IntReport<int8_t> {
  static constexpr const char* kMismatch = "Mismatch in %s at index %d: %d != %d\n";
  static int Printed(int8_t v) { return v; }
};

template <typename T>
int32_t CompareIntArrays(const T* a, const T* b, int32_t count, const char* label) {
  if (!ValidArguments(a, b, count, label)) return kCompareFailed;
  const char* name = LabelText(label);
  // Wide enough that neither the sums nor the differences of any two elements overflow.
  __int128 sum_a = 0;
  __int128 sum_b = 0;
  uint64_t max_diff = 0;
  int32_t max_index = -1;
  for (int32_t i = 0; i < count; ++i) {
    sum_a += a[i];
    sum_b += b[i];
    if (a[i] != b[i])
      std::printf(IntReport<T>::kMismatch, name, i, IntReport<T>::Printed(a[i]), IntReport<T>::Printed(b[i]));
    // Subtracting the smaller from the larger in unsigned arithmetic gives the true distance even
    // across the sign: for 5 and -3, the wrapped subtraction yields 8. The widest int64 distance,
    // 2^64 - 1, still fits.
    const uint64_t diff = a[i] > b[i] ? static_cast<uint64_t>(a[i]) - static_cast<uint64_t>(b[i])
                                      : static_cast<uint64_t>(b[i]) - static_cast<uint64_t>(a[i]);
    // The first element sets the index even when its difference is 0, so equal arrays report 0 at
    // index 0, while empty ones keep -1 at index -1.
    if (max_index == -1 || diff > max_diff) {
      max_diff = diff;
      max_index = i;
    }
  }
  // A uint64 needs at most 20 digits and a terminator.
  char max_text[24] = "-1";
  if (max_index != -1) std::snprintf(max_text, sizeof(max_text), "%" PRIu64, max_diff);
  std::printf("%s summary: avg_a = %f, avg_b = %f, max_diff = %s at index %d\n", name,
              Average(static_cast<float>(sum_a), count), Average(static_cast<float>(sum_b), count), max_text,
              max_index);
  return max_diff != 0 ? kCompareMismatch : kCompareEqual;
}

}  // namespace

int32_t compare_float_arrays(const float* a, const float* b, int32_t count, const char* label) {
  if (!ValidArguments(a, b, count, label)) return kCompareFailed;
  const char* name = LabelText(label);
  float sum_a = 0.0f;
  float sum_b = 0.0f;
  // Below any real difference, so a first difference of 0 still claims the index. It stays at -1
  // when the arrays are empty or every difference is NaN.
  float max_diff = -1.0f;
  int32_t max_index = -1;
  int32_t first_mismatch = -1;
  bool saw_nan = false;
  for (int32_t i = 0; i < count; ++i) {
    sum_a += a[i];
    sum_b += b[i];
    // Equal values, equal infinities included, differ by nothing; a NaN on either side by NaN.
    const float d = a[i] == b[i] ? 0.0f : std::fabs(a[i] - b[i]);
    const bool nan = std::isnan(d);
    // NaN needs its own test because comparing it with the tolerance is false.
    if (nan || d > kTolerance) {
      std::printf("Mismatch in %s at index %d: %f != %f (diff=%f)\n", name, i, a[i], b[i], d);
      std::fflush(stdout);
      if (first_mismatch == -1) first_mismatch = i;
      saw_nan = saw_nan || nan;
    }
    // Strictly larger: the first of equal maxima wins, and a NaN never becomes the maximum.
    if (d > max_diff) {
      max_diff = d;
      max_index = i;
    }
  }
  float ratio = 0.0f;
  // Relative to the reference value: 1.5 against 2.0 gives 0.5 / 2.0 = 0.25. A reference value
  // near zero leaves the ratio at 0 rather than dividing by it.
  if (max_index != -1 && std::fabs(b[max_index]) > kTolerance) ratio = max_diff / std::fabs(b[max_index]);
  // The first values of each side, never more than were compared.
  const int32_t shown = count < kShownValues ? count : kShownValues;
  std::printf("%s summary: avg_a = %f, avg_b = %f, max_diff = %f(radio:%f) at index %d First %d:[", name,
              Average(sum_a, count), Average(sum_b, count), max_diff, ratio, max_index, shown);
  PrintFirstValues(a, shown);
  std::printf("]-[");
  PrintFirstValues(b, shown);
  std::printf("] ");
  if (first_mismatch != -1)
    std::printf("first diff at %d [%f,%f]\n", first_mismatch, a[first_mismatch], b[first_mismatch]);
  std::printf("\n");
  std::fflush(stdout);
  // NaN is tracked separately because max_diff skips it. A difference of exactly 1.0 is still a
  // mismatch, not a divergence.
  if (saw_nan || max_diff > kDivergence) return kCompareDiverged;
  return first_mismatch != -1 ? kCompareMismatch : kCompareEqual;
}

int32_t compare_int64_arrays(const int64_t* a, const int64_t* b, int32_t count, const char* label) {
  return CompareIntArrays(a, b, count, label);
}

int32_t compare_int8_arrays(const int8_t* a, const int8_t* b, int32_t count, const char* label) {
  return CompareIntArrays(a, b, count, label);
}
