/*
 * Checks the embedded JSON graph text of an encoder against pinned counts, the kernel signature
 * table and structural rules recomputed from the graph itself. The text is parsed once for the
 * whole suite into a shared tree, and the tests read it through small accessors that take a node
 * index. Nodes 0 to 20 are inputs, 440 to 460 are outputs, and those between compute or reshape.
 * Because a node has a single output, its index also selects its row in the type, shape and
 * storage lists. List order serves as execution order, which the storage checks use as their
 * clock.
 */
#include "encoder/network/encoder_graph.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "encoder/frame/kernel_signature.h"

namespace {

using Json = nlohmann::ordered_json;
using Shape = std::vector<int64_t>;

const char kPrefix[] = "tvmgen_default_fused_";

// An empty string is not a number, so a name that ends in an underscore keeps its whole text in
// Family.
bool IsDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHash(const std::string& s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A kernel's family: its name without a trailing member number.
std::string Family(const std::string& func) {
  // Only the last underscore counts, and only if digits follow it: a name ending in "reshape_1" is
  // cut to "reshape", while one ending in "_max" stays whole because "max" is not a number.
  size_t cut = func.rfind('_');
  return cut != std::string::npos && IsDigits(func.substr(cut + 1)) ? func.substr(0, cut) : func;
}

// The tree is read-only for the tests, since they share one instance and a change made by one
// would leak into the next. Its ordered JSON type keeps keys in text order, and the tests that
// compare key lists depend on that.
class EncoderGraph : public testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new Json(Json::parse(encoder_graph_json)); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }

  static const Json& G() { return *graph_; }
  // Indexing a const Json neither inserts nor checks bounds, so i must lie in 0 to NodeCount() - 1
  // and the key must exist.
  static const Json& Node(int i) { return G()["nodes"][i]; }
  static int NodeCount() { return static_cast<int>(G()["nodes"].size()); }
  static std::string Func(int i) {
    const Json& n = Node(i);
    // Input nodes carry no "attrs", and reading a missing key from a const Json is undefined,
    // hence the test first. Callers get an empty name for inputs.
    return n.contains("attrs") ? n["attrs"]["func_name"].get<std::string>() : std::string();
  }
  static std::vector<int> Inputs(int i) {
    std::vector<int> in;
    // An input entry is a triple and only its first element, the source node, is kept.
    // KernelNodesAreWellFormed checks that the other two are 0, so nothing is lost here.
    for (const Json& e : Node(i)["inputs"]) in.push_back(e[0].get<int>());
    return in;
  }
  // Each attribute is a pair of a type tag and the list of values, so [1] picks the list and [i]
  // the node's row. The same holds for the shape and storage accessors.
  static std::string DType(int i) { return G()["attrs"]["dltype"][1][i].get<std::string>(); }
  static Shape ShapeOf(int i) { return G()["attrs"]["shape"][1][i].get<Shape>(); }
  static int StorageId(int i) { return G()["attrs"]["storage_id"][1][i].get<int>(); }

  static Json* graph_;
};

Json* EncoderGraph::graph_ = nullptr;

TEST_F(EncoderGraph, TextLayoutAndTopLevelKeys) {
  // Pins the exact length of the text, so even a change in whitespace that leaves the parsed graph
  // equal makes this fail.
  EXPECT_EQ(strlen(encoder_graph_json), 247877u);
  std::vector<std::string> keys;
  for (const auto& item : G().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes", "arg_nodes", "heads", "attrs", "node_row_ptr"}));
  std::vector<std::string> attr_keys;
  for (const auto& item : G()["attrs"].items()) attr_keys.push_back(item.key());
  EXPECT_EQ(attr_keys, (std::vector<std::string>{"dltype", "device_index", "storage_id", "shape"}));
  EXPECT_EQ(G()["attrs"]["dltype"][0], "list_str");
  EXPECT_EQ(G()["attrs"]["device_index"][0], "list_int");
  EXPECT_EQ(G()["attrs"]["storage_id"][0], "list_int");
  EXPECT_EQ(G()["attrs"]["shape"][0], "list_shape");
  // Two-space indentation and ", " between items.
  std::string text(encoder_graph_json);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"nodes\": [\n    {\n      \"op\": \"null\", \n", 0), 0u);
  EXPECT_NE(text.find("\n        [1, 45, 80], \n"), std::string::npos);
  // Line-ending commas are followed by a space, so a comma directly before a newline must not
  // occur.
  EXPECT_EQ(text.find(",\n"), std::string::npos);
}

