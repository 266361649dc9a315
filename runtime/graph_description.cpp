/*
 * Turns a graph's JSON text into a GraphDescription, checking each part against those read before
 * it. Nodes come first, then node_row_ptr, which numbers the nodes' outputs as entries, then
 * arg_nodes and heads, and last the attribute lists with one element per entry. Small typed
 * readers carry the place in the text along as a string and report through Fail, so a mismatch
 * ends the parse with an exception and no partial graph is returned.
 */
#include "runtime/graph_description.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include "runtime/json_value.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_limits.h"
#include "runtime/tensor_layout.h"

namespace zelkor::runtime {
namespace {

// Never returns, so callers use the checked value right after the test, with no else branch.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw RuntimeError("graph text: " + where + ": " + what);
}

const JsonValue& Key(const JsonValue& object, const char* key, const std::string& where) {
  const JsonValue* found = object.find(key);
  if (found == nullptr) Fail(where, std::string("missing key \"") + key + "\"");
  return *found;
}

// An unknown key fails the load instead of being dropped, so a graph cannot carry a setting that
// goes unnoticed.
void OnlyKeys(const JsonValue& object, std::initializer_list<const char*> allowed, const std::string& where) {
  for (const JsonValue& member : object) {
    bool known = std::any_of(allowed.begin(), allowed.end(),
                             [&](const char* key) { return member.key() == key; });
    if (!known) Fail(where, "unsupported key \"" + std::string(member.key()) + "\"");
  }
}

// Object and Array return their argument, which lets a check wrap a lookup in one expression. The
// reference points into the document and is valid only while that lives.
const JsonValue& Object(const JsonValue& value, const std::string& where) {
  if (!value.is_object()) Fail(where, "expected an object");
  return value;
}

const JsonValue& Array(const JsonValue& value, const std::string& where) {
  if (!value.is_array()) Fail(where, "expected an array");
  return value;
}

std::string Text(const JsonValue& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "expected a string");
  return std::string(value.text());
}

// The unsigned form is tested first because it can exceed int64: 9223372036854775808 is refused
// here instead of wrapping to a negative number.
int64_t Integer(const JsonValue& value, const std::string& where) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.unsigned_value();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Fail(where, "integer out of range");
    return static_cast<int64_t>(u);
  }
  if (!value.is_number_integer()) Fail(where, "expected an integer");
  return value.signed_value();
}

// An integer in [0, limit).
uint32_t Index(const JsonValue& value, uint64_t limit, const std::string& where) {
  int64_t v = Integer(value, where);
  if (v < 0 || static_cast<uint64_t>(v) >= limit) {
    Fail(where, "index " + std::to_string(v) + " outside [0, " + std::to_string(limit) + ")");
  }
  // The cast keeps the value only while limit is at most 2^32; the limits passed are node, output
  // and entry counts.
  return static_cast<uint32_t>(v);
}

// A decimal attribute value such as "num_inputs": "3".
uint32_t DecimalAttr(const std::string& text, uint32_t max, const std::string& where) {
  // At most nine digits, so the largest text, 999999999, fits in 32 bits and stoul cannot
  // overflow. The digit test also refuses signs and leading spaces, which stoul would accept.
  // Leading zeros pass: "007" is 7.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    Fail(where, "expected a decimal count, got \"" + text + "\"");
  }
  uint32_t v = static_cast<uint32_t>(std::stoul(text));
  if (v > max) Fail(where, "count " + text + " above " + std::to_string(max));
  return v;
}

// Item("nodes", 3) gives nodes[3], the form in which messages name a place.
std::string Item(const std::string& list, size_t i) { return list + "[" + std::to_string(i) + "]"; }

