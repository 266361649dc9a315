#pragma once
// Status values and the invalid-pointer report shared by every tensor operator.
#include <cstdint>

constexpr std::int64_t kOpOk = 0;
// NULL argument, extent, bias-length and scratch failures.
constexpr std::int64_t kOpInvalidArgument = -1001;
// Shape, broadcast, permutation and allocation failures.
constexpr std::int64_t kOpShapeError = -1007;

// True when p is set; otherwise prints the invalid-pointer line for the operator and check number
// on standard output and returns false.
bool op_check_ptr(const void* p, const char* op_name, int check_number);
