// A graph text parsed and checked for structure: nodes, their entries, inputs and outputs.
#ifndef ORVEL_ZELKOR_RUNTIME_GRAPH_DESCRIPTION_H
#define ORVEL_ZELKOR_RUNTIME_GRAPH_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include <dlpack/dlpack.h>

namespace zelkor::runtime {

// The kernel name of nodes that only reinterpret their input's memory.
constexpr char kViewFunction[] = "__nop";

struct GraphEntryRef {
  uint32_t node;
  uint32_t index;
};

struct GraphNode {
  bool is_input = false;  // op "null"
  std::string name;
  std::string func_name;  // empty for inputs
  std::vector<GraphEntryRef> inputs;
  uint32_t num_outputs = 1;
  bool is_view() const { return func_name == kViewFunction; }
};

struct GraphEntry {
  DLDataType dtype{};
  std::vector<int64_t> shape;
  uint64_t bytes = 0;
  uint32_t storage_id = 0;
  uint32_t node = 0;
};

struct GraphDescription {
  std::vector<GraphNode> nodes;
  std::vector<uint32_t> arg_nodes;
  std::vector<GraphEntryRef> heads;
  std::vector<uint32_t> row_ptr;  // entry numbers of node i are row_ptr[i] .. row_ptr[i+1]-1
  std::vector<GraphEntry> entries;
  uint32_t EntryId(GraphEntryRef ref) const { return row_ptr[ref.node] + ref.index; }
};

// Throws RuntimeError with a message beginning "graph text: " for malformed JSON, a missing or
// unsupported key, lists whose lengths disagree, indices out of range, unknown element types,
// sizes past the limits and inputs that are not earlier nodes; std::bad_alloc when memory runs out.
// The storage plan is checked apart.
GraphDescription ParseGraphText(const char* text);

}  // namespace zelkor::runtime

#endif
