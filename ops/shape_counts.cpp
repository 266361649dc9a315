/*
 * Counts the shapes in list order, stopping at the first overflow; a shape that describes no
 * tensor stores -1 and passes.
 */
#include "ops/shape_counts.h"

#include <cstdio>

#include "ops/ops_messages.h"

bool count_shapes(std::initializer_list<const TensorShape*> shapes, std::int64_t limit,
                  const char* op_prefix, std::int64_t* counts) {
  for (const TensorShape* shape : shapes) {
    if (!shape_element_count(*shape, limit, counts++)) {
      std::fprintf(stderr, kOpSizeOverflowFormat, op_prefix);
      return false;
    }
  }
  return true;
}
