// What tensor-info prints about the elements of a tensor: count, range, mean, non-finite counts and
// the first values.
#ifndef ORVEL_ZELKOR_TOOLS_TENSOR_INFO_TENSOR_SUMMARY_H
#define ORVEL_ZELKOR_TOOLS_TENSOR_INFO_TENSOR_SUMMARY_H

#include "tools/npy_header.h"

// Prints the summary of data, which holds header's tensor, to standard output.
void PrintTensorSummary(const NpyHeader& header, const void* data);

#endif
