/*
 * Tests the graph executor from the graph text it is given to the tensors it returns. GraphBuilder
 * assembles a graph as JSON, CreateExecutor turns the dumped text into a module, and
 * ExecutorFunctions reaches that module's set_input, run and get_output. StateGraph is the common
 * base: it is run as it stands, and the refusal table damages a fresh copy for each case and
 * expects an exact message. Later tests call the parser and the storage planner directly to check
 * where values are placed and how the parsed lists are sized. Calls that fail return -1 and leave
 * their reason in TVMGetLastError, so the message is read before another call can replace it.
 */
#include <cstdint>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/graph_description.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/storage_plan.h"
#include "runtime_test_support.h"

namespace {

using namespace runtime_test;
using nlohmann::json;
using testing::StartsWith;

// Writes graph texts in the executor's format, one node at a time.
class GraphBuilder {
 public:
  // Appends an input node and returns its index, which later nodes use to refer to it. The node
  // goes in first, because both the arg_nodes element and the result of Entry are the node count
  // minus one.
  int Input(const std::string& name, const std::string& dtype, std::vector<int64_t> shape, int storage) {
    nodes_.push_back({{"op", "null"}, {"name", name}, {"inputs", json::array()}});
    args_.push_back(static_cast<int>(nodes_.size()) - 1);
    return Entry(dtype, std::move(shape), storage);
  }
  // Appends a kernel node that calls func on the outputs of earlier nodes. A node here has exactly
  // one output, so a node index also serves as the index into the dltype, shape and storage_id
  // lists.
  int Kernel(const std::string& func, std::vector<int> inputs, const std::string& dtype,
             std::vector<int64_t> shape, int storage) {
    json in = json::array();
    for (int i : inputs) in.push_back({i, 0, 0});
    // The attributes are strings even where they hold numbers; the refusal table checks that a
    // number in their place is rejected.
    json attrs = {{"num_outputs", "1"}, {"num_inputs", std::to_string(inputs.size())},
                  {"flatten_data", "0"}, {"func_name", func}, {"hash", "0123456789abcdef"}};
    nodes_.push_back({{"op", "tvm_op"}, {"name", func}, {"attrs", attrs}, {"inputs", in}});
    return Entry(dtype, std::move(shape), storage);
  }
  // The order of the calls is the order of the outputs: the first head is index 0 for get_output.
  void Head(int node) { heads_.push_back({node, 0, 0}); }
  json Build() const {
    json row_ptr = json::array();
    // The list has one element more than there are nodes, and element i is i because a node has
    // one output. Seven nodes give 0 to 7.
    for (size_t i = 0; i <= nodes_.size(); ++i) row_ptr.push_back(i);
    return {{"nodes", nodes_},
            {"arg_nodes", args_},
            {"heads", heads_},
            {"attrs",
             {{"dltype", {"list_str", dltype_}},
              {"device_index", {"list_int", std::vector<int>(nodes_.size(), 1)}},
              {"storage_id", {"list_int", storage_}},
              {"shape", {"list_shape", shapes_}}}},
            {"node_row_ptr", row_ptr}};
  }

 private:
  // Adds one element to each of the three per-entry lists, which must stay as long as the node
  // list. It expects the node to have been appended already.
  int Entry(const std::string& dtype, std::vector<int64_t> shape, int storage) {
    dltype_.push_back(dtype);
    shapes_.push_back(std::move(shape));
    storage_.push_back(storage);
    return static_cast<int>(nodes_.size()) - 1;
  }
  // Explicitly an array, since a default json value is null and would be dumped as null when
  // nothing is added.
  json nodes_ = json::array();
  json heads_ = json::array();
  std::vector<int> args_;
  std::vector<std::string> dltype_;
  std::vector<std::vector<int64_t>> shapes_;
  std::vector<int> storage_;
};

// new_state = x + state; y = view(new_state) + 3 through three kernels, the last one reusing the
// first one's block. Outputs: y [6], new_state [2,3].
json StateGraph() {
  // The node indexes are x 0, state 1, sum 2, flat 3, a 4, b 5 and y 6, and the storage ids in
  // that order are 0, 1, 2, 2, 3, 4, 3. The messages in the refusal table quote these numbers, so
  // a node added or moved here changes them.
  GraphBuilder g;
  int x = g.Input("x", "float32", {2, 3}, 0);
  int state = g.Input("state", "float32", {2, 3}, 1);
  int sum = g.Kernel("test_add", {x, state}, "float32", {2, 3}, 2);
  int flat = g.Kernel("__nop", {sum}, "float32", {6}, 2);
  int a = g.Kernel("test_add_one", {flat}, "float32", {6}, 3);
  int b = g.Kernel("test_add_one", {a}, "float32", {6}, 4);
  // Block 3 is free again because a was last read by node 5. Block 2 could not be taken instead,
  // as it holds sum, which is a graph output.
  int y = g.Kernel("test_add_one", {b}, "float32", {6}, 3);
  g.Head(y);
  g.Head(sum);
  return g.Build();
}

// Runs the state graph three times with the state tensor used as input and as output.
std::vector<std::vector<float>> RunStateGraph(const json& graph) {
  int status = 0;
  ModuleRef executor = CreateExecutor(graph.dump(), &status);
  EXPECT_EQ(status, 0) << TVMGetLastError();
  // An empty result tells the caller that creation failed; the test of the carried state asserts
  // six vectors before it indexes them.
  if (status != 0) return {};
  ExecutorFunctions f(executor);
  // The state is not filled in here, and the expected values rely on it starting at zero.
  Array x({2, 3}), state({2, 3}), y({6});
  for (int i = 0; i < 6; ++i) x.floats()[i] = static_cast<float>(i + 1);
  std::vector<std::vector<float>> seen;
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(f.SetInput("x", x.get()), 0) << TVMGetLastError();
    EXPECT_EQ(f.SetInput("state", state.get()), 0) << TVMGetLastError();
    EXPECT_EQ(f.Run(), 0) << TVMGetLastError();
    EXPECT_EQ(f.GetOutput(0, y.get()), 0) << TVMGetLastError();
    // The new state lands in the tensor that the next round passes as input, so x is added once
    // more in each run.
    EXPECT_EQ(f.GetOutput(1, state.get()), 0) << TVMGetLastError();
    // Results alternate: run r leaves y at index 2 * r and the state at 2 * r + 1.
    seen.emplace_back(y.floats(), y.floats() + 6);
    seen.emplace_back(state.floats(), state.floats() + 6);
  }
  return seen;
}