TEST_F(EncoderGraph, CountsAndIndexLists) {
  // Fatal on mismatch, because the loops below and the other tests use 461 and the ranges derived
  // from it as fixed indices.
  ASSERT_EQ(NodeCount(), 461);
  std::vector<int> arg_nodes = G()["arg_nodes"].get<std::vector<int>>();
  std::vector<int> expected_args(21);
  for (int i = 0; i < 21; ++i) expected_args[i] = i;
  EXPECT_EQ(arg_nodes, expected_args);
  ASSERT_EQ(G()["heads"].size(), 21u);
  // Output i is node 440 + i, so the last of the 21 is node 460, which is also the last node of
  // the graph.
  for (int i = 0; i < 21; ++i) EXPECT_EQ(G()["heads"][i], Json::array({440 + i, 0, 0}));
  ASSERT_EQ(G()["node_row_ptr"].size(), 462u);
  // Row k being k means that one value is stored per node. That is what lets a node index be used
  // directly in the attribute lists; a node with two outputs would shift all later rows.
  for (int i = 0; i <= 461; ++i) EXPECT_EQ(G()["node_row_ptr"][i], i);
  for (const char* key : {"dltype", "device_index", "storage_id", "shape"}) {
    EXPECT_EQ(G()["attrs"][key][1].size(), 461u) << key;
  }
  for (const Json& d : G()["attrs"]["device_index"][1]) EXPECT_EQ(d, 1);
}

struct GraphInput {
  const char* name;
  const char* dtype;
  Shape shape;
};

// The position in this table is the node index. The same order carries over to the outputs, where
// node 440 + k is the new value of input k, so reordering rows breaks more than the names.
const GraphInput kInputs[] = {
    {"x", "float32", {1, 45, 80}},
    {"cached_key_0", "float32", {128, 1, 128}},     {"cached_nonlin_attn_0", "float32", {1, 1, 128, 60}},
    {"cached_val1_0", "float32", {128, 1, 48}},     {"cached_val2_0", "float32", {128, 1, 48}},
    {"cached_conv1_0", "float32", {1, 80, 15}},     {"cached_conv2_0", "float32", {1, 80, 15}},
    {"cached_key_1", "float32", {64, 1, 128}},      {"cached_nonlin_attn_1", "float32", {1, 1, 64, 60}},
    {"cached_val1_1", "float32", {64, 1, 48}},      {"cached_val2_1", "float32", {64, 1, 48}},
    {"cached_conv1_1", "float32", {1, 80, 15}},     {"cached_conv2_1", "float32", {1, 80, 15}},
    {"cached_key_2", "float32", {32, 1, 128}},      {"cached_nonlin_attn_2", "float32", {1, 1, 32, 60}},
    {"cached_val1_2", "float32", {32, 1, 48}},      {"cached_val2_2", "float32", {32, 1, 48}},
    {"cached_conv1_2", "float32", {1, 80, 7}},      {"cached_conv2_2", "float32", {1, 80, 7}},
    {"embed_states", "float32", {1, 128, 3, 19}},   {"processed_lens", "int64", {1}},
};

TEST_F(EncoderGraph, InputsAndOutputs) {
  for (int i = 0; i < 21; ++i) {
    SCOPED_TRACE(kInputs[i].name);
    // Compares the whole object, so an extra key such as "attrs" on an input would fail too.
    EXPECT_EQ(Node(i), Json({{"op", "null"}, {"name", kInputs[i].name}, {"inputs", Json::array()}}));
    EXPECT_EQ(DType(i), kInputs[i].dtype);
    EXPECT_EQ(ShapeOf(i), kInputs[i].shape);
  }
  EXPECT_EQ(DType(440), "float32");
  EXPECT_EQ(ShapeOf(440), (Shape{1, 8, 160}));
  EXPECT_EQ(Func(440), "tvmgen_default_fused_reshape_cast_multiply_multiply_add_7");
  // Output 440 has no matching input and is checked on its own above. From k = 1 on, a state must
  // come out with the type and shape it went in with: 441 pairs with cached_key_0 and 460 with
  // processed_lens.
  for (int k = 1; k <= 20; ++k) {
    EXPECT_EQ(DType(440 + k), DType(k)) << k;
    EXPECT_EQ(ShapeOf(440 + k), ShapeOf(k)) << k;
  }
  // No node reads an output; processed_lens feeds only the key mask and the new length.
  std::vector<int> readers_of_20;
  for (int i = 21; i < 461; ++i) {
    for (int src : Inputs(i)) {
      EXPECT_LT(src, 440) << "node " << i;
      if (src == 20) readers_of_20.push_back(i);
    }
  }
  EXPECT_EQ(readers_of_20, (std::vector<int>{21, 460}));
}

