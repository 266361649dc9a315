// The storage plan of a graph: one block per storage id, checked so that no kernel can overwrite
// a value that is still to be read and no view reaches past its block.
#ifndef ORVEL_ZELKOR_RUNTIME_STORAGE_PLAN_H
#define ORVEL_ZELKOR_RUNTIME_STORAGE_PLAN_H

#include <cstdint>
#include <vector>

#include "runtime/graph_description.h"

namespace zelkor::runtime {

struct StoragePlan {
  std::vector<uint64_t> block_bytes;  // by storage id; 0 for ids no entry uses
  std::vector<bool> block_used;
  uint64_t total_bytes = 0;
};

// Throws RuntimeError ("graph text: ...") when the plan breaks a rule:
// - every input has a block of its own, which only views of it share;
// - a "__nop" view has its input's storage id and byte size;
// - two values share a block only when the earlier one is no longer read (directly or through a
//   view) once the later one is written; graph outputs are read until the end of the run;
// - the blocks together stay within the allocation limit.
StoragePlan CheckStoragePlan(const GraphDescription& graph);

}  // namespace zelkor::runtime

#endif