TEST(GraphExecutor, CarriesStateInPlaceAcrossRuns) {
  std::vector<std::vector<float>> seen = RunStateGraph(StateGraph());
  ASSERT_EQ(seen.size(), 6u);
  for (int run = 0; run < 3; ++run) {
    for (int i = 0; i < 6; ++i) {
      // After run r the state is r + 1 times x. For the last run and the last element that is 3 *
      // 6 = 18, and y is 21.
      float state = static_cast<float>((run + 1) * (i + 1));
      EXPECT_EQ(seen[2 * run][i], state + 3.0f) << "run " << run;
      EXPECT_EQ(seen[2 * run + 1][i], state) << "run " << run;
    }
  }
}

TEST(GraphExecutor, AnyValidStoragePlanGivesTheSameOutputs) {
  json own_blocks = StateGraph();
  // Index 1 skips the type tag and reaches the list itself. Only y moves, from block 3 to a new
  // block 5; the view at index 3 must keep sharing block 2 with its input.
  own_blocks["attrs"]["storage_id"][1] = {0, 1, 2, 2, 3, 4, 5};
  EXPECT_EQ(RunStateGraph(own_blocks), RunStateGraph(StateGraph()));
}

TEST(GraphExecutor, CallsKernelsWithInputsThenOutputAsTensors) {
  GraphBuilder g;
  int x = g.Input("x", "float32", {2, 3}, 0);
  int s = g.Input("s", "float32", {2, 3}, 1);
  g.Head(g.Kernel("test_record", {x, s}, "float32", {2, 3}, 2));
  int status = 0;
  ModuleRef executor = CreateExecutor(g.Build().dump(), &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ExecutorFunctions f(executor);
  // The recorder's count can include calls made by earlier tests, so only the increase of one is
  // checked.
  int calls = LastRecordedCall().calls;
  ASSERT_EQ(f.Run(), 0);
  const RecordedCall& r = LastRecordedCall();
  EXPECT_EQ(r.calls, calls + 1);
  // Two inputs come first and the output last, which makes three arguments.
  EXPECT_EQ(r.num_args, 3);
  EXPECT_EQ(r.type_codes, std::vector<int>(3, kTVMDLTensorHandle));
  EXPECT_EQ(r.ret_type_code_on_entry, kTVMNullptr);
  EXPECT_EQ(r.resource_handle, nullptr);
  for (DLTensor* t : r.tensors) {
    EXPECT_EQ(t->ndim, 2);
    EXPECT_EQ(t->shape[0], 2);
    EXPECT_EQ(t->shape[1], 3);
    EXPECT_EQ(t->dtype.code, kDLFloat);
    EXPECT_EQ(t->device.device_type, kDLCPU);
    EXPECT_EQ(t->strides, nullptr);
    EXPECT_EQ(t->byte_offset, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 64, 0u);
  }
  // A kernel must not be handed its first input's memory as its output.
  EXPECT_NE(r.tensors[0]->data, r.tensors[2]->data);
}

// One way to spoil the state graph: mutate edits the JSON in place, and message is what creating
// an executor from the result must report.
struct RefusedCase {
  const char* what;
  std::function<void(json&)> mutate;
  const char* message;  // the start of the last error
};

// The cases start from a graph that is accepted, so the message shows which check caught the edit.
// The index ranges follow from its seven nodes: [0, 7) for nodes, entries and storage ids alike.
// The view sizes are 7 * 4 = 28 bytes, or 6 * 8 = 48 for int64, against an input of 6 * 4 = 24. A
// value stays live through the node that reads it last, and a graph output to the end of the run.
// The last case parses well and fails only when its function is looked up, hence no "graph text"
// prefix.
const RefusedCase kRefusedGraphs[] = {
    {"missing key", [](json& g) { g.erase("heads"); }, "graph text: top level: missing key \"heads\""},
    {"unsupported key", [](json& g) { g["extra"] = 1; }, "graph text: top level: unsupported key \"extra\""},
    {"node without op", [](json& g) { g["nodes"][2].erase("op"); }, "graph text: nodes[2]: missing key \"op\""},
    {"unsupported op", [](json& g) { g["nodes"][2]["op"] = "foo"; }, "graph text: nodes[2].op: unsupported op \"foo\""},
    {"kernel without attrs", [](json& g) { g["nodes"][2].erase("attrs"); }, "graph text: nodes[2]: missing key \"attrs\""},
    {"no func_name", [](json& g) { g["nodes"][4]["attrs"].erase("func_name"); },
     "graph text: nodes[4].attrs: missing key \"func_name\""},
    {"num_inputs disagrees", [](json& g) { g["nodes"][2]["attrs"]["num_inputs"] = "1"; },
     "graph text: nodes[2].attrs.num_inputs: says 1 but the node has 2 inputs"},
    {"num_inputs not decimal", [](json& g) { g["nodes"][2]["attrs"]["num_inputs"] = "two"; },
     "graph text: nodes[2].attrs.num_inputs: expected a decimal count, got \"two\""},
    {"attribute not a string", [](json& g) { g["nodes"][2]["attrs"]["hash"] = 5; },
     "graph text: nodes[2].attrs.hash: expected a string"},
    {"flatten_data", [](json& g) { g["nodes"][2]["attrs"]["flatten_data"] = "1"; },
     "graph text: nodes[2].attrs.flatten_data: only \"0\" is supported"},
    {"input from a later node", [](json& g) { g["nodes"][4]["inputs"][0] = {5, 0, 0}; },
     "graph text: nodes[4].inputs[0]: refers to node 5, which is not an earlier node"},
    {"input from itself", [](json& g) { g["nodes"][4]["inputs"][0] = {4, 0, 0}; },
     "graph text: nodes[4].inputs[0]: refers to node 4, which is not an earlier node"},
    {"input output index", [](json& g) { g["nodes"][4]["inputs"][0] = {3, 1, 0}; },
     "graph text: nodes[4].inputs[0] output index: index 1 outside [0, 1)"},
    {"negative input", [](json& g) { g["nodes"][4]["inputs"][0] = {-1, 0, 0}; },
     "graph text: nodes[4].inputs[0]: refers to node -1, which is not an earlier node"},
    {"input entry shape", [](json& g) { g["nodes"][4]["inputs"][0] = {3}; },
     "graph text: nodes[4].inputs[0]: an entry has 2 or 3 numbers"},
    {"head out of range", [](json& g) { g["heads"][0] = {7, 0, 0}; },
     "graph text: heads[0]: refers to node 7, which is not a node of the graph"},
    {"arg node not an input", [](json& g) { g["arg_nodes"] = {0, 1, 2}; },
     "graph text: arg_nodes[2]: node 2 is not an input node"},
    {"arg node out of range", [](json& g) { g["arg_nodes"] = {0, 1, 70}; },
     "graph text: arg_nodes[2]: index 70 outside [0, 7)"},
    {"input missing from arg_nodes", [](json& g) { g["arg_nodes"] = {0}; },
     "graph text: nodes[1]: input node missing from arg_nodes"},
    {"duplicate input name", [](json& g) { g["nodes"][1]["name"] = "x"; },
     "graph text: arg_nodes[1]: input name \"x\" is used twice"},
    {"row_ptr length", [](json& g) { g["node_row_ptr"].erase(6); },
     "graph text: node_row_ptr: has 7 elements for 7 nodes"},
    {"row_ptr value", [](json& g) { g["node_row_ptr"][3] = 4; },
     "graph text: node_row_ptr[3]: expected 3 from the nodes' output counts"},
    {"dltype length", [](json& g) { g["attrs"]["dltype"][1].erase(6); },
     "graph text: attrs.dltype: has 6 elements for 7 entries"},
    {"shape length", [](json& g) { g["attrs"]["shape"][1].push_back({1}); },
     "graph text: attrs.shape: has 8 elements for 7 entries"},
    {"storage_id length", [](json& g) { g["attrs"]["storage_id"][1].erase(0); },
     "graph text: attrs.storage_id: has 6 elements for 7 entries"},
    {"type tag", [](json& g) { g["attrs"]["shape"][0] = "list_int"; },
     "graph text: attrs.shape: type tag must be \"list_shape\""},
    {"attrs key", [](json& g) { g["attrs"]["layout"] = {"list_str", {}}; },
     "graph text: attrs: unsupported key \"layout\""},
    {"missing attrs list", [](json& g) { g["attrs"].erase("storage_id"); },
     "graph text: attrs: missing key \"storage_id\""},
    {"unknown dtype", [](json& g) { g["attrs"]["dltype"][1][2] = "float17"; },
     "graph text: attrs.dltype[2]: unknown type \"float17\""},
    {"storage id out of range", [](json& g) { g["attrs"]["storage_id"][1][3] = 99; },
     "graph text: attrs.storage_id[3]: index 99 outside [0, 7)"},
    {"negative storage id", [](json& g) { g["attrs"]["storage_id"][1][3] = -1; },
     "graph text: attrs.storage_id[3]: index -1 outside [0, 7)"},
    {"negative extent", [](json& g) { g["attrs"]["shape"][1][4] = {2, -3}; },
     "graph text: attrs.shape[4]: negative extent -3 in dimension 1"},
    {"fractional extent", [](json& g) { g["attrs"]["shape"][1][4] = {2.5}; },
     "graph text: attrs.shape[4]: expected an integer"},
    {"size overflow", [](json& g) { g["attrs"]["shape"][1][4] = {int64_t{1} << 40, int64_t{1} << 40, 16}; },
     "graph text: attrs.shape[4]: shape [1099511627776,1099511627776,16] of float32 exceeds 1073741824 bytes"},
    {"extent beyond int64", [](json& g) { g["attrs"]["shape"][1][4] = {uint64_t{1} << 63}; },
     "graph text: attrs.shape[4]: integer out of range"},
    {"rank above the limit", [](json& g) { g["attrs"]["shape"][1][4] = std::vector<int>(33, 1); },
     "graph text: attrs.shape[4]: rank 33 above 32"},
    {"device", [](json& g) { g["attrs"]["device_index"][1][5] = 2; },
     "graph text: attrs.device_index[5]: only the CPU (1) is supported"},
    {"view with two inputs",
     [](json& g) {
       // The declared count rises with the inputs; otherwise the graph would also break the rule
       // that num_inputs matches the node.
       g["nodes"][3]["inputs"].push_back({0, 0, 0});
       g["nodes"][3]["attrs"]["num_inputs"] = "2";
     },
     "graph text: nodes[3]: a \"__nop\" view has one input and one output"},
    {"view in another block", [](json& g) { g["attrs"]["storage_id"][1][3] = 5; },
     "graph text: storage plan: view node 3 has storage id 5, its input 2"},
    {"view larger than its input", [](json& g) { g["attrs"]["shape"][1][3] = {7}; },
     "graph text: storage plan: view node 3 covers 28 bytes of an input of 24 bytes"},
    {"view of another type", [](json& g) { g["attrs"]["dltype"][1][3] = "int64"; },
     "graph text: storage plan: view node 3 covers 48 bytes of an input of 24 bytes"},
    {"inputs sharing a block", [](json& g) { g["attrs"]["storage_id"][1][1] = 0; },
     "graph text: storage plan: inputs \"x\" and \"state\" share storage id 0"},
    {"kernel writing an input block",
     [](json& g) {
       // The view at node 3 moves along with its input, so the rule that a view shares its input's
       // block still holds and the write into the block of x is what remains to be refused.
       g["attrs"]["storage_id"][1][2] = 0;
       g["attrs"]["storage_id"][1][3] = 0;
     },
     "graph text: storage plan: node 2 writes storage id 0 of input \"x\""},
    {"kernel writing its own input's block", [](json& g) { g["attrs"]["storage_id"][1][6] = 4; },
     "graph text: storage plan: node 6 writes storage id 4 while the value of node 5 is read until node 6"},
    {"kernel writing over a live value", [](json& g) { g["attrs"]["storage_id"][1][5] = 3; },
     "graph text: storage plan: node 5 writes storage id 3 while the value of node 4 is read until node 5"},
    {"kernel writing over a graph output", [](json& g) { g["attrs"]["storage_id"][1][4] = 2; },
     "graph text: storage plan: node 4 writes storage id 2 while the value of node 2 is a graph output"},
    {"two outputs in one block", [](json& g) { g["attrs"]["storage_id"][1][6] = 2; },
     "graph text: storage plan: node 6 writes storage id 2 while the value of node 2 is a graph output"},
    {"missing function", [](json& g) { g["nodes"][5]["attrs"]["func_name"] = "test_missing"; },
     "no such function in module: test_missing"},
};

TEST(GraphExecutor, RefusesGraphsItCannotRunSafely) {
  for (const RefusedCase& c : kRefusedGraphs) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one edit cannot carry over into the next.
    json graph = StateGraph();
    c.mutate(graph);
    int status = 0;
    ModuleRef executor = CreateExecutor(graph.dump(), &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(executor.get(), nullptr);
    // The whole message has to match, including node indexes and byte counts, so a changed wording
    // in the parser or planner needs a change in the table too.
    EXPECT_EQ(std::string(TVMGetLastError()), c.message);
  }
}

TEST(GraphExecutor, RefusesTextsThatAreNotGraphs) {
  // In the last case attrs is empty as well, but the node count is what gets reported.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"nodes\": [", "graph text: malformed JSON: "},
      {"", "graph text: malformed JSON: "},
      {"[]", "graph text: top level: expected an object"},
      {"{\"nodes\": [], \"arg_nodes\": [], \"heads\": [], \"attrs\": {}, \"node_row_ptr\": [0]}",
       "graph text: nodes: count 0 outside 1 to 1048576"},
  };
  // The brackets balance, so depth alone is wrong with this text. A parser that recursed once per
  // bracket without a limit could exhaust the stack on 200000 levels instead of returning an
  // error.
  std::string deep = "{\"nodes\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  std::string unclosed(200000, '[');
  const std::pair<std::string, const char*> nested[] = {
      {deep, "graph text: malformed JSON: nesting too deep"},
      {unclosed, "graph text: malformed JSON: "},
  };
  // Unlike the loop below, this one does not print the text on failure, as it runs to hundreds of
  // thousands of characters.
  for (const auto& [text, message] : nested) {
    int status = 0;
    ModuleRef executor = CreateExecutor(text, &status);
    EXPECT_EQ(status, -1);
    EXPECT_THAT(TVMGetLastError(), StartsWith(message));
  }
  for (const auto& [text, message] : cases) {
    int status = 0;
    ModuleRef executor = CreateExecutor(text, &status);
    EXPECT_EQ(status, -1) << text;
    EXPECT_THAT(TVMGetLastError(), StartsWith(message)) << text;
  }
}

