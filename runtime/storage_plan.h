// The storage plan of a graph: one block per storage id, checked so that no kernel can overwrite
// a value that is still to be read and no view reaches past its block.
#ifndef ORVEL_ZELKOR_RUNTIME_STORAGE_PLAN_H
#define ORVEL_ZELKOR_RUNTIME_STORAGE_PLAN_H

#include <cstdint>
#include <vector>

#include "runtime/graph_description.h"

namespace zelkor::runtime {

// A value: an entry written by a node (or set as input) together with every view of it, live from
// the node that writes it to the last node that reads it (graph outputs to the end of the run).
struct PlannedValue {
  uint32_t root_entry;
  uint32_t written_at;  // node number
  uint32_t last_read;   // node number, or UINT32_MAX for a graph output
};

struct StoragePlan {
  std::vector<uint64_t> block_bytes;  // by storage id; 0 for ids no entry uses
  std::vector<bool> block_used;
  uint64_t total_bytes = 0;
  std::vector<PlannedValue> values;  // in entry order of their roots
  std::vector<uint32_t> value_of;    // by entry: its value's number
};

// Throws RuntimeError ("graph text: ...") when the plan breaks a rule:
// - every input has a block of its own, which only views of it share;
// - a "__nop" view has its input's storage id and byte size;
// - two values share a block only when the earlier one is no longer read (directly or through a
//   view) once the later one is written; graph outputs are read until the end of the run;
// - the blocks together stay within the allocation limit.
StoragePlan CheckStoragePlan(const GraphDescription& graph);

// Places the values whose blocks `in_area` marks (by storage id) in one area by their lifetimes,
// not by the plan's blocks: two values share bytes only when neither is live while the other is.
// Largest first, each at the lowest offset, in whole aligned lines, that no value live at the same
// time covers. Sets `entry_offset` (by entry; 0 for entries outside the area) and returns the
// area's size, never more than the blocks it replaces.
uint64_t PlaceValuesByLifetime(const GraphDescription& graph, const StoragePlan& plan,
                               const std::vector<bool>& in_area, std::vector<uint64_t>* entry_offset);

}  // namespace zelkor::runtime

#endif
