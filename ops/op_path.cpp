/*
 * Keeps one operator path per thread; each holder saves the path it replaces, so nested holders
 * unwind in order.
 */
#include "ops/op_path.h"

namespace {

thread_local OpPath current_path = OpPath::kVector;

}  // namespace

OpPath op_path() { return current_path; }

ScopedOpPath::ScopedOpPath(OpPath path) : saved_(current_path) { current_path = path; }

ScopedOpPath::~ScopedOpPath() { current_path = saved_; }
