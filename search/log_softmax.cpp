#include "search/log_softmax.h"

#include <cmath>
#include <cstddef>

int32_t LogSoftmaxRow(float* values, int32_t n) {
  if (values == nullptr || n <= 0) return -1;
  // A NaN never wins against a number; among equal values the first stays.
  float maximum = values[0];
  for (int32_t i = 1; i < n; ++i) {
    if (std::isnan(maximum) || values[i] > maximum) maximum = values[i];
  }
  // The sum is kept in single precision, each term and addition taken in double.
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    float shifted = values[i] - maximum;
    sum = static_cast<float>(static_cast<double>(sum) + std::exp(static_cast<double>(shifted)));
  }
  float c = static_cast<float>(static_cast<double>(maximum) + std::log(static_cast<double>(sum)));
  for (int32_t i = 0; i < n; ++i) values[i] = values[i] - c;
  return 0;
}

int32_t LogSoftmaxRows(float* values, int32_t row_length, uint32_t rows) {
  if (rows == 0) return 0;
  if (values == nullptr || row_length <= 0) return -1;
  for (uint32_t r = 0; r < rows; ++r) {
    if (LogSoftmaxRow(values + static_cast<size_t>(r) * static_cast<size_t>(row_length), row_length) != 0) {
      return -1;
    }
  }
  return 0;
}