// [node, index] or [node, index, version]: an output of one of the first node_limit nodes, which
// are the earlier nodes when a node's inputs are read.
GraphEntryRef EntryRef(const JsonValue& value, const std::vector<GraphNode>& nodes, uint32_t node_limit,
                       const char* allowed_nodes, const std::string& where) {
  Array(value, where);
  if (value.size() != 2 && value.size() != 3) Fail(where, "an entry has 2 or 3 numbers");
  int64_t node = Integer(value[0], where);
  // Must precede the read of nodes[node] below. While node i is parsed node_limit is i, so a
  // node's inputs name smaller indices only; the graph has no cycles, and list order is a valid
  // order of execution.
  if (node < 0 || node >= static_cast<int64_t>(node_limit)) {
    Fail(where, "refers to node " + std::to_string(node) + ", which is not " + allowed_nodes);
  }
  uint32_t index = Index(value[1], nodes[node].num_outputs, where + " output index");
  // The version is checked and then dropped; the returned reference holds node and output index
  // alone.
  if (value.size() == 3 && Integer(value[2], where) < 0) Fail(where, "negative version");
  return GraphEntryRef{static_cast<uint32_t>(node), index};
}

// Reads one node against those before it. An input node ("null") returns early without a function,
// while an operator node must name its function and declare counts that agree with its inputs
// list.
GraphNode ParseNode(const JsonValue& value, const std::vector<GraphNode>& earlier, const std::string& where) {
  Object(value, where);
  OnlyKeys(value, {"op", "name", "inputs", "attrs"}, where);
  GraphNode node;
  // Text returns by value; binding the result to a const reference keeps the string alive to the
  // end of the function.
  const std::string& op = Text(Key(value, "op", where), where + ".op");
  node.name = Text(Key(value, "name", where), where + ".name");
  const JsonValue& inputs = Array(Key(value, "inputs", where), where + ".inputs");
  const JsonValue* attrs = nullptr;
  if (const JsonValue* found = value.find("attrs")) {
    attrs = &Object(*found, where + ".attrs");
    // Called for the type check alone: every attribute must be a string, including those not read
    // later and those of input nodes.
    for (const JsonValue& attr : *attrs) Text(attr, where + ".attrs." + std::string(attr.key()));
  }
  if (op == "null") {
    node.is_input = true;
    if (!inputs.empty()) Fail(where, "an input node has no inputs");
    if (node.name.empty()) Fail(where, "an input node needs a name");
    return node;
  }
  if (op != "tvm_op") Fail(where + ".op", "unsupported op \"" + op + "\"");
  if (attrs == nullptr) Fail(where, "missing key \"attrs\"");
  std::string attr_where = where + ".attrs";
  node.func_name = Text(Key(*attrs, "func_name", attr_where), attr_where + ".func_name");
  if (node.func_name.empty()) Fail(attr_where + ".func_name", "empty function name");
  uint32_t num_inputs = DecimalAttr(Text(Key(*attrs, "num_inputs", attr_where), attr_where),
                                    kMaxGraphNodes, attr_where + ".num_inputs");
  node.num_outputs = DecimalAttr(Text(Key(*attrs, "num_outputs", attr_where), attr_where),
                                 kMaxNodeOutputs, attr_where + ".num_outputs");
  const std::string& flatten = Text(Key(*attrs, "flatten_data", attr_where), attr_where);
  if (flatten != "0") Fail(attr_where + ".flatten_data", "only \"0\" is supported");
  if (num_inputs != inputs.size()) {
    Fail(attr_where + ".num_inputs", "says " + std::to_string(num_inputs) + " but the node has " +
                                         std::to_string(inputs.size()) + " inputs");
  }
  if (node.num_outputs == 0) Fail(attr_where + ".num_outputs", "a node has at least one output");
  node.inputs.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    node.inputs.push_back(EntryRef(inputs[i], earlier, static_cast<uint32_t>(earlier.size()),
                                   "an earlier node", Item(where + ".inputs", i)));
  }
  // Can run only now, as it needs both the inputs list and num_outputs filled in.
  if (node.is_view() && (node.inputs.size() != 1 || node.num_outputs != 1)) {
    Fail(where, "a \"__nop\" view has one input and one output");
  }
  return node;
}