TEST_F(EncoderGraph, KernelNodesAreWellFormed) {
  std::map<std::string, std::string> hash_of_kernel;
  std::set<std::string> nop_hashes;
  for (int i = 21; i < 461; ++i) {
    SCOPED_TRACE(i);
    const Json& n = Node(i);
    std::vector<std::string> keys;
    for (const auto& item : n.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"op", "name", "attrs", "inputs"}));
    EXPECT_EQ(n["op"], "tvm_op");
    const Json& a = n["attrs"];
    EXPECT_EQ(a["num_outputs"], "1");
    EXPECT_EQ(a["flatten_data"], "0");
    EXPECT_EQ(a["num_inputs"], std::to_string(n["inputs"].size()));
    EXPECT_GE(n["inputs"].size(), 1u);
    EXPECT_LE(n["inputs"].size(), 4u);
    for (const Json& e : n["inputs"]) {
      // Sources precede their readers, so the list can be run front to back. StoragePlanRules
      // relies on this when it resolves views in one forward pass.
      EXPECT_LT(e[0].get<int>(), i) << "inputs come earlier";
      EXPECT_EQ(e[1], 0);
      EXPECT_EQ(e[2], 0);
    }
    std::string h = a["hash"];
    EXPECT_TRUE(IsHash(h)) << h;
    if (Func(i) == "__nop") {
      EXPECT_EQ(n["name"], "reshape_nop");
      EXPECT_TRUE(nop_hashes.insert(h).second) << "each view has its own hash";
    } else {
      // emplace leaves an existing entry alone and returns it, so the first node that uses a
      // kernel sets the hash and later users are compared with it.
      auto it = hash_of_kernel.emplace(Func(i), h).first;
      EXPECT_EQ(it->second, h) << "one hash per kernel";
    }
  }
  std::set<std::string> kernel_hashes;
  for (const auto& kv : hash_of_kernel) kernel_hashes.insert(kv.second);
  // The set drops repeated hashes, so equal sizes prove that no two kernels share one.
  EXPECT_EQ(kernel_hashes.size(), hash_of_kernel.size());
}

TEST_F(EncoderGraph, NodeNamesTakeTheFirstFreeNumber) {
  std::set<std::string> names;
  for (int i = 0; i < 461; ++i) {
    std::string name = Node(i)["name"];
    if (name == "reshape_nop") continue;
    EXPECT_TRUE(names.insert(name).second) << name;
    if (i < 21) continue;
    const std::string func = Func(i);
    // Only the start of the name is compared, which allows a number to be appended when a kernel
    // is used more than once. The pinned names below show the resulting suffixes.
    EXPECT_EQ(name.compare(0, func.size(), func), 0) << name;
  }
  EXPECT_EQ(Node(90)["name"], "tvmgen_default_fused_reshape_transpose_reshape");
  EXPECT_EQ(Node(134)["name"], "tvmgen_default_fused_reshape_transpose_reshape_1");
  EXPECT_EQ(Node(221)["name"], "tvmgen_default_fused_reshape_transpose_reshape_1_1");
  EXPECT_EQ(Node(265)["name"], "tvmgen_default_fused_reshape_transpose_reshape_1_2");
  EXPECT_EQ(Node(396)["name"], "tvmgen_default_fused_reshape_transpose_reshape_2_1");
  // Fifty nodes run this kernel, which fits a first name without a number followed by suffixes 1
  // to 49.
  EXPECT_EQ(Node(437)["name"], "tvmgen_default_fused_maximum_minimum_subtract_divide_49");
}

