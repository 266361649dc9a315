/*
 * Writes, as JSON text, a small graph with the encoder's tensor names, shapes and types, and
 * supplies the kernels that its nodes name. The kernels are registered during static
 * initialisation, so they can be looked up by name once a runner is created from the text. The
 * graph has one input node per slot followed by one kernel node per output, with type, shape and
 * storage lists that run in step with the nodes. A variant changes one declared type or one kernel
 * name and nothing else.
 */
#include "encoder_stand_in.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/encoder_state_arena.h"
#include "runtime/runtime_api.h"

const char kStandInFailure[] = "Assert fail: stand_in_encoder_out: x[0] is NaN";

namespace {

using nlohmann::json;

// The product of the dimensions: [1,45,80] gives 3600, and a tensor without dimensions gives 1.
int64_t Elements(const DLTensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->ndim; ++i) n *= t->shape[i];
  return n;
}
DLTensor* Arg(TVMValue* args, int i) { return static_cast<DLTensor*>(args[i].v_handle); }

int EncoderOutKernel(TVMValue* args, int*, int num_args, TVMValue*, int*, void*) {
  if (num_args != 2) return -1;
  const float* x = static_cast<const float*>(Arg(args, 0)->data);
  float* out = static_cast<float*>(Arg(args, 1)->data);
  // Tested before anything is written, so a failing call leaves the output tensor as it was. Only
  // the first value is looked at.
  if (std::isnan(x[0])) {
    TVMAPISetLastError(kStandInFailure);
    return -1;
  }
  // The output's length sets the limit: 1280 values are written and the rest of x's 3600 is
  // ignored.
  for (int64_t i = 0; i < Elements(Arg(args, 1)); ++i) out[i] = 2.0f * x[i];
  return 0;
}

int NextStateKernel(TVMValue* args, int*, int num_args, TVMValue*, int*, void*) {
  // The loop below walks both tensors with one index, so different lengths are refused first.
  if (num_args != 2 || Elements(Arg(args, 0)) != Elements(Arg(args, 1))) return -1;
  const float* in = static_cast<const float*>(Arg(args, 0)->data);
  float* out = static_cast<float*>(Arg(args, 1)->data);
  for (int64_t i = 0; i < Elements(Arg(args, 1)); ++i) out[i] = in[i] + 1.0f;
  return 0;
}

int NextLensKernel(TVMValue* args, int*, int num_args, TVMValue*, int*, void*) {
  if (num_args != 2) return -1;
  *static_cast<int64_t*>(Arg(args, 1)->data) = *static_cast<const int64_t*>(Arg(args, 0)->data) + 1;
  return 0;
}

// The constructor of the global object does the registering before main. The names must match the
// ones StandInGraphText writes, because the lookup goes by string.
struct Registration {
  Registration() {
    TVMBackendRegisterSystemLibSymbol("stand_in_encoder_out", reinterpret_cast<void*>(EncoderOutKernel));
    TVMBackendRegisterSystemLibSymbol("stand_in_next_state", reinterpret_cast<void*>(NextStateKernel));
    TVMBackendRegisterSystemLibSymbol("stand_in_next_lens", reinterpret_cast<void*>(NextLensKernel));
  }
} g_registration;

std::vector<int64_t> Shape(const EncoderTensorSlot& slot) { return {slot.shape, slot.shape + slot.ndim}; }
const char* DType(const EncoderTensorSlot& slot) { return slot.dtype == EncoderDtype::kInt64 ? "int64" : "float32"; }

}  // namespace

std::string StandInGraphText(StandInVariant variant) {
  json nodes = json::array(), heads = json::array(), args = json::array(), row_ptr = json::array({0});
  std::vector<std::string> dltype;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<int> storage;
  // Appends a node together with its entry in each parallel list. Each node has a single output,
  // so node number and entry number are the same, and row_ptr grows by one step per node: three
  // nodes give 0, 1, 2, 3.
  auto add = [&](json node, const std::string& type, std::vector<int64_t> shape) {
    int id = static_cast<int>(nodes.size());
    nodes.push_back(std::move(node));
    dltype.push_back(type);
    shapes.push_back(std::move(shape));
    storage.push_back(id);  // every entry its own block
    row_ptr.push_back(id + 1);
    return id;
  };
  auto kernel = [](const char* func, int input) {
    return json{{"op", "tvm_op"},
                {"name", func},
                {"attrs", {{"num_outputs", "1"}, {"num_inputs", "1"}, {"flatten_data", "0"}, {"func_name", func}}},
                {"inputs", {{input, 0, 0}}}};
  };
  // The inputs go first so that node k is input k; the kernel nodes below name their input by that
  // number.
  for (int k = 0; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    std::string type = (k == 0 && variant == StandInVariant::kIntegerX) ? "int32" : DType(slot);
    args.push_back(add({{"op", "null"}, {"name", slot.name}, {"inputs", json::array()}}, type, Shape(slot)));
  }
  const char* out_kernel = variant == StandInVariant::kMissingKernel ? "stand_in_missing" : "stand_in_encoder_out";
  heads.push_back({add(kernel(out_kernel, 0), "float32", Shape(kEncoderOutSlot)), 0, 0});
  for (int k = 1; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    bool lens = slot.dtype == EncoderDtype::kInt64;
    // Output 5 is new_cached_conv1_0. Its node is number 26, as the 21 inputs and encoder_out's
    // node come before the state outputs, while its place in heads is 5.
    std::string type = (k == 5 && variant == StandInVariant::kIntegerConvOutput) ? "int32" : DType(slot);
    heads.push_back({add(kernel(lens ? "stand_in_next_lens" : "stand_in_next_state", k), type, Shape(slot)), 0, 0});
  }
  json graph = {{"nodes", nodes},
                {"arg_nodes", args},
                {"heads", heads},
                {"attrs",
                 {{"dltype", {"list_str", dltype}},
                  {"device_index", {"list_int", std::vector<int>(nodes.size(), 1)}},
                  {"storage_id", {"list_int", storage}},
                  {"shape", {"list_shape", shapes}}}},
                {"node_row_ptr", row_ptr}};
  return graph.dump(2);
}
