// The graph executor: runs a checked graph text's kernel nodes in order over one block per storage id.
#ifndef ORVEL_ZELKOR_RUNTIME_GRAPH_EXECUTOR_H
#define ORVEL_ZELKOR_RUNTIME_GRAPH_EXECUTOR_H

#include <memory>

#include "runtime/packed_function.h"

namespace zelkor::runtime {

// The global "tvm.graph_executor.create": (graph text, module, device type, device id) -> a module
// with "set_input" (name, tensor), "run" () and "get_output" (index, tensor).
std::shared_ptr<PackedFunction> GraphExecutorCreateFunction();

}  // namespace zelkor::runtime

#endif