TEST_F(EncoderGraph, ElementTypesAndScalars) {
  std::map<std::string, int> counts;
  for (int i = 0; i < 461; ++i) ++counts[DType(i)];
  // The counts add up to all 461 nodes. The two int64 entries are input 20 and output 460.
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"float32", 350}, {"int32", 53}, {"int16", 50}, {"int8", 3}, {"uint1", 3}, {"int64", 2}}));
  for (int i : {21, 22, 23}) EXPECT_EQ(DType(i), "int8");
  // These indices are 131 apart, the distance between the same node in successive stacks.
  for (int i : {102, 233, 364}) EXPECT_EQ(DType(i), "uint1");
  int scalars = 0;
  // An empty shape marks a scalar, and the bool adds 0 or 1 to the sum.
  for (int i = 0; i < 461; ++i) scalars += ShapeOf(i).empty();
  EXPECT_EQ(scalars, 150);
}

TEST_F(EncoderGraph, LayoutAttributes) {
  const std::map<int, std::string> conv2d = {{25, "OIHW4o"}, {26, "OIHW16o"}, {27, "OIHW8o"},
                                             {29, "OIHW"},   {30, "OIHW4o"},  {32, "OIHW4o"}};
  int conv1d = 0, dense = 0;
  for (int i = 21; i < 461; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (const auto& item : Node(i)["attrs"].items()) keys.push_back(item.key());
    const Json& a = Node(i)["attrs"];
    const std::string func = Func(i);
    // The expected key list is built in text order: the common keys, then the layout keys of the
    // kernel's kind, then "hash". The comparison therefore also rejects a layout key on a node
    // that should have none.
    std::vector<std::string> expected = {"num_outputs", "num_inputs", "flatten_data", "func_name"};
    if (conv2d.count(i) || func.rfind("tvmgen_default_fused_nn_conv1d_add", 0) == 0) {
      expected.insert(expected.end(), {"out_layout", "data_layout", "kernel_layout"});
      EXPECT_EQ(a["out_layout"], "");
      if (conv2d.count(i)) {
        EXPECT_EQ(a["data_layout"], "NCHW");
        EXPECT_EQ(a["kernel_layout"], conv2d.at(i));
      } else {
        ++conv1d;
        EXPECT_EQ(a["data_layout"], "NCW");
        EXPECT_EQ(a["kernel_layout"], "OIW");
      }
    } else if (func.rfind("tvmgen_default_fused_nn_contrib_dense_pack", 0) == 0) {
      ++dense;
      expected.push_back("weight_layout");
      // One dense node per stack packs its weights differently: 70, then 70 + 131 = 201 and 70 +
      // 262 = 332.
      bool six = i == 70 || i == 201 || i == 332;
      EXPECT_EQ(a["weight_layout"], six ? "NC6n" : "NC8n");
    }
    expected.push_back("hash");
    EXPECT_EQ(keys, expected);
  }
  EXPECT_EQ(conv1d, 12);
  EXPECT_EQ(dense, 53);
}

std::string DTypeName(zelkor::KernelDType t) {
  // The graph spells bool as "uint1", so that type bypasses the name table to make the strings
  // comparable.
  return t == zelkor::KernelDType::kBool ? "uint1" : zelkor::GetKernelDTypeInfo(t).name;
}

// With ndim 0 the range is empty, which equals the empty shape the graph gives a scalar.
Shape ParamShape(const zelkor::KernelParam& param) { return Shape(param.shape, param.shape + param.ndim); }

TEST_F(EncoderGraph, EveryKernelNodeMatchesItsSignature) {
  std::set<std::string> used;
  for (int i = 21; i < 461; ++i) {
    SCOPED_TRACE(i);
    const std::string func = Func(i);
    std::vector<int> in = Inputs(i);
    if (func == "__nop") {
      // A view has no kernel to look up. It must keep its source's type and element count: node 24
      // turns {1, 45, 80} into {1, 1, 45, 80}, and both hold 3600 elements.
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(DType(i), DType(in[0]));
      Shape a = ShapeOf(i), b = ShapeOf(in[0]);
      auto count = [](const Shape& s) {
        int64_t n = 1;
        for (int64_t d : s) n *= d;
        return n;
      };
      EXPECT_EQ(count(a), count(b));
      continue;
    }
    used.insert(func);
    const zelkor::KernelSignature* sig = zelkor::FindKernelSignature(func.c_str());
    ASSERT_NE(sig, nullptr) << func;
    // A signature lists the inputs in order and then the output, hence one more than the input
    // count. The check is fatal because the code below indexes args up to in.size().
    ASSERT_EQ(sig->num_args, static_cast<int>(in.size()) + 1) << func;
    for (size_t k = 0; k < in.size(); ++k) {
      EXPECT_EQ(DType(in[k]), DTypeName(sig->args[k].dtype)) << func << " arg " << k;
      EXPECT_EQ(ShapeOf(in[k]), ParamShape(sig->args[k])) << func << " arg " << k;
    }
    EXPECT_EQ(DType(i), DTypeName(sig->args[in.size()].dtype)) << func;
    EXPECT_EQ(ShapeOf(i), ParamShape(sig->args[in.size()])) << func;
  }
  EXPECT_EQ(used.size(), 274u);
  const std::string p = kPrefix;
  for (const char* unused : {"expand_dims", "reshape", "reshape_1", "reshape_2", "reshape_3", "reshape_4"}) {
    // A successful insert proves that no node uses the kernel. Adding these six to the 274 used
    // ones gives 280 names, which must equal the table's set, so neither a missing nor a surplus
    // signature goes unnoticed.
    EXPECT_TRUE(used.insert(p + unused).second) << unused;
  }
  std::set<std::string> all;
  for (const auto& sig : zelkor::kKernelSignatures) all.insert(sig.name);
  EXPECT_EQ(used, all);
}

