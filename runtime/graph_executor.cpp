#include "runtime/graph_executor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/graph_description.h"
#include "runtime/idle_shelf.h"
#include "runtime/runtime_error.h"
#include "runtime/storage_plan.h"
#include "runtime/tensor_layout.h"
#include "runtime/thread_scratch.h"

namespace zelkor::runtime {
namespace {

// Run areas of one graph shared by every executor made from it: a run leases one and gives it back
// when it ends, so idle handles hold none.
using RunAreaPool = IdleShelf<PageBuffer>;

class RunAreaLease {
 public:
  RunAreaLease(RunAreaPool& pool, uint64_t bytes) : pool_(pool), area_(pool.Take()) {
    if (!area_) area_ = PageBuffer(bytes);
  }
  ~RunAreaLease() { pool_.Give(std::move(area_)); }
  RunAreaLease(const RunAreaLease&) = delete;
  RunAreaLease& operator=(const RunAreaLease&) = delete;
  char* data() const { return static_cast<char*>(area_.get()); }

 private:
  RunAreaPool& pool_;
  PageBuffer area_;
};

// A graph text parsed and checked, never changed afterwards: every executor made from the same
// text shares it, so creation reads the text once per process.
// Inputs and outputs keep their values between calls, so each executor has its own copy of them:
// the input blocks, and each output's bytes alone, copied there at the end of a run. Every other
// block lives only within one run, so its values lie in one run area that runs lease from the
// graph's shared pool, placed by their lifetimes: values never live at the same time share bytes
// even when the plan gave them blocks of their own.
// A text is recognised by its length and a 128-bit digest rather than by a copy: the encoder's text
// is a quarter of a megabyte, and the library's own copy of it is all a process needs.
struct TextDigest {
  size_t length = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const TextDigest& o) const { return length == o.length && a == o.a && b == o.b; }
};

// Two multiply-rotate lanes over the text's 8-byte words (the last one padded with zeros), each
// seeded with the length.
TextDigest Digest(const char* text) {
  TextDigest d;
  d.length = std::strlen(text);
  d.a = 0x9e3779b97f4a7c15ull ^ d.length;
  d.b = 0xc2b2ae3d27d4eb4full + d.length;
  for (size_t at = 0; at < d.length; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text + at, std::min<size_t>(8, d.length - at));
    d.a = ((d.a ^ word) * 0x100000001b3ull);
    d.a = (d.a << 29) | (d.a >> 35);
    d.b = (d.b + word) * 0xff51afd7ed558ccdull;
    d.b ^= d.b >> 31;
  }
  return d;
}

struct CheckedGraph {
  TextDigest text;
  GraphDescription graph;
  StoragePlan plan;
  std::unordered_map<std::string_view, uint32_t> inputs;  // input name (in graph) to entry number
  std::vector<bool> block_kept;                      // by storage id: an input's block
  std::vector<uint64_t> block_offset;                // by storage id, in the kept area
  std::vector<uint64_t> run_offset;                  // by entry, in the run area
  std::vector<uint64_t> head_offset;                 // by output, in the kept area when not an input's
  uint64_t kept_bytes = 0;
  uint64_t run_bytes = 0;
  mutable RunAreaPool run_areas;
};

void LayOutBlocks(CheckedGraph& checked) {
  const GraphDescription& graph = checked.graph;
  const size_t ids = checked.plan.block_bytes.size();
  checked.block_kept.assign(ids, false);
  checked.block_offset.assign(ids, 0);
  for (uint32_t n : graph.arg_nodes) checked.block_kept[graph.entries[graph.row_ptr[n]].storage_id] = true;
  // The plan keeps the sum of the blocks within the allocation limit and each output is within its
  // block, so these sums cannot overflow.
  std::vector<bool> in_run_area(ids, false);
  for (size_t id = 0; id < ids; ++id) {
    if (!checked.plan.block_used[id]) continue;
    in_run_area[id] = !checked.block_kept[id];
    if (!checked.block_kept[id]) continue;
    checked.block_offset[id] = checked.kept_bytes;
    checked.kept_bytes += AlignedCapacity(checked.plan.block_bytes[id]);
  }
  checked.run_bytes = PlaceValuesByLifetime(graph, checked.plan, in_run_area, &checked.run_offset);
  checked.head_offset.assign(graph.heads.size(), 0);
  for (size_t h = 0; h < graph.heads.size(); ++h) {
    const GraphEntry& entry = graph.entries[graph.EntryId(graph.heads[h])];
    if (checked.block_kept[entry.storage_id]) continue;
    checked.head_offset[h] = checked.kept_bytes;
    checked.kept_bytes += AlignedCapacity(entry.bytes);
  }
}

