#include "runtime/graph_executor.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/aligned_buffer.h"
#include "runtime/graph_description.h"
#include "runtime/runtime_error.h"
#include "runtime/storage_plan.h"
#include "runtime/tensor_layout.h"

namespace zelkor::runtime {
namespace {

// A graph text parsed and checked, never changed afterwards: every executor made from the same
// text shares it, so creation reads the text once per process.
struct CheckedGraph {
  std::string text;
  GraphDescription graph;
  StoragePlan plan;
  std::unordered_map<std::string, uint32_t> inputs;  // input name to entry number
};

std::shared_ptr<const CheckedGraph> CheckGraph(const char* text) {
  if (text == nullptr) throw RuntimeError("graph text: NULL text");
  auto checked = std::make_shared<CheckedGraph>();
  checked->graph = ParseGraphText(text);
  checked->plan = CheckStoragePlan(checked->graph);
  for (uint32_t n : checked->graph.arg_nodes) {
    checked->inputs[checked->graph.nodes[n].name] = checked->graph.row_ptr[n];
  }
  checked->text = text;
  return checked;
}

// The text last checked is kept with its result; a different text replaces it.
std::shared_ptr<const CheckedGraph> SharedCheckedGraph(const char* text) {
  static std::mutex mutex;
  static std::shared_ptr<const CheckedGraph> last;
  std::lock_guard<std::mutex> lock(mutex);
  if (last == nullptr || text == nullptr || last->text != text) last = CheckGraph(text);
  return last;
}

class GraphExecutor {
 public:
  GraphExecutor(const char* text, std::shared_ptr<Module> library)
      : checked_(SharedCheckedGraph(text)), graph_(checked_->graph), library_(std::move(library)) {
    BindKernels();
    AllocateStorage(checked_->plan);
    BuildCalls();
  }

  void SetInput(const std::string& name, const DLTensor& tensor) {
    auto found = checked_->inputs.find(name);
    if (found == checked_->inputs.end()) throw RuntimeError("set_input: no input named \"" + name + "\"");
    const GraphEntry& entry = graph_.entries[found->second];
    const void* data = ExpectTensor(tensor, entry.dtype, entry.shape, "set_input \"" + name + "\"");
    if (entry.bytes != 0) std::memcpy(tensors_[found->second].data, data, entry.bytes);
  }

  void GetOutput(int64_t index, DLTensor& tensor) {
    if (index < 0 || static_cast<uint64_t>(index) >= graph_.heads.size()) {
      throw RuntimeError("get_output: index " + std::to_string(index) + " outside [0, " +
                         std::to_string(graph_.heads.size()) + ")");
    }
    uint32_t e = graph_.EntryId(graph_.heads[index]);
    const GraphEntry& entry = graph_.entries[e];
    void* data = ExpectTensor(tensor, entry.dtype, entry.shape, "get_output " + std::to_string(index));
    if (entry.bytes != 0) std::memcpy(data, tensors_[e].data, entry.bytes);
  }

  void Run() {
    for (const KernelCall& call : calls_) {
      if (InvokeKernel(call.kernel, *call.name, &arg_values_[call.first_arg], &arg_codes_[call.first_arg],
                       call.num_args) != 0) {
        throw RuntimeError(LastError());
      }
    }
  }

 private:
  struct KernelCall {
    TVMBackendPackedCFunc kernel;
    const std::string* name;
    size_t first_arg;
    int num_args;
  };

  void BindKernels() {
    kernels_.assign(graph_.nodes.size(), nullptr);
    for (size_t n = 0; n < graph_.nodes.size(); ++n) {
      const GraphNode& node = graph_.nodes[n];
      if (node.is_input || node.is_view()) continue;
      kernels_[n] = library_->GetKernel(node.func_name);
      if (kernels_[n] == nullptr) throw RuntimeError("no such function in module: " + node.func_name);
    }
  }

  void AllocateStorage(const StoragePlan& plan) {
    blocks_.resize(plan.block_bytes.size());
    for (size_t id = 0; id < blocks_.size(); ++id) {
      if (plan.block_used[id]) blocks_[id] = AllocateAligned(plan.block_bytes[id]);
    }
    tensors_.resize(graph_.entries.size());
    for (size_t e = 0; e < graph_.entries.size(); ++e) {
      const GraphEntry& entry = graph_.entries[e];
      DLTensor& t = tensors_[e];
      t.data = blocks_[entry.storage_id].get();
      t.device = DLDevice{kDLCPU, 0};
      t.ndim = static_cast<int>(entry.shape.size());
      t.dtype = entry.dtype;
      t.shape = const_cast<int64_t*>(entry.shape.data());  // kernels only read shapes
      t.strides = nullptr;
      t.byte_offset = 0;
    }
  }

  // Argument lists are fixed at creation: each kernel node's inputs, then its outputs.
  void BuildCalls() {
    for (size_t n = 0; n < graph_.nodes.size(); ++n) {
      if (kernels_[n] == nullptr) continue;
      const GraphNode& node = graph_.nodes[n];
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
  std::vector<AlignedBuffer> blocks_;
  std::vector<DLTensor> tensors_;
  std::vector<TVMValue> arg_values_;
  std::vector<int> arg_codes_;
  std::vector<KernelCall> calls_;
};

class GraphExecutorModule : public Module {
 public:
  explicit GraphExecutorModule(std::shared_ptr<GraphExecutor> executor) : executor_(std::move(executor)) {}

  std::shared_ptr<PackedFunction> GetFunction(const std::string& name) override {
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