TEST(GraphExecutor, CreateChecksItsArguments) {
  ModuleRef lib = SystemLib();
  Function create = Global("tvm.graph_executor.create");
  // The cases hold raw pointers into this string and to the module, so both must outlive the calls
  // below.
  std::string text = StateGraph().dump();
  struct Case {
    std::vector<TVMValue> values;
    std::vector<int> codes;
    const char* message;
  };
  // The arguments are the graph text, the module with the kernels, the device type and the device
  // id. The last case passes the address of a string under the module type code, which must be
  // recognised as no module at all.
  const Case cases[] = {
      {{Str(text.c_str()), Handle(lib.get()), Int(2), Int(0)}, {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt},
       "tvm.graph_executor.create: only CPU device 0 is supported, got device 2/0"},
      {{Str(text.c_str()), Handle(lib.get()), Int(1), Int(1)}, {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt},
       "tvm.graph_executor.create: only CPU device 0 is supported, got device 1/1"},
      {{Str(text.c_str()), Int(0), Int(1), Int(0)}, {kTVMStr, kTVMArgInt, kTVMArgInt, kTVMArgInt},
       "tvm.graph_executor.create: argument 1 must be a module (type code 9), got type code 0"},
      {{Str(nullptr), Handle(lib.get()), Int(1), Int(0)}, {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt},
       "tvm.graph_executor.create: argument 0 is a NULL string"},
      {{Str(text.c_str()), Handle(lib.get()), Int(1)}, {kTVMStr, kTVMModuleHandle, kTVMArgInt},
       "tvm.graph_executor.create: expects 4 arguments, got 3"},
      {{Str(text.c_str()), Handle(&text), Int(1), Int(0)}, {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt},
       "invalid module handle"},
  };
  for (const Case& c : cases) {
    TVMValue ret;
    // Starts at -1 so that the null type code afterwards shows it was set during the refused call.
    int code = -1;
    EXPECT_EQ(Call(create.get(), c.values, c.codes, &ret, &code), -1);
    EXPECT_EQ(code, kTVMNullptr);
    EXPECT_STREQ(TVMGetLastError(), c.message);
  }
}