// The views of the graph: node, source, shape and the storage they share with the source.
TEST_F(EncoderGraph, ViewsShareTheirSourceStorage) {
  struct View {
    int node, source;
    Shape shape;
    int storage;
  };
  const View kViews[] = {{24, 0, {1, 1, 45, 80}, 0},    {56, 55, {4, 16, 144}, 34}, {171, 170, {8, 2, 1, 80}, 35},
                         {187, 186, {4, 8, 72}, 41},     {302, 301, {4, 4, 1, 80}, 41}, {318, 317, {4, 4, 36}, 46}};
  std::vector<int> nops;
  for (int i = 21; i < 461; ++i) {
    if (Func(i) == "__nop") nops.push_back(i);
  }
  ASSERT_EQ(nops.size(), 6u);
  for (size_t k = 0; k < 6; ++k) {
    const View& v = kViews[k];
    EXPECT_EQ(nops[k], v.node);
    EXPECT_EQ(Inputs(v.node), std::vector<int>{v.source});
    EXPECT_EQ(ShapeOf(v.node), v.shape);
    EXPECT_EQ(StorageId(v.node), v.storage);
    // Source and view have the same storage id, so reshaping copies nothing. An id can still serve
    // several views at different times, as 41 does for nodes 187 and 302.
    EXPECT_EQ(StorageId(v.source), v.storage);
  }
}

int64_t EntryBytes(const std::string& dtype, const Shape& shape) {
  // Starting from 1 makes a scalar count as one element, so a float32 scalar takes 4 bytes. Input
  // 0 takes 1 * 45 * 80 * 4 = 14400.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  static const std::map<std::string, int64_t> kBytes = {{"float32", 4}, {"int32", 4}, {"int16", 2},
                                                        {"int8", 1},    {"uint1", 1}, {"int64", 8}};
  // at() throws for a type not in the table, so a new element type must be added there first.
  return n * kBytes.at(dtype);
}

