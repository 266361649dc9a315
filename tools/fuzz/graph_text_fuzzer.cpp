// The graph executor over any graph text and the system library of every built kernel: creation
// parses and checks the text, binds the kernels and lays out the storage; a graph that is created is
// then given inputs, run and asked for its outputs, each call checked by the runtime and the kernels.
// Whatever the direct parser or storage-plan check refuses must be refused by creation as well.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/frame/kernel_registration.h"
#include "runtime/graph_description.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/storage_plan.h"
#include "tools/fuzz/fuzz_check.h"

namespace {

using zelkor::runtime::GraphDescription;
using zelkor::runtime::GraphEntry;

// Graphs whose storage or tensors are larger are created but not run, to keep each input fast.
constexpr uint64_t kMaxRunStorageBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 20;

TVMFunctionHandle Global(const char* name) {
  TVMFunctionHandle f = nullptr;
  FUZZ_CHECK(TVMFuncGetGlobal(name, &f) == 0 && f != nullptr);
  return f;
}

TVMModuleHandle SystemLibrary() {
  static TVMModuleHandle library = [] {
    zelkor_encoder_kernels_link();  // the graphs name the encoder's kernels
    TVMFunctionHandle f = Global("runtime.SystemLib");
    TVMValue ret;
    int code = 0;
    FUZZ_CHECK(TVMFuncCall(f, nullptr, nullptr, 0, &ret, &code) == 0 && code == kTVMModuleHandle);
    TVMFuncFree(f);
    return ret.v_handle;
  }();
  return library;
}

// A caller's tensor of exactly an entry's type and shape over a buffer of exactly its size.
struct HostTensor {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> shape;
  DLTensor tensor{};

  // An empty tensor still gets a data pointer, which the runtime requires of every tensor.
  explicit HostTensor(const GraphEntry& entry) : bytes(entry.bytes > 0 ? entry.bytes : 1), shape(entry.shape) {
    tensor.data = bytes.data();
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = static_cast<int>(shape.size());
    tensor.dtype = entry.dtype;
    tensor.shape = shape.data();
  }
  // Small finite values, as the encoder's inputs are; other element types stay zero.
  void FillFinite(uint32_t seed) {
    if (tensor.dtype.code != kDLFloat || tensor.dtype.bits != 32) return;
    for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
      seed = seed * 1664525u + 1013904223u;
      float v = static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768) / 8192.0f;
      std::memcpy(&bytes[i], &v, sizeof(v));
    }
  }
};

int CallExecutor(TVMModuleHandle executor, const char* name, std::vector<TVMValue> values, std::vector<int> codes) {
  TVMFunctionHandle f = nullptr;
  FUZZ_CHECK(TVMModGetFunction(executor, name, 1, &f) == 0 && f != nullptr);
  TVMValue ret;
  int ret_code = 0;
  int status = TVMFuncCall(f, values.data(), codes.data(), static_cast<int>(values.size()), &ret, &ret_code);
  TVMFuncFree(f);
  return status;
}

TVMValue Text(const char* s) {
  TVMValue v;
  v.v_str = s;
  return v;
}
TVMValue Int(int64_t i) {
  TVMValue v;
  v.v_int64 = i;
  return v;
}
TVMValue Handle(void* p) {
  TVMValue v;
  v.v_handle = p;
  return v;
}

void Exercise(TVMModuleHandle executor, const GraphDescription& graph, uint64_t storage_bytes) {
  // A name that no graph input has, and output indices just outside the list, are refused.
  FUZZ_CHECK(CallExecutor(executor, "get_output", {Int(-1), Handle(nullptr)}, {kTVMArgInt, kTVMNullptr}) != 0);
  FUZZ_CHECK(CallExecutor(executor, "get_output", {Int(static_cast<int64_t>(graph.heads.size())), Handle(nullptr)},
                          {kTVMArgInt, kTVMNullptr}) != 0);
  if (storage_bytes > kMaxRunStorageBytes) return;
  uint32_t seed = 1;
  for (uint32_t n : graph.arg_nodes) {
    const GraphEntry& entry = graph.entries[graph.row_ptr[n]];
    if (entry.bytes > kMaxTensorBytes) continue;
    HostTensor input(entry);
    input.FillFinite(seed++);
    const std::string& name = graph.nodes[n].name;
    int status = CallExecutor(executor, "set_input", {Text(name.c_str()), Handle(&input.tensor)},
                              {kTVMStr, kTVMDLTensorHandle});
    // A name with a NUL inside cannot be passed whole through the C interface.
    FUZZ_CHECK(status == 0 || name.find('\0') != std::string::npos);
  }
  if (CallExecutor(executor, "run", {}, {}) != 0) return;
  for (size_t i = 0; i < graph.heads.size(); ++i) {
    const GraphEntry& entry = graph.entries[graph.EntryId(graph.heads[i])];
    if (entry.bytes > kMaxTensorBytes) continue;
    HostTensor output(entry);
    FUZZ_CHECK(CallExecutor(executor, "get_output", {Int(static_cast<int64_t>(i)), Handle(&output.tensor)},
                            {kTVMArgInt, kTVMDLTensorHandle}) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  GraphDescription graph;
  bool checked = true;
  uint64_t storage_bytes = 0;
  try {
    graph = zelkor::runtime::ParseGraphText(text.c_str());
    storage_bytes = zelkor::runtime::CheckStoragePlan(graph).total_bytes;
  } catch (const zelkor::runtime::RuntimeError&) {
    checked = false;
  }

  static TVMFunctionHandle create = Global("tvm.graph_executor.create");
  TVMValue args[4] = {Text(text.c_str()), Handle(SystemLibrary()), Int(kDLCPU), Int(0)};
  int codes[4] = {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt};
  TVMValue ret;
  int ret_code = 0;
  int status = TVMFuncCall(create, args, codes, 4, &ret, &ret_code);
  if (status != 0) {
    const char* message = TVMGetLastError();
    FUZZ_CHECK(message != nullptr && message[0] != '\0');
    return 0;
  }
  FUZZ_CHECK(checked);
  FUZZ_CHECK(ret_code == kTVMModuleHandle && ret.v_handle != nullptr);
  Exercise(ret.v_handle, graph, storage_bytes);
  FUZZ_CHECK(TVMModFree(ret.v_handle) == 0);
  return 0;
}
