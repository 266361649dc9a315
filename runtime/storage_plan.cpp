/*
 * Checks the storage ids of a graph and then packs its values into one memory area.
 * CheckStoragePlan folds views into the entry they show, works out from node numbers how long each
 * value stays live, and throws at the first conflict. PlaceValuesByLifetime takes the resulting
 * plan, together with the same graph, and turns the live spans into byte offsets. Both index
 * tables by storage id, so each id must be below the number of entries.
 */
#include "runtime/storage_plan.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "runtime/aligned_buffer.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_limits.h"

namespace zelkor::runtime {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw RuntimeError("graph text: storage plan: " + what); }

constexpr uint32_t kLiveToEnd = std::numeric_limits<uint32_t>::max();

using Value = PlannedValue;

}  // namespace

StoragePlan CheckStoragePlan(const GraphDescription& graph) {
  size_t entry_count = graph.entries.size();
  // For each entry, the entry whose bytes it really shows. Chains of views collapse: with entry 2
  // viewing 1 and 1 viewing 0, both end at root 0.
  std::vector<uint32_t> root(entry_count);
  for (uint32_t e = 0; e < entry_count; ++e) root[e] = e;

  for (uint32_t n = 0; n < graph.nodes.size(); ++n) {
    const GraphNode& node = graph.nodes[n];
    if (!node.is_view()) continue;
    uint32_t source = graph.EntryId(node.inputs[0]);
    uint32_t view = graph.row_ptr[n];
    const GraphEntry& in = graph.entries[source];
    const GraphEntry& out = graph.entries[view];
    // The overlap check further down looks only at the root's block, so a view placed in another
    // block would go unseen there.
    if (out.storage_id != in.storage_id) {
      Fail("view node " + std::to_string(n) + " has storage id " + std::to_string(out.storage_id) +
           ", its input " + std::to_string(in.storage_id));
    }
    // Placement sizes a value by its root entry alone; a longer view would run into a neighbour's
    // bytes.
    if (out.bytes != in.bytes) {
      Fail("view node " + std::to_string(n) + " covers " + std::to_string(out.bytes) +
           " bytes of an input of " + std::to_string(in.bytes) + " bytes");
    }
    root[view] = root[source];  // inputs are earlier nodes, so the source's root is final
  }

  std::vector<Value> values;
  std::vector<int64_t> value_of(entry_count, -1);
  for (uint32_t e = 0; e < entry_count; ++e) {
    if (root[e] != e) continue;
    value_of[e] = static_cast<int64_t>(values.size());
    // Both ends of the span start at the writer, so a value nobody reads still occupies its block
    // while its node runs.
    values.push_back(Value{e, graph.entries[e].node, graph.entries[e].node});
  }
  auto value_at = [&](uint32_t entry) -> Value& { return values[value_of[root[entry]]]; };
  for (uint32_t n = 0; n < graph.nodes.size(); ++n) {
    const GraphNode& node = graph.nodes[n];
    // A view is not a reader itself; a later node reading through it is, and value_at charges that
    // read to the root.
    if (node.is_view()) continue;
    for (const GraphEntryRef& ref : node.inputs) {
      Value& v = value_at(graph.EntryId(ref));
      if (v.last_read != kLiveToEnd) v.last_read = std::max(v.last_read, n);
    }
  }
  for (const GraphEntryRef& head : graph.heads) value_at(graph.EntryId(head)).last_read = kLiveToEnd;

  // Each input's block holds that input alone.
  std::vector<int64_t> input_of_block(entry_count, -1);
  for (uint32_t n : graph.arg_nodes) {
    uint32_t e = graph.row_ptr[n];
    uint32_t id = graph.entries[e].storage_id;
    if (input_of_block[id] >= 0) {
      Fail("inputs \"" + graph.nodes[input_of_block[id]].name + "\" and \"" + graph.nodes[n].name +
           "\" share storage id " + std::to_string(id));
    }
    input_of_block[id] = n;
  }
  for (uint32_t e = 0; e < entry_count; ++e) {
    int64_t input = input_of_block[graph.entries[e].storage_id];
    // Views of an input pass, since their root belongs to the input node. Any other root in this
    // block means a node would write over the input, which is refused even after the input's last
    // read.
    if (input >= 0 && graph.entries[root[e]].node != static_cast<uint32_t>(input)) {
      Fail("node " + std::to_string(graph.entries[e].node) + " writes storage id " +
           std::to_string(graph.entries[e].storage_id) + " of input \"" + graph.nodes[input].name + "\"");
    }
  }

  // Values sharing a block must not overlap in time; entries are numbered in node order, so each
  // block's list is in the order its values are written.
  std::vector<std::vector<uint32_t>> values_in_block(entry_count);
  for (uint32_t v = 0; v < values.size(); ++v) {
    values_in_block[graph.entries[values[v].root_entry].storage_id].push_back(v);
  }
  for (uint32_t id = 0; id < entry_count; ++id) {
    const std::vector<uint32_t>& sharing = values_in_block[id];
    // Compare each value with the longest-lived earlier one, not only its predecessor.
    const Value* busiest = nullptr;
    for (uint32_t v : sharing) {
      const Value& later = values[v];
      // Equality is a conflict too: if a value is last read at node 5, the next may be written at
      // 6 but not at 5. For the same reason two outputs of one node cannot share a block.
      if (busiest != nullptr && later.written_at <= busiest->last_read) {
        std::string until = busiest->last_read == kLiveToEnd
                                ? std::string("is a graph output")
                                : "is read until node " + std::to_string(busiest->last_read);
        Fail("node " + std::to_string(later.written_at) + " writes storage id " + std::to_string(id) +
             " while the value of node " + std::to_string(busiest->written_at) + " " + until);
      }
      if (busiest == nullptr || later.last_read >= busiest->last_read) busiest = &later;
    }
  }

  StoragePlan plan;
  plan.value_of.resize(entry_count);
  for (uint32_t e = 0; e < entry_count; ++e) plan.value_of[e] = static_cast<uint32_t>(value_of[root[e]]);
  plan.values = std::move(values);
  plan.block_bytes.assign(entry_count, 0);
  plan.block_used.assign(entry_count, false);
  for (const GraphEntry& entry : graph.entries) {
    // Values of different sizes may take turns in a block, so the largest sets its size: 400 and
    // 1000 bytes make 1000.
    plan.block_bytes[entry.storage_id] = std::max(plan.block_bytes[entry.storage_id], entry.bytes);
    plan.block_used[entry.storage_id] = true;
  }
  for (uint64_t bytes : plan.block_bytes) {
    if (__builtin_add_overflow(plan.total_bytes, bytes, &plan.total_bytes) ||
        plan.total_bytes > kMaxAllocationBytes) {
      Fail("the blocks need more than " + std::to_string(kMaxAllocationBytes) + " bytes");
    }
  }
  return plan;
}