TEST_F(EncoderGraph, StoragePlanRules) {
  const int n = NodeCount();
  // A view is its source's memory: lifetimes are kept per source ("value").
  std::vector<int> value(n);
  // The source's entry is already filled because sources come earlier, so a view of a view would
  // also resolve to the node that really wrote the memory.
  for (int i = 0; i < n; ++i) value[i] = (i >= 21 && Func(i) == "__nop") ? value[Inputs(i)[0]] : i;
  std::vector<int> last_use(n);
  // A value nobody reads still occupies its block at the moment it is written, so its lifetime
  // ends at its own index.
  for (int i = 0; i < n; ++i) last_use[i] = i;
  for (int i = 21; i < n; ++i) {
    // A read through a view extends the lifetime of the underlying value; otherwise the block
    // could be reused while the view is still needed.
    for (int src : Inputs(i)) last_use[value[src]] = std::max(last_use[value[src]], i);
  }
  // n is larger than any node index, so no later node can pass the overlap check below on such a
  // block. For inputs this reserves their blocks entirely, apart from views of them.
  for (int h = 440; h < n; ++h) last_use[value[h]] = n;  // outputs live to the end
  for (int i = 0; i < 21; ++i) last_use[i] = n;           // inputs are never overwritten

  std::map<int, std::vector<int>> values_by_id;
  std::map<int, int64_t> block_bytes;
  for (int i = 0; i < n; ++i) {
    int id = StorageId(i);
    if (i < 21) {
      EXPECT_EQ(id, i) << "input " << i;
    }
    if (value[i] != i) {
      EXPECT_EQ(id, StorageId(value[i])) << "view " << i;
    } else {
      values_by_id[id].push_back(i);
    }
    // A block must hold the largest entry ever placed in it, so its size is the maximum over its
    // users, not their sum.
    block_bytes[id] = std::max(block_bytes[id], EntryBytes(DType(i), ShapeOf(i)));
  }
  for (const auto& kv : values_by_id) {
    const std::vector<int>& vs = kv.second;
    for (size_t k = 1; k < vs.size(); ++k) {
      // The comparison is strict, so a node may not write into a block it is reading: if node 30
      // is the last reader of a value, the block is free from node 31. Neighbours are enough to
      // check, because a value's last use is never before its own write and the order carries
      // along the list.
      EXPECT_LT(last_use[vs[k - 1]], vs[k]) << "id " << kv.first << ": node " << vs[k] << " writes while node "
                                            << vs[k - 1] << " is still read";
    }
  }
  std::set<int> output_ids;
  for (int h = 440; h < n; ++h) {
    int id = StorageId(h);
    // Ids below 21 belong to the inputs, so an output never lands in the caller's input memory,
    // and the set check keeps two outputs from sharing a block.
    EXPECT_GE(id, 21) << h;
    EXPECT_TRUE(output_ids.insert(id).second) << h;
  }
  EXPECT_EQ(block_bytes.size(), 50u);
  // With 50 distinct ids and 49 the highest, non-negative ids run from 0 to 49 without a gap.
  EXPECT_EQ(block_bytes.rbegin()->first, 49);
  int64_t total = 0;
  for (const auto& kv : block_bytes) total += kv.second;
  EXPECT_EQ(total, 1710196);
}

TEST_F(EncoderGraph, StoragePlanTellingRows) {
  const std::string p = kPrefix;
  int scales = 0;
  for (int i = 21; i < 461; ++i) {
    const std::string func = Func(i);
    if (Family(func) == p + "max") {
      EXPECT_EQ(StorageId(i), 28) << i;
    }
    if (Family(func) == p + "min") {
      EXPECT_EQ(StorageId(i), 29) << i;
    }
    if (func == p + "maximum_minimum_subtract_divide") {
      // The scale results move to another block late in the graph: nodes before 372 use id 30, and
      // those from 372 on use id 22.
      EXPECT_EQ(StorageId(i), i >= 372 ? 22 : 30) << i;
      ++scales;
    }
  }
  EXPECT_EQ(scales, 50);
  EXPECT_EQ(StorageId(441), 44);
  EXPECT_EQ(StorageId(442), 26);
  EXPECT_EQ(StorageId(459), 27);
  EXPECT_EQ(StorageId(460), 22);
  EXPECT_EQ(StorageId(30), 27);
  // Node 30 shares id 27 with output 459, which needs only 1 * 128 * 3 * 19 * 4 = 29184 bytes. The
  // block is therefore far larger than the output that ends up in it.
  EXPECT_EQ(EntryBytes(DType(30), ShapeOf(30)), 466944);
}

// Stacks 1 and 2 repeat stack 0 node for node, inputs shifted, but for the layer input, the
// key mask and the caches.
TEST_F(EncoderGraph, StacksRepeatTheLayerTemplate) {
  for (int s = 1; s <= 2; ++s) {
    // A stack spans 131 nodes, so node 42 of stack 0 corresponds to 173 in stack 1 and 304 in
    // stack 2.
    const int offset = 131 * s;
    const int layer_in = s == 1 ? 172 : 303;
    const int mask = s == 1 ? 23 : 22;
    for (int i = 42; i < 170; ++i) {
      SCOPED_TRACE(testing::Message() << "stack " << s << " node " << i + offset);
      // Families are compared rather than full names, because a kernel's signature fixes its
      // shapes and the stacks work on caches of different lengths, so the numbers may differ.
      EXPECT_EQ(Family(Func(i + offset)), Family(Func(i)));
      std::vector<int> expected;
      for (int src : Inputs(i)) {
        if (src == 41) {
          expected.push_back(layer_in);
        } else if (src == 21) {
          expected.push_back(mask);
        } else if (src >= 1 && src <= 6) {
          // Each stack owns six consecutive cache inputs: input 3, cached_val1_0, becomes 3 + 12 =
          // 15, cached_val1_2, in stack 2.
          expected.push_back(src + 6 * s);
        } else {
          expected.push_back(src + offset);
        }
      }
      EXPECT_EQ(Inputs(i + offset), expected);
    }
  }
  // The closing node of a stack is left out of the loop because its inputs do not match: stack 0
  // has three, while the later ones take a fourth, the closing node of the stack before.
  EXPECT_EQ(Inputs(170), (std::vector<int>{169, 168, 41}));
  EXPECT_EQ(Inputs(301), (std::vector<int>{300, 299, 172, 170}));
  EXPECT_EQ(Inputs(432), (std::vector<int>{431, 430, 303, 301}));
}