// One "attrs" list: [tag, [one element per entry]].
const JsonValue& AttrList(const JsonValue& attrs, const char* key, const char* tag, size_t entries) {
  std::string where = std::string("attrs.") + key;
  const JsonValue& pair = Array(Key(attrs, key, "attrs"), where);
  // For three entries, storage_id could read ["list_int", [0, 1, 1]].
  if (pair.size() != 2) Fail(where, "expected [type tag, list]");
  if (Text(pair[0], where + " type tag") != tag) Fail(where, std::string("type tag must be \"") + tag + "\"");
  const JsonValue& list = Array(pair[1], where + " list");
  // This equality lets ParseAttrs index each list by entry number without a bounds test.
  if (list.size() != entries) {
    Fail(where, "has " + std::to_string(list.size()) + " elements for " + std::to_string(entries) +
                    " entries");
  }
  return list;
}

// Fills in entries that already exist, so it must run after node_row_ptr has fixed their number.
// The device_index list is optional; the other three are required.
void ParseAttrs(const JsonValue& attrs, GraphDescription& graph) {
  Object(attrs, "attrs");
  OnlyKeys(attrs, {"dltype", "device_index", "storage_id", "shape"}, "attrs");
  size_t count = graph.entries.size();
  const JsonValue& dltypes = AttrList(attrs, "dltype", "list_str", count);
  const JsonValue& storage = AttrList(attrs, "storage_id", "list_int", count);
  const JsonValue& shapes = AttrList(attrs, "shape", "list_shape", count);
  for (size_t e = 0; e < count; ++e) {
    GraphEntry& entry = graph.entries[e];
    const std::string& name = Text(dltypes[e], Item("attrs.dltype", e));
    if (!DTypeFromName(name, &entry.dtype)) Fail(Item("attrs.dltype", e), "unknown type \"" + name + "\"");
    // Ids stay below the entry count, enough for each entry to have its own: 5 entries allow 0 to
    // 4. Several entries may name the same id.
    entry.storage_id = Index(storage[e], count, Item("attrs.storage_id", e));
    std::string shape_where = Item("attrs.shape", e);
    const JsonValue& shape = Array(shapes[e], shape_where);
    if (shape.size() > static_cast<size_t>(kMaxTensorRank)) {
      Fail(shape_where, "rank " + std::to_string(shape.size()) + " above " + std::to_string(kMaxTensorRank));
    }
    entry.shape.reserve(shape.size());
    for (size_t d = 0; d < shape.size(); ++d) entry.shape.push_back(Integer(shape[d], shape_where));
    entry.bytes = TensorBytes(entry.dtype, entry.shape.data(), static_cast<int>(entry.shape.size()),
                              "graph text: " + shape_where);
  }
  if (attrs.find("device_index") != nullptr) {
    const JsonValue& devices = AttrList(attrs, "device_index", "list_int", count);
    for (size_t e = 0; e < count; ++e) {
      // The device is checked but not stored in the entry.
      if (Integer(devices[e], Item("attrs.device_index", e)) != kDLCPU) {
        Fail(Item("attrs.device_index", e), "only the CPU (1) is supported");
      }
    }
  }
}

}  // namespace