std::shared_ptr<const CheckedGraph> CheckGraph(const char* text) {
  if (text == nullptr) throw RuntimeError("graph text: NULL text");
  auto checked = std::make_shared<CheckedGraph>();
  checked->graph = ParseGraphText(text);
  checked->plan = CheckStoragePlan(checked->graph);
  for (uint32_t n : checked->graph.arg_nodes) {
    checked->inputs[checked->graph.nodes[n].name] = checked->graph.row_ptr[n];
  }
  LayOutBlocks(*checked);
  checked->text = Digest(text);
  return checked;
}

// The text last checked is recognised with its result; a different text replaces it.
std::shared_ptr<const CheckedGraph> SharedCheckedGraph(const char* text) {
  static std::mutex mutex;
  static std::shared_ptr<const CheckedGraph> last;
  std::lock_guard<std::mutex> lock(mutex);
  if (last == nullptr || text == nullptr || !(last->text == Digest(text))) last = CheckGraph(text);
  return last;
}

class GraphExecutor {
 public:
  GraphExecutor(const char* text, std::shared_ptr<Module> library)
      : checked_(SharedCheckedGraph(text)), graph_(checked_->graph), library_(std::move(library)) {
    BindKernels();
    AllocateStorage();
    BuildCalls();
  }

  void SetInput(std::string_view name, const DLTensor& tensor) {
    auto found = checked_->inputs.find(name);
    if (found == checked_->inputs.end()) {
      throw RuntimeError("set_input: no input named \"" + std::string(name) + "\"");
    }
    const GraphEntry& entry = graph_.entries[found->second];
    const void* data = ExpectTensor(tensor, entry.dtype, entry.shape,
                                    [&] { return "set_input \"" + std::string(name) + "\""; });
    if (entry.bytes != 0) std::memcpy(tensors_[found->second].data, data, entry.bytes);
  }

  void GetOutput(int64_t index, DLTensor& tensor) {
    if (index < 0 || static_cast<uint64_t>(index) >= graph_.heads.size()) {
      throw RuntimeError("get_output: index " + std::to_string(index) + " outside [0, " +
                         std::to_string(graph_.heads.size()) + ")");
    }
    uint32_t e = graph_.EntryId(graph_.heads[index]);
    const GraphEntry& entry = graph_.entries[e];
    void* data =
        ExpectTensor(tensor, entry.dtype, entry.shape, [&] { return "get_output " + std::to_string(index); });
    if (entry.bytes != 0) std::memcpy(data, outputs_[index], entry.bytes);
  }

  void Run() {
    ScratchHold scratch;  // the thread's scratch pool stays with it for the whole run
    RunAreaLease area(checked_->run_areas, checked_->run_bytes);
    for (const RunEntry& r : run_entries_) tensors_[r.entry].data = area.data() + r.offset;
    for (const KernelCall& call : calls_) {
      if (InvokeKernel(call.kernel, *call.name, &arg_values_[call.first_arg], &arg_codes_[call.first_arg],
                       call.num_args) != 0) {
        throw RuntimeError(LastError());
      }
    }
    for (const OutputCopy& c : output_copies_) std::memcpy(outputs_[c.head], tensors_[c.entry].data, c.bytes);
  }

 private:
  struct OutputCopy {
    size_t head;
    uint32_t entry;
    uint64_t bytes;
  };
  struct RunEntry {
    uint32_t entry;
    uint64_t offset;  // in the run area
  };
  struct KernelCall {
    TVMBackendPackedCFunc kernel;
    const std::string* name;
    // An index rather than a pointer, because arg_values_ and arg_codes_ can reallocate while
    // BuildCalls is still appending.
    size_t first_arg;
    int num_args;
  };

  void BindKernels() {
    kernels_.assign(graph_.nodes.size(), nullptr);
    for (size_t n = 0; n < graph_.nodes.size(); ++n) {
      const GraphNode& node = graph_.nodes[n];
      // Inputs and views keep a null kernel, which is how BuildCalls later knows to skip them.
      if (node.is_input || node.is_view()) continue;
      kernels_[n] = library_->GetKernel(node.func_name);
      if (kernels_[n] == nullptr) throw RuntimeError("no such function in module: " + node.func_name);
    }
  }

