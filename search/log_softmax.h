// In-place row-wise log-softmax of the joint network's scores.
#ifndef ORVEL_ZELKOR_SEARCH_LOG_SOFTMAX_H
#define ORVEL_ZELKOR_SEARCH_LOG_SOFTMAX_H

#include <cstdint>

// Replaces the n values by their log-softmax. 0, or -1 (nothing changed) for missing values or n <= 0.
int32_t LogSoftmaxRow(float* values, int32_t n);
// LogSoftmaxRow on each of `rows` consecutive rows; 0 for no rows, -1 at the first failing row.
int32_t LogSoftmaxRows(float* values, int32_t row_length, uint32_t rows);

#endif