// Gives each test a fresh executor of the state graph, so inputs set by one test are not seen by
// another.
class ExecutorCalls : public testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    executor_ = CreateExecutor(StateGraph().dump(), &status);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use f_ without
    // checking it.
    ASSERT_EQ(status, 0) << TVMGetLastError();
    f_ = std::make_unique<ExecutorFunctions>(executor_);
  }
  ModuleRef executor_;
  std::unique_ptr<ExecutorFunctions> f_;
};

TEST_F(ExecutorCalls, SetInputAndGetOutputCheckNamesIndicesTypesAndShapes) {
  // The arrays are close misses on purpose: f6, f32 and f123 hold six floats just like f23, and
  // i23 has the same shape and byte size. Comparing sizes alone would let them all through.
  Array f23({2, 3}), f6({6}), f32({3, 2}), i23({2, 3}, kDLInt, 32), f123({1, 2, 3});
  EXPECT_EQ(f_->SetInput("x", f23.get()), 0);
  // The same array is passed once as a plain tensor and once under the NDArray type code; both
  // have to be accepted.
  EXPECT_EQ(Call(f_->set_input.get(), {Str("x"), Handle(f23.get())}, {kTVMStr, kTVMNDArrayHandle}), 0);
  EXPECT_EQ(f_->Run(), 0);
  // The call is wrapped in a function so that it runs inside the loop, directly before its message
  // is read, and not while the table is built.
  struct Case {
    std::function<int()> call;
    const char* message;
  };
  // The case that passes f23's data pointer as an NDArray handle points at elements, not at an
  // array, so the handle has to be checked before it is used as one.
  const Case cases[] = {
      {[&] { return f_->SetInput("y", f23.get()); }, "set_input: no input named \"y\""},
      {[&] { return f_->SetInput("x", i23.get()); }, "set_input \"x\": expects float32 [2,3], got int32 [2,3]"},
      {[&] { return f_->SetInput("x", f6.get()); }, "set_input \"x\": expects float32 [2,3], got float32 [6]"},
      {[&] { return f_->SetInput("state", f32.get()); },
       "set_input \"state\": expects float32 [2,3], got float32 [3,2]"},
      {[&] { return f_->SetInput("x", f123.get()); }, "set_input \"x\": expects float32 [2,3], got float32 [1,2,3]"},
      {[&] { return f_->GetOutput(2, f6.get()); }, "get_output: index 2 outside [0, 2)"},
      {[&] { return f_->GetOutput(-1, f6.get()); }, "get_output: index -1 outside [0, 2)"},
      {[&] { return f_->GetOutput(0, f23.get()); }, "get_output 0: expects float32 [6], got float32 [2,3]"},
      {[&] { return f_->GetOutput(1, i23.get()); }, "get_output 1: expects float32 [2,3], got int32 [2,3]"},
      {[&] { return Call(f_->set_input.get(), {Int(0), Handle(f23.get())}, {kTVMArgInt, kTVMDLTensorHandle}); },
       "set_input: argument 0 must be a string (type code 11), got type code 0"},
      {[&] { return Call(f_->set_input.get(), {Str("x"), Handle(nullptr)}, {kTVMStr, kTVMDLTensorHandle}); },
       "set_input: argument 1 is a NULL tensor"},
      {[&] { return Call(f_->get_output.get(), {Int(0), Handle(f6.get())}, {kTVMArgInt, kTVMStr}); },
       "get_output: argument 1 must be a tensor (type code 7 or 13), got type code 11"},
      {[&] { return Call(f_->run.get(), {Int(0)}, {kTVMArgInt}); }, "run: expects 0 arguments, got 1"},
      {[&] { return Call(f_->set_input.get(), {Str("x"), Handle(f23.get()->data)}, {kTVMStr, kTVMNDArrayHandle}); },
       "set_input: argument 1 (type code 13) is not an array allocated by TVMArrayAlloc"},
      {[&] { return Call(f_->get_output.get(), {Int(0), Handle(f6.get())}, {kTVMArgInt, kTVMNullptr}); },
       "get_output: argument 1 must be a tensor (type code 7 or 13), got type code 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.message;
    EXPECT_STREQ(TVMGetLastError(), c.message);
  }
}

TEST_F(ExecutorCalls, RefusesForeignTensorsThatAreNotDenseCpuData) {
  // Eight floats where the tensor needs six: the two spare ones leave room for the offset of two
  // floats used at the end.
  float data[8] = {0};
  int64_t shape[] = {2, 3};
  // A compact 2 by 3 tensor would have strides 3 and 1, so these describe another layout.
  int64_t strides[] = {1, 2};
  DLTensor base{data, {kDLCPU, 0}, 2, {kDLFloat, 32, 1}, shape, nullptr, 0};
  struct Case {
    DLTensor tensor;
    const char* message;
  };
  DLTensor strided = base, gpu = base, no_data = base, bad_rank = base;
  strided.strides = strides;
  gpu.device = {kDLCUDA, 0};
  no_data.data = nullptr;
  bad_rank.ndim = -1;
  const Case cases[] = {
      {strided, "set_input \"x\": expects a compact tensor"},
      {gpu, "set_input \"x\": expects a tensor on CPU device 0, got device 2/0"},
      {no_data, "set_input \"x\": tensor has no data"},
      {bad_rank, "set_input \"x\": expects float32 [2,3], got a tensor of invalid rank -1"},
  };
  for (const Case& c : cases) {
    // The table is const, so the call gets a copy it can take a mutable pointer to.
    DLTensor t = c.tensor;
    EXPECT_EQ(f_->SetInput("x", &t), -1);
    EXPECT_STREQ(TVMGetLastError(), c.message);
  }
  // A compact tensor with an offset is read from the offset on.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<float>(i);
  DLTensor offset = base;
  // 8 bytes are two floats, so the tensor covers data[2] to data[7]. The state was not set and
  // counts as zero, which makes output 1 equal to x: 2 first and 7 last.
  offset.byte_offset = 8;
  ASSERT_EQ(f_->SetInput("x", &offset), 0);
  ASSERT_EQ(f_->Run(), 0);
  Array out({2, 3});
  ASSERT_EQ(f_->GetOutput(1, out.get()), 0);
  EXPECT_EQ(out.floats()[0], 2.0f);
  EXPECT_EQ(out.floats()[5], 7.0f);
}

TEST_F(ExecutorCalls, OffersOnlyItsThreeFunctions) {
  // Non-null at first, to show that the lookup clears it. An unknown name is not a failed call:
  // the return is 0, the handle is null and the last error says what was missing.
  TVMFunctionHandle h = reinterpret_cast<TVMFunctionHandle>(1);
  EXPECT_EQ(TVMModGetFunction(executor_.get(), "get_input", 1, &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(TVMGetLastError(), "no such function in module: get_input");
}

// x -> kernel -> output, for one kernel.
std::string OneKernelGraph(const char* kernel) {
  GraphBuilder g;
  int x = g.Input("x", "float32", {4, 5}, 0);
  g.Head(g.Kernel(kernel, {x}, "float32", {4, 5}, 1));
  return g.Build().dump();
}

TEST(GraphExecutor, AFailingKernelFailsTheRunWithItsMessage) {
  // A message set by the kernel must come through unchanged; a kernel that fails without one is
  // reported by name and status. The silent kernel runs second, when the first one's message has
  // already been left behind, so a stale text would be noticed.
  const std::pair<const char*, const char*> cases[] = {
      {"test_fail", "Assert fail: num_args == 2, test_fail: num_args should be 2"},
      {"test_silent_fail", "kernel test_silent_fail failed with status -3"},
  };
  for (const auto& [kernel, message] : cases) {
    int status = 0;
    ModuleRef executor = CreateExecutor(OneKernelGraph(kernel), &status);
    ASSERT_EQ(status, 0) << TVMGetLastError();
    ExecutorFunctions f(executor);
    EXPECT_EQ(f.Run(), -1);
    EXPECT_STREQ(TVMGetLastError(), message);
  }
}

TEST(GraphExecutor, AWorkspaceFailureFailsOnlyThatRun) {
  int status = 0;
  ModuleRef executor = CreateExecutor(OneKernelGraph("test_workspace"), &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ExecutorFunctions f(executor);
  // The injected failure hits the first request and is then used up, so the second run succeeds on
  // the same executor. The count at the end shows that neither run left a workspace block in use.
  RuntimeTestFailWorkspaceRequest(1);
  EXPECT_EQ(f.Run(), -1);
  // The kernel records nothing; the pool's own reason reaches the caller.
  EXPECT_STREQ(TVMGetLastError(), "TVMBackendAllocWorkspace: injected failure");
  EXPECT_EQ(f.Run(), 0) << TVMGetLastError();
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
}

TEST(GraphExecutor, ParallelKernelsGiveTheSameResultOnAnyPool) {
  int status = 0;
  ModuleRef executor = CreateExecutor(OneKernelGraph("test_parallel_double"), &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ExecutorFunctions f(executor);
  Array x({4, 5}), y({4, 5});
  // Halves double to whole numbers without rounding, so element i must come out as exactly i.
  for (int i = 0; i < 20; ++i) x.floats()[i] = 0.5f * static_cast<float>(i);
  ASSERT_EQ(f.SetInput("x", x.get()), 0);
  for (int threads : {1, 3, 16}) {
    RuntimeTestSetThreadCount(threads);
    // Overwritten before each run, so results fetched for the previous thread count cannot pass
    // for new ones.
    for (int i = 0; i < 20; ++i) y.floats()[i] = -1.0f;
    ASSERT_EQ(f.Run(), 0) << TVMGetLastError();
    ASSERT_EQ(f.GetOutput(0, y.get()), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(y.floats()[i], static_cast<float>(i)) << threads;
  }
  RuntimeTestSetThreadCount(0);
}

}  // namespace

namespace {

// Executors of one graph share the blocks that live only within a run; each keeps its own inputs
// and outputs. Two executors fed different states, their calls interleaved, and several executors
// run at once on their own threads, must each see what it would see alone.
TEST(GraphExecutor, ExecutorsOfOneGraphKeepTheirOwnInputsAndOutputs) {
  const std::string text = StateGraph().dump();
  int status = 0;
  ModuleRef first = CreateExecutor(text, &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ModuleRef second = CreateExecutor(text, &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ExecutorFunctions a(first), b(second);
  Array x({2, 3}), state_a({2, 3}), state_b({2, 3}), y({6});
  // Only b gets a state of 100; a keeps zeros. Their outputs then differ by 100 in every element,
  // and a mix-up between the two executors shows at once.
  for (int i = 0; i < 6; ++i) {
    x.floats()[i] = static_cast<float>(i + 1);
    state_b.floats()[i] = 100.0f;
  }
  ASSERT_EQ(a.SetInput("x", x.get()), 0);
  ASSERT_EQ(a.SetInput("state", state_a.get()), 0);
  ASSERT_EQ(b.SetInput("x", x.get()), 0);
  ASSERT_EQ(b.SetInput("state", state_b.get()), 0);
  ASSERT_EQ(a.Run(), 0) << TVMGetLastError();
  ASSERT_EQ(b.Run(), 0) << TVMGetLastError();  // between a's run and a's fetches
  ASSERT_EQ(a.GetOutput(0, y.get()), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y.floats()[i], static_cast<float>(i + 1) + 3.0f) << i;
  ASSERT_EQ(b.GetOutput(1, state_b.get()), 0);
  // x + state is (i + 1) + 100, hence i + 101.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(state_b.floats()[i], static_cast<float>(i + 101)) << i;
  // No input is set again before this run. Had b's run reached a's input blocks, the sum would
  // come out near 101 and not as i + 1.
  ASSERT_EQ(a.Run(), 0) << TVMGetLastError();  // a's inputs are still its own
  ASSERT_EQ(a.GetOutput(1, state_a.get()), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(state_a.floats()[i], static_cast<float>(i + 1)) << i;

  // Computed before the threads start, as the reference for what one executor produces on its own.
  const std::vector<std::vector<float>> alone = RunStateGraph(StateGraph());
  constexpr int kThreads = 4;
  // Sized before the threads start, so that each writes its own element without a lock and nothing
  // is moved under them. The elements are read only after the joins.
  std::vector<std::vector<std::vector<float>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      // A new executor is created in each round, so creation and destruction overlap between
      // threads as well as runs. The last round's result is the one compared.
      for (int round = 0; round < 20; ++round) seen[t] = RunStateGraph(StateGraph());
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], alone) << "thread " << t;
}

// A chain x -> b -> c -> d with a block each: b is dead once c is written, so d may take its bytes.
json ChainWithABlockEach() {
  // A value takes 256 * 4 = 1024 bytes. The plan gives b, c and d 3072 bytes in three blocks, but
  // with d placed over b the area is 2048. c can share with neither, since it is written while b
  // is read and read while d is written.
  GraphBuilder g;
  int x = g.Input("x", "float32", {256}, 0);
  int b = g.Kernel("test_add_one", {x}, "float32", {256}, 1);
  int c = g.Kernel("test_add_one", {b}, "float32", {256}, 2);
  int d = g.Kernel("test_add_one", {c}, "float32", {256}, 3);
  g.Head(d);
  return g.Build();
}

std::string EncoderGraphText() {
  // Reads a graph generated into the build directory. A file that is missing or cannot be opened
  // gives an empty string, which the callers assert against before parsing.
  std::ifstream file(std::string(ZELKOR_BINARY_DIR) + "/generated/encoder/network/encoder_graph.json");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text comes from a function so that the encoder file is read only when its case is reached.
struct PlacementCase {
  const char* name;
  std::function<std::string()> text;
  uint64_t expected_area;  // 0: only checked against the plan's blocks
};

// Every value outside the inputs' blocks gets bytes that no value live at the same time has, within
// an area no larger than the plan's blocks; the graphs that allow it share bytes the plan did not.
TEST(GraphExecutor, PlacesRunValuesByLifetime) {
  using namespace zelkor::runtime;
  const PlacementCase cases[] = {
      {"chain with a block each", [] { return ChainWithABlockEach().dump(); }, 2 * 1024},
      {"state graph", [] { return StateGraph().dump(); }, 0},
      {"encoder graph", EncoderGraphText, 0},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    ASSERT_FALSE(text.empty());
    const GraphDescription graph = ParseGraphText(text.c_str());
    const StoragePlan plan = CheckStoragePlan(graph);
    // Marks the blocks that belong to the shared area: those the plan uses, less those of the
    // graph inputs, which stay with each executor. row_ptr turns an input node into the index of
    // its first entry.
    std::vector<bool> in_area(plan.block_bytes.size(), false);
    for (size_t id = 0; id < in_area.size(); ++id) in_area[id] = plan.block_used[id];
    for (uint32_t n : graph.arg_nodes) in_area[graph.entries[graph.row_ptr[n]].storage_id] = false;
    uint64_t blocks = 0;
    // Block sizes are rounded up to a multiple of 64, matching the alignment checked below. In the
    // state graph, blocks 2, 3 and 4 hold 24 bytes each and count as 64, so the area may be at
    // most 192.
    for (size_t id = 0; id < in_area.size(); ++id) blocks += in_area[id] ? (plan.block_bytes[id] + 63) / 64 * 64 : 0;
    std::vector<uint64_t> offset;
    const uint64_t area = PlaceValuesByLifetime(graph, plan, in_area, &offset);
    EXPECT_LE(area, blocks);
    if (c.expected_area != 0) {
      EXPECT_EQ(area, c.expected_area);
    }
    for (size_t e = 0; e < graph.entries.size(); ++e) {
      if (!in_area[graph.entries[e].storage_id]) continue;
      // value_of leads from an entry to the value it shows, and root_entry to the entry whose
      // offset stands for that value. A view must therefore have the same offset as the value it
      // looks at.
      const PlannedValue& v = plan.values[plan.value_of[e]];
      EXPECT_EQ(offset[e], offset[v.root_entry]) << "a view lies apart from its value";
      EXPECT_LE(offset[e] + graph.entries[e].bytes, area);
      EXPECT_EQ(offset[e] % 64, 0u);
    }
    // Compares each value in the area with every other one, so an overlap is found wherever the
    // two stand in the list.
    for (const PlannedValue& a : plan.values) {
      if (!in_area[graph.entries[a.root_entry].storage_id]) continue;
      for (const PlannedValue& b : plan.values) {
        if (&a == &b || !in_area[graph.entries[b.root_entry].storage_id]) continue;
        // The lifetimes include both ends. In the chain, b is last read at node 2, where c is
        // written, so those two count as live together; d is written at node 3, after b's last
        // read, and may overlap b.
        const bool live_together = a.last_read >= b.written_at && b.last_read >= a.written_at;
        const uint64_t a0 = offset[a.root_entry], a1 = a0 + graph.entries[a.root_entry].bytes;
        const uint64_t b0 = offset[b.root_entry], b1 = b0 + graph.entries[b.root_entry].bytes;
        if (live_together) {
          // The byte ranges exclude their end, so values that merely touch are fine: 0 to 1024 and
          // 1024 to 2048 do not overlap.
          ASSERT_TRUE(a1 <= b0 || b1 <= a0) << "the values of entries " << a.root_entry << " and " << b.root_entry
                                           << " overlap while both are live";
        }
      }
    }
  }
  // d in b's bytes still comes out right.
  int status = 0;
  ModuleRef executor = CreateExecutor(ChainWithABlockEach().dump(), &status);
  ASSERT_EQ(status, 0) << TVMGetLastError();
  ExecutorFunctions f(executor);
  Array x({256}), d({256});
  // The elements all differ, so bytes taken from the wrong place would show up. Three kernels add
  // one each, which gives i + 3.
  for (int i = 0; i < 256; ++i) x.floats()[i] = static_cast<float>(i);
  ASSERT_EQ(f.SetInput("x", x.get()), 0) << TVMGetLastError();
  ASSERT_EQ(f.Run(), 0) << TVMGetLastError();
  ASSERT_EQ(f.GetOutput(0, d.get()), 0) << TVMGetLastError();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(d.floats()[i], static_cast<float>(i + 3)) << i;
}

}  // namespace

namespace {

// The parsed description lives as long as the process: each of its lists holds exactly its
// elements, with no grown-and-dropped copies left behind.
TEST(GraphExecutor, ParsedListsAreMadeAtTheirFinalSize) {
  using namespace zelkor::runtime;
  const std::string text = EncoderGraphText();
  ASSERT_FALSE(text.empty());
  const GraphDescription graph = ParseGraphText(text.c_str());
  // A vector filled by repeated growth usually ends with room to spare; with doubling, five
  // elements would leave a capacity of 8. Equality therefore calls for the final size to be known
  // before the elements go in.
  EXPECT_EQ(graph.nodes.capacity(), graph.nodes.size());
  EXPECT_EQ(graph.entries.capacity(), graph.entries.size());
  EXPECT_EQ(graph.row_ptr.capacity(), graph.row_ptr.size());
  EXPECT_EQ(graph.arg_nodes.capacity(), graph.arg_nodes.size());
  EXPECT_EQ(graph.heads.capacity(), graph.heads.size());
  // The lists inside the nodes and entries are held to the same rule. These checks are fatal, so
  // the first list that is too large ends the test and the output does not repeat the failure for
  // a whole network.
  for (const GraphNode& node : graph.nodes) ASSERT_EQ(node.inputs.capacity(), node.inputs.size()) << node.name;
  for (const GraphEntry& entry : graph.entries) ASSERT_EQ(entry.shape.capacity(), entry.shape.size());
}

}  // namespace