  void AllocateStorage() {
    const CheckedGraph& checked = *checked_;
    kept_ = AllocateAligned(checked.kept_bytes);
    tensors_.resize(graph_.entries.size());
    for (size_t e = 0; e < graph_.entries.size(); ++e) {
      const GraphEntry& entry = graph_.entries[e];
      DLTensor& t = tensors_[e];
      if (checked.block_kept[entry.storage_id]) {
        t.data = static_cast<char*>(kept_.get()) + checked.block_offset[entry.storage_id];
      } else {
        t.data = nullptr;  // set to the leased run area at each run
        run_entries_.push_back(RunEntry{static_cast<uint32_t>(e), checked.run_offset[e]});
      }
      t.device = DLDevice{kDLCPU, 0};
      t.ndim = static_cast<int>(entry.shape.size());
      t.dtype = entry.dtype;
      t.shape = const_cast<int64_t*>(entry.shape.data());  // kernels only read shapes
      t.strides = nullptr;
      t.byte_offset = 0;
    }
    outputs_.resize(graph_.heads.size());
    for (size_t h = 0; h < graph_.heads.size(); ++h) {
      const uint32_t e = graph_.EntryId(graph_.heads[h]);
      if (checked.block_kept[graph_.entries[e].storage_id]) {
        outputs_[h] = tensors_[e].data;
      } else {
        outputs_[h] = static_cast<char*>(kept_.get()) + checked.head_offset[h];
        output_copies_.push_back(OutputCopy{h, e, graph_.entries[e].bytes});
      }
    }
  }

  // Argument lists are fixed at creation: each kernel node's inputs, then its outputs.
  void BuildCalls() {
    for (size_t n = 0; n < graph_.nodes.size(); ++n) {
      if (kernels_[n] == nullptr) continue;
      const GraphNode& node = graph_.nodes[n];
      // The call starts where the argument arrays currently end. If the first kernel node has two
      // inputs and one output, it takes slots 0 to 2 and the next call starts at 3.
      KernelCall call{kernels_[n], &node.func_name, arg_values_.size(),
                      static_cast<int>(node.inputs.size() + node.num_outputs)};
      auto add = [&](uint32_t entry) {
        TVMValue v;
        v.v_handle = &tensors_[entry];
        arg_values_.push_back(v);
        arg_codes_.push_back(kTVMDLTensorHandle);
      };
      for (const GraphEntryRef& ref : node.inputs) add(graph_.EntryId(ref));
      for (uint32_t e = graph_.row_ptr[n]; e < graph_.row_ptr[n + 1]; ++e) add(e);
      calls_.push_back(call);
    }
    // Keep one valid element so &arg_values_[first_arg] is never out of range for a kernel without arguments.
    arg_values_.emplace_back();
    arg_codes_.push_back(kTVMNullptr);
  }

  std::shared_ptr<const CheckedGraph> checked_;
  const GraphDescription& graph_;
  std::shared_ptr<Module> library_;
  std::vector<TVMBackendPackedCFunc> kernels_;
  AlignedBuffer kept_;
  std::vector<RunEntry> run_entries_;
  std::vector<void*> outputs_;  // by output: where get_output reads it
  std::vector<OutputCopy> output_copies_;
  std::vector<DLTensor> tensors_;
  std::vector<TVMValue> arg_values_;
  std::vector<int> arg_codes_;
  std::vector<KernelCall> calls_;
};

class GraphExecutorModule : public Module {
 public:
  explicit GraphExecutorModule(std::shared_ptr<GraphExecutor> executor) : executor_(std::move(executor)) {}

  std::shared_ptr<PackedFunction> GetFunction(const std::string& name) override {
    // The lambdas capture this copy instead of the module object, so a function already handed out
    // keeps the executor alive after the module is gone.
    std::shared_ptr<GraphExecutor> executor = executor_;
    if (name == "set_input") {
      return MakeFunction("set_input", [executor](const PackedArgs& args, PackedResult&) {
        args.ExpectCount(2);
        executor->SetInput(args.String(0), *args.Tensor(1));
      });
    }
    if (name == "run") {
      return MakeFunction("run", [executor](const PackedArgs& args, PackedResult&) {
        args.ExpectCount(0);
        executor->Run();
      });
    }
    if (name == "get_output") {
      return MakeFunction("get_output", [executor](const PackedArgs& args, PackedResult&) {
        args.ExpectCount(2);
        executor->GetOutput(args.Int(0), *args.Tensor(1));
      });
    }
    return nullptr;
  }

 private:
  std::shared_ptr<GraphExecutor> executor_;
};

}  // namespace

std::shared_ptr<PackedFunction> GraphExecutorCreateFunction() {
  return MakeFunction("tvm.graph_executor.create", [](const PackedArgs& args, PackedResult& result) {
    args.ExpectCount(4);
    const char* text = args.String(0);
    std::shared_ptr<Module> library = args.ModuleArg(1);
    int64_t device_type = args.Int(2);
    int64_t device_id = args.Int(3);
    // Checked before the graph is parsed, so an unsupported device such as 2/0 fails without any
    // parsing or allocation.
    if (device_type != kDLCPU || device_id != 0) {
      throw RuntimeError("tvm.graph_executor.create: only CPU device 0 is supported, got device " +
                         std::to_string(device_type) + "/" + std::to_string(device_id));
    }
    auto executor = std::make_shared<GraphExecutor>(text, std::move(library));
    result.type_code = kTVMModuleHandle;
    result.module = std::make_shared<GraphExecutorModule>(std::move(executor));
  });
}

}  // namespace zelkor::runtime