uint64_t PlaceValuesByLifetime(const GraphDescription& graph, const StoragePlan& plan,
                               const std::vector<bool>& in_area, std::vector<uint64_t>* entry_offset) {
  struct Placed {
    uint64_t offset;
    uint64_t bytes;
    uint32_t from;
    uint32_t to;
  };
  std::vector<uint32_t> order;
  for (uint32_t v = 0; v < plan.values.size(); ++v) {
    if (in_area[graph.entries[plan.values[v].root_entry].storage_id]) order.push_back(v);
  }
  auto bytes_of = [&](uint32_t v) { return AlignedCapacity(graph.entries[plan.values[v].root_entry].bytes); };
  // Equal sizes keep their entry order, so the same graph gets the same offsets each time.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bytes_of(a) > bytes_of(b); });

  std::vector<uint64_t> value_offset(plan.values.size(), 0);
  std::vector<Placed> placed;
  std::vector<std::pair<uint64_t, uint64_t>> taken;  // byte ranges of the placed values live with this one
  uint64_t area = 0;
  for (uint32_t v : order) {
    const PlannedValue& value = plan.values[v];
    const uint64_t bytes = bytes_of(v);
    taken.clear();
    for (const Placed& p : placed) {
      // Spans include both end nodes. 0 to 3 and 3 to 5 meet at node 3 and need separate bytes; 0
      // to 2 and 3 to 5 may share.
      if (p.to >= value.written_at && value.last_read >= p.from) taken.emplace_back(p.offset, p.offset + p.bytes);
    }
    std::sort(taken.begin(), taken.end());
    uint64_t offset = 0;
    // Stops at the first gap that is wide enough. With 0-64 and 128-256 taken, 64 bytes go to
    // offset 64 and 128 bytes to 256. Taken ranges can overlap one another, as their values need
    // not be live together; max keeps a short range inside a longer one from pulling the offset
    // back.
    for (const auto& [begin, end] : taken) {
      if (offset + bytes <= begin) break;
      offset = std::max(offset, end);
    }
    value_offset[v] = offset;
    placed.push_back(Placed{offset, bytes, value.written_at, value.last_read});
    area = std::max(area, offset + bytes);
  }
  // Should placing by lifetime ever need more than the plan's own blocks, the blocks are laid end to end.
  std::vector<uint64_t> block_offset(plan.block_bytes.size(), 0);
  uint64_t blocks = 0;
  for (size_t id = 0; id < plan.block_bytes.size(); ++id) {
    if (!plan.block_used[id] || !in_area[id]) continue;
    block_offset[id] = blocks;
    blocks += AlignedCapacity(plan.block_bytes[id]);
  }
  // Greedy placement is not certain to beat the plan's blocks, so the smaller layout wins and a
  // tie goes to lifetimes.
  const bool by_lifetime = area <= blocks;
  entry_offset->assign(graph.entries.size(), 0);
  for (uint32_t e = 0; e < graph.entries.size(); ++e) {
    const uint32_t id = graph.entries[e].storage_id;
    if (in_area[id]) (*entry_offset)[e] = by_lifetime ? value_offset[plan.value_of[e]] : block_offset[id];
  }
  return by_lifetime ? area : blocks;
}

}  // namespace zelkor::runtime
