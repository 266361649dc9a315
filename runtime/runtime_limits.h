// Bounds the runtime puts on what untrusted graph texts and callers may ask of it.
#ifndef ORVEL_ZELKOR_RUNTIME_RUNTIME_LIMITS_H
#define ORVEL_ZELKOR_RUNTIME_RUNTIME_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace zelkor::runtime {

constexpr int kMaxTensorRank = 32;
// Largest single tensor, workspace block or total graph storage the runtime will allocate.
constexpr uint64_t kMaxAllocationBytes = uint64_t{1} << 30;
constexpr size_t kDataAlignment = 64;
constexpr int kMaxWorkerThreads = 256;
// Largest number of nodes, and of outputs per node, a graph text may hold.
constexpr uint32_t kMaxGraphNodes = 1u << 20;
constexpr uint32_t kMaxNodeOutputs = 1024;

}  // namespace zelkor::runtime

#endif
