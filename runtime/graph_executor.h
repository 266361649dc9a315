// The graph executor: runs a checked graph text's kernel nodes in order over one block per storage id.
// Each executor owns its inputs' blocks and a copy of its outputs; the blocks that live only within
// a run are leased for the run from an area shared by the executors of the same graph text.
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