GraphDescription ParseGraphText(const char* text) {
  if (text == nullptr) throw RuntimeError("graph text: NULL text");
  // Owns the JSON tree that the references below point into. The graph takes copies of strings and
  // numbers, so it outlives the document.
  JsonDocument document;
  try {
    document = ParseJson(text);
  } catch (const RuntimeError& e) {
    // Adds the prefix that Fail puts on the other messages.
    throw RuntimeError(std::string("graph text: ") + e.what());
  }
  const JsonValue& root = document.root();
  Object(root, "top level");
  OnlyKeys(root, {"nodes", "arg_nodes", "heads", "attrs", "node_row_ptr"}, "top level");
  GraphDescription graph;

  const JsonValue& nodes = Array(Key(root, "nodes", "top level"), "nodes");
  if (nodes.empty() || nodes.size() > kMaxGraphNodes) {
    Fail("nodes", "count " + std::to_string(nodes.size()) + " outside 1 to " + std::to_string(kMaxGraphNodes));
  }
  // Every list is reserved at its final size: grown ones would leave their smaller copies as holes in
  // the C library's heap for as long as the process lives.
  graph.nodes.reserve(nodes.size());
  // graph.nodes is both the target and the list of earlier nodes: while node i is parsed, it holds
  // exactly nodes 0 to i - 1.
  for (size_t i = 0; i < nodes.size(); ++i) graph.nodes.push_back(ParseNode(nodes[i], graph.nodes, Item("nodes", i)));
  uint32_t node_count = static_cast<uint32_t>(graph.nodes.size());

  const JsonValue& row_ptr = Array(Key(root, "node_row_ptr", "top level"), "node_row_ptr");
  // One element more than there are nodes, so that row_ptr[n] and row_ptr[n + 1] bound the entries
  // of the last node too.
  if (row_ptr.size() != graph.nodes.size() + 1) {
    Fail("node_row_ptr", "has " + std::to_string(row_ptr.size()) + " elements for " +
                             std::to_string(graph.nodes.size()) + " nodes");
  }
  uint64_t entries = 0;
  graph.row_ptr.reserve(row_ptr.size());
  for (size_t i = 0; i <= graph.nodes.size(); ++i) {
    int64_t v = Integer(row_ptr[i], Item("node_row_ptr", i));
    // The list must equal the running sum of output counts: counts 1, 1, 2 require 0, 1, 2, 4.
    if (v < 0 || static_cast<uint64_t>(v) != entries) {
      Fail(Item("node_row_ptr", i), "expected " + std::to_string(entries) + " from the nodes' output counts");
    }
    graph.row_ptr.push_back(static_cast<uint32_t>(v));
    if (i < graph.nodes.size()) entries += graph.nodes[i].num_outputs;
    // Tested in each pass, before the next one casts the sum to 32 bits.
    if (entries > kMaxGraphNodes) Fail("node_row_ptr", "too many entries");
  }
  graph.entries.resize(entries);
  for (uint32_t n = 0; n < node_count; ++n) {
    // Entry row_ptr[n] + k is output k of node n: with rows 0, 1, 2, 4, entry 3 is output 1 of
    // node 2.
    for (uint32_t e = graph.row_ptr[n]; e < graph.row_ptr[n + 1]; ++e) graph.entries[e].node = n;
  }

  const JsonValue& args = Array(Key(root, "arg_nodes", "top level"), "arg_nodes");
  // Every input node must be listed exactly once, in any order. These flags catch a repeat in the
  // loop below, and the loop after it finds the nodes left out.
  std::vector<bool> is_arg(node_count, false);
  std::unordered_set<std::string> names;
  // The cap loses nothing, since a list longer than node_count must repeat a node or go out of
  // range, and fails below.
  graph.arg_nodes.reserve(std::min<size_t>(args.size(), node_count));
  for (size_t i = 0; i < args.size(); ++i) {
    uint32_t n = Index(args[i], node_count, Item("arg_nodes", i));
    if (!graph.nodes[n].is_input) Fail(Item("arg_nodes", i), "node " + std::to_string(n) + " is not an input node");
    if (is_arg[n]) Fail(Item("arg_nodes", i), "node " + std::to_string(n) + " is listed twice");
    // Separate from the repeat test above: two different input nodes with one name are refused
    // too, so a name identifies a single input.
    if (!names.insert(graph.nodes[n].name).second) {
      Fail(Item("arg_nodes", i), "input name \"" + graph.nodes[n].name + "\" is used twice");
    }
    is_arg[n] = true;
    graph.arg_nodes.push_back(n);
  }
  for (uint32_t n = 0; n < node_count; ++n) {
    if (graph.nodes[n].is_input && !is_arg[n]) Fail(Item("nodes", n), "input node missing from arg_nodes");
  }

  const JsonValue& heads = Array(Key(root, "heads", "top level"), "heads");
  // Heads may repeat an entry, unlike arg_nodes, so a list longer than this cap still parses and
  // the vector grows.
  graph.heads.reserve(std::min<size_t>(heads.size(), entries));
  for (size_t i = 0; i < heads.size(); ++i) {
    // All nodes exist by now, so a head can name any of them, input nodes included.
    graph.heads.push_back(EntryRef(heads[i], graph.nodes, node_count, "a node of the graph", Item("heads", i)));
  }

  ParseAttrs(Key(root, "attrs", "top level"), graph);
  return graph;
}

}  // namespace zelkor::runtime
