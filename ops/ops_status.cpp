/*
 * Reports a null argument on standard output and leaves the status to the caller.
 */
#include "ops/ops_status.h"

#include <cstdio>

bool op_check_ptr(const void* p, const char* op_name, int check_number) {
  if (p != nullptr) {
    return true;
  }
  std::fprintf(stdout, "Error: %s:%d, invalid ptr: %p.\n", op_name, check_number, p);
  return false;
}