TEST_F(EncoderGraph, NewStatesAreCutFromTheJoinedTensors) {
  // Entry k is the source of output 441 + k, in cache order. The first 18 form three groups of
  // six, each 131 above the previous one, such as 49, 180 and 311; the last, 28, feeds the new
  // embed_states.
  const int kSources[] = {49, 72, 87, 131, 103, 146, 180, 203, 218, 262, 234, 277, 311, 334, 349, 393, 365, 408, 28};
  for (int k = 0; k < 19; ++k) EXPECT_EQ(Inputs(441 + k), std::vector<int>{kSources[k]}) << 441 + k;
  // The two states of such a pair have the same shape, for example val1 and val2 of one stack, so
  // a single slicing kernel serves both.
  for (int pair : {443, 445, 449, 451, 455, 457}) EXPECT_EQ(Func(pair), Func(pair + 1)) << pair;
  EXPECT_EQ(Func(443), "tvmgen_default_fused_strided_slice_8");
  EXPECT_EQ(Func(460), "tvmgen_default_fused_add");
  EXPECT_EQ(Inputs(460), std::vector<int>{20});
}

// Each quantized activation: max, min, scale(max, min), quantizer(activation, scale, min).
TEST_F(EncoderGraph, QuantizedActivationsAreFourConsecutiveNodes) {
  const std::string scale = std::string(kPrefix) + "maximum_minimum_subtract_divide";
  int groups = 0;
  for (int i = 21; i < 461; ++i) {
    if (Func(i) != scale) continue;
    ++groups;
    SCOPED_TRACE(i);
    // The activation is found through the max node, two places before the scale. With the scale at
    // i = 437, max is 435, min is 436 and the quantizer is 438.
    int act = Inputs(i - 2)[0];
    EXPECT_EQ(Inputs(i - 1), std::vector<int>{act});
    EXPECT_EQ(Inputs(i), (std::vector<int>{i - 2, i - 1}));
    EXPECT_EQ(Inputs(i + 1), (std::vector<int>{act, i, i - 1}));
    // Skipping the prefix and three more letters removes "max" or "min", leaving only the variant
    // number, so both must be the same variant.
    EXPECT_EQ(Func(i - 2).substr(strlen(kPrefix) + 3), Func(i - 1).substr(strlen(kPrefix) + 3));
  }
  EXPECT_EQ(groups, 50);
  // One node per dense kernel, in the order of the suffix numbers.
  std::vector<std::string> dense;
  for (int i = 21; i < 461; ++i) {
    if (Func(i).rfind(std::string(kPrefix) + "nn_contrib_dense_pack", 0) == 0) dense.push_back(Func(i));
  }
  ASSERT_EQ(dense.size(), 53u);
  EXPECT_EQ(dense[0], std::string(kPrefix) + "nn_contrib_dense_pack");
  // Node order and suffix order must agree, which also means that each dense kernel is used
  // exactly once.
  for (int j = 1; j < 53; ++j) EXPECT_EQ(dense[j], std::string(kPrefix) + "nn_contrib_dense_pack_" + std::to_string(j));
  // The stack inputs' codes feed two products with one scale.
  for (int base : {0, 131, 262}) {
    EXPECT_EQ(Inputs(46 + base), std::vector<int>{45 + base});
    EXPECT_EQ(Inputs(58 + base), std::vector<int>{45 + base});
    EXPECT_EQ(Inputs(47 + base)[1], 44 + base);
    EXPECT_EQ(Inputs(59 + base)[1], 44 + base);
  }
}

}  // namespace
