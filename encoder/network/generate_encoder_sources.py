#!/usr/bin/env python3
"""Generates the encoder's graph text and kernel tables from encoder_network.py.

Outputs (into --out):
  encoder_graph_json.cpp     the graph text as `encoder_graph_json`
  encoder_graph.json         the same text, for reading
  kernel_ids.h               KernelId: one enumerator per kernel, in byte order of the names
  kernel_signature_table.h   the argument table every kernel's checks run from (constexpr, so
                             bodies see their arguments' element types and extents)
  kernel_entry_table.cpp     (name, entry) rows for the registration; each row references its
                             kernel, so a program that registers the kernels links all of them
  kernel_rows.h              per kind: the row struct and the constexpr table of its members
  <kind>_instances.inc       per kind: ZK_INSTANCE(short name, row) for every member
  encoder_io_layout.h        the encoder's 21 inputs and their places in the state arena
Rows are checked here: a copy that would reach outside an argument, or a model tensor that the
manifest lacks or gives another shape, stops the build. Python 3 standard library only.
"""

import argparse
import bisect
import hashlib
import json
import os
import sys

sys.dont_write_bytecode = True  # the build must leave the source tree as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoder_network as net  # noqa: E402
import kernel_kinds as kinds  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "model"))
from manifest import read_manifest  # noqa: E402

ELEMENT_BYTES = {net.F32: 4, net.I32: 4, net.I16: 2, net.I8: 1, net.BOOL: 1, net.I64: 8}
# The graph names the one-byte boolean masks "uint1".
GRAPH_DTYPE = {net.BOOL: "uint1"}
# A free block serves a request within this factor of its size.
MATCH_RANGE = 16
GRAPH_TEXT_BYTES = 247877


def node_bytes(node):
    return net.element_count(node.shape) * ELEMENT_BYTES[node.dtype]


def plan_storage(nodes, heads):
    """Storage ids in node order: inputs own their blocks, "__nop" views share their source's,
    every other output takes a free block of similar size (freed once its last reader has run)
    or a new one. Outputs are placed before their inputs are freed, so no kernel writes into a
    block it reads."""
    readers = [0] * len(nodes)
    for node in nodes:
        for src in node.inputs:
            readers[src] += 1
    for h in heads:
        readers[h] += 1  # outputs live to the end

    sizes, refs, free = [], [], []  # free: sorted (size, release order, id)
    released = [0]
    storage = [None] * len(nodes)

    def new_block(nbytes):
        sizes.append(nbytes)
        refs.append(0)
        return len(sizes) - 1

    def take(nbytes):
        keys = [f[0] for f in free]
        low = bisect.bisect_left(keys, nbytes // MATCH_RANGE)
        mid = bisect.bisect_left(keys, nbytes)
        high = bisect.bisect_right(keys, nbytes * MATCH_RANGE)
        if mid < high:           # the smallest block at least as large
            pick = mid
        elif mid > low:          # else the largest smaller one
            pick = mid - 1
        else:
            return new_block(nbytes)
        block = free.pop(pick)[2]
        sizes[block] = max(sizes[block], nbytes)
        return block

    def release(block):
        refs[block] -= 1
        if refs[block] == 0:
            released[0] += 1
            bisect.insort(free, (sizes[block], released[0], block))

    for i, node in enumerate(nodes):
        if node.op == "null":
            block = new_block(node_bytes(node))
            refs[block] = len(nodes) + 1  # never freed
        elif node.func == net.NOP:
            block = storage[node.inputs[0]]
            refs[block] += readers[i]
            release(block)
        else:
            block = take(node_bytes(node))
            refs[block] += readers[i]
            for src in node.inputs:
                release(storage[src])
        storage[i] = block
    return storage, sizes


def node_names(nodes):
    names, taken = [], set()
    for node in nodes:
        if node.op == "null":
            name = node.name
        elif node.func == net.NOP:
            names.append(node.name)
            continue
        else:
            name = node.func
            k = 1
            while name in taken:
                name = "%s_%d" % (node.func, k)
                k += 1
        taken.add(name)
        names.append(name)
    return names


def kernel_hash(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def node_attrs(i, node):
    attrs = [("num_outputs", "1"), ("num_inputs", str(len(node.inputs))), ("flatten_data", "0"),
             ("func_name", node.func)]
    func = node.func
    if i in net.CONV2D_LAYOUTS:
        attrs += [("out_layout", ""), ("data_layout", "NCHW"), ("kernel_layout", net.CONV2D_LAYOUTS[i])]
    elif net.family(func) in (net.CAUSAL_CONV, net.CHUNK_CONV):
        attrs += [("out_layout", ""), ("data_layout", "NCW"), ("kernel_layout", "OIW")]
    elif net.family(func) == net.DENSE:
        n = net.KERNELS[func].output.shape[1]
        attrs.append(("weight_layout", net.dense_layout(n)))
    # One hash per kernel; each view its own.
    attrs.append(("hash", kernel_hash("%s:%d" % (func, i) if func == net.NOP else func)))
    return attrs


class Inline(list):
    """A list written on one line."""


def graph_document(nodes):
    names = node_names(nodes)
    storage, _ = plan_storage(nodes, net.HEADS)
    doc_nodes = []
    for i, node in enumerate(nodes):
        if node.op == "null":
            doc_nodes.append([("op", "null"), ("name", names[i]), ("inputs", [])])
        else:
            doc_nodes.append([("op", "tvm_op"), ("name", names[i]), ("attrs", node_attrs(i, node)),
                              ("inputs", [[src, 0, 0] for src in node.inputs])])
    attrs = [
        ("dltype", ["list_str", [GRAPH_DTYPE.get(n.dtype, n.dtype) for n in nodes]]),
        ("device_index", ["list_int", [1] * len(nodes)]),
        ("storage_id", ["list_int", storage]),
        ("shape", ["list_shape", [Inline(n.shape) for n in nodes]]),
    ]
    return [("nodes", doc_nodes), ("arg_nodes", list(range(len(net.graph_inputs())))),
            ("heads", [[h, 0, 0] for h in net.HEADS]), ("attrs", attrs),
            ("node_row_ptr", list(range(len(nodes) + 1)))]


def write_json(value, indent=0):
    """Two-space indentation, ", " between items; objects are lists of (key, value) pairs."""
    pad = "  " * indent
    inner = pad + "  "
    if isinstance(value, Inline):
        return "[" + ", ".join(write_json(v) for v in value) + "]"
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        items = ["%s%s: %s" % (inner, json.dumps(k), write_json(v, indent + 1)) for k, v in value]
        return "{\n" + ", \n".join(items) + "\n" + pad + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ", \n".join(inner + write_json(v, indent + 1) for v in value) + "\n" + pad + "]"
    return json.dumps(value)


def c_string_lines(text):
    out = []
    for line in text.split("\n"):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"')
        out.append('    "%s\\n"' % escaped)
    out[-1] = out[-1][:-3] + '"'  # no line feed after the last line
    return "\n".join(out)


HEADER_NOTE = "// Generated by encoder/network/generate_encoder_sources.py from encoder_network.py; do not edit.\n"


def graph_source(text):
    return (HEADER_NOTE + '#include "encoder/network/encoder_graph.h"\n\n'
            'extern "C" const char encoder_graph_json[] =\n%s;\n' % c_string_lines(text))


def sorted_kernels():
    names = sorted(net.KERNELS, key=lambda s: s.encode())
    return [net.KERNELS[n] for n in names]


def short_name(kernel):
    return kernel.name[len(net.PREFIX):]


def ids_header(kernels):
    lines = [HEADER_NOTE, "#ifndef ZELKOR_ENCODER_NETWORK_KERNEL_IDS_H", "#define ZELKOR_ENCODER_NETWORK_KERNEL_IDS_H",
             "", "#include <stdint.h>", "", "namespace zelkor {", "",
             "// One per compiled kernel, named without \"%s\", in byte order of the names." % net.PREFIX,
             "enum class KernelId : int32_t {"]
    lines += ["  %s," % short_name(k) for k in kernels]
    lines += ["};", "", "constexpr int32_t kKernelCount = %d;" % len(kernels), "", "}  // namespace zelkor",
              "", "#endif", ""]
    return "\n".join(lines)


DTYPE_ENUM = {net.F32: "kFloat32", net.I32: "kInt32", net.I16: "kInt16", net.I8: "kInt8", net.BOOL: "kBool",
              net.I64: "kInt64"}


def mask(dims):
    return "0x%x" % sum(1 << d for d in dims)


def arg_row(arg):
    shape = ", ".join(str(d) for d in arg.shape) if arg.shape else "0"
    stride64 = [d for d, w in arg.strides.items() if w == net.W64]
    widened = [d for d, w in arg.strides.items() if w == net.WIDENED]
    return '{"%s", KernelDType::%s, %d, {%s}, %s, %s, %s}' % (
        arg.name, DTYPE_ENUM[arg.dtype], len(arg.shape), shape, mask(arg.extent64), mask(stride64),
        mask(widened))


def signature_header(kernels):
    lines = [HEADER_NOTE, "#ifndef ZELKOR_ENCODER_NETWORK_KERNEL_SIGNATURE_TABLE_H",
             "#define ZELKOR_ENCODER_NETWORK_KERNEL_SIGNATURE_TABLE_H", "",
             "namespace zelkor {", "",
             "inline constexpr KernelSignature kKernelSignatures[kKernelCount] = {"]
    for k in kernels:
        family = "kQuantized" if k.quantized else "kLayer"
        lines.append('    {"%s", KernelCheckFamily::%s, %d, {' % (k.name, family, len(k.args)))
        lines += ["        %s," % arg_row(a) for a in k.args]
        lines.append("    }},")
    lines += ["};", "", "}  // namespace zelkor", "", "#endif", ""]
    return "\n".join(lines)


def entry_source(kernels):
    lines = [HEADER_NOTE, '#include "encoder/frame/kernel_registration.h"', "",
             "// A kernel's entry is the symbol of its name; a plain reference, so a kernel left out of the",
             "// link is a link error, and hidden, so no other object of the process can stand in for it.",
             'extern "C" {']
    lines += ["int %s(TVMValue*, int*, int, TVMValue*, int*, void*)\n    __attribute__((visibility(\"hidden\")));" % k.name
              for k in kernels]
    lines += ["}", "", "namespace zelkor {", "", "const KernelEntryRow kKernelEntryTable[kKernelCount] = {"]
    lines += ['    {"%s", %s},' % (k.name, k.name) for k in kernels]
    lines += ["};", "", "}  // namespace zelkor", ""]
    return "\n".join(lines)


# Kernel rows: per kind, the struct, the constexpr table and the instance list.

SCALAR_TYPES = {"bool", "int32_t", "int64_t", "float"}
ELEMENT_CTYPE = {"float32": "float", "int16": "std::int16_t", "int8": "std::int8_t", "int32": "std::int32_t",
                 "int64": "std::int64_t"}


def parse_type(ctype):
    """("base", [dims]) of a field type; tensors give ("tensor", [], element)."""
    if ctype.startswith("tensor:"):
        return "tensor", [], ctype.split(":", 1)[1]
    base, *dims = ctype.replace("]", "").split("[")
    return base, [int(d) for d in dims], None


def field_decl(name, ctype):
    base, dims, element = parse_type(ctype)
    if base == "tensor":
        return "const %s* %s;" % (element, name)
    return "%s %s%s;" % (base, name, "".join("[%d]" % d for d in dims))


def packed_symbol(tensor):
    return "zk_packed_" + tensor.name


def tensor_symbol(tensor):
    return packed_symbol(tensor) if tensor.pack else tensor.name


def value_text(base, dims, value, where):
    if dims:
        assert isinstance(value, list) and len(value) <= dims[0], where
        items = [value_text(base, dims[1:], v, where) for v in value]
        return "{" + ", ".join(items) + "}"
    if base == "tensor":
        return "nullptr" if value is None else tensor_symbol(value)
    if base == "bool":
        assert isinstance(value, bool), where
        return "true" if value else "false"
    if base == "float":
        assert isinstance(value, net.F), where
        float(value.text)
        return value.text + "f"
    if base in kinds.ENUMS:
        assert value in kinds.ENUMS[base], where
        return "%s::%s" % (base, value)
    assert isinstance(value, int) and not isinstance(value, bool), where
    return str(value)


def kind_members(kernels, kind):
    """A kind's rows: family by family (in byte order of the bases), each in member order, so a
    single-family kind's row k is its member k."""
    members = [k for k in kernels if k.kind == kind.name]
    return sorted(members, key=lambda k: (net.family(k.name).encode(), net.member_number(k.name)))


def check_row(kernel, kind):
    fields = [f[0] for f in kind.fields]
    assert sorted(kernel.row) == sorted(fields), (kernel.name, sorted(set(fields) ^ set(kernel.row)))


def rows_header(kernels):
    lines = [HEADER_NOTE, "#ifndef ZELKOR_ENCODER_NETWORK_KERNEL_ROWS_H", "#define ZELKOR_ENCODER_NETWORK_KERNEL_ROWS_H",
             "", "#include <cstdint>", "", '#include "encoder/network/kernel_ids.h"', '#include "model/model_arrays.h"',
             "", "// The build's packed copies of model tensors (the kernel's layout; embedded by",
             "// pack_kernel_constants.py).", 'extern "C" {']
    packed = {}
    for k in kernels:
        for field, ctype, _ in (kinds.KIND_BY_NAME[k.kind].fields if k.kind else []):
            v = k.row[field]
            if isinstance(v, net.Tensor) and v.pack:
                packed[v.name] = (parse_type(ctype)[2], net.element_count(v.shape))
    for name, (element, count) in sorted(packed.items()):
        lines.append('extern const %s zk_packed_%s[%d] __attribute__((visibility("hidden")));' % (element, name, count))
    lines += ["}", "", "namespace zelkor {", ""]
    for enum, values in kinds.ENUMS.items():
        lines.append("enum class %s : std::int32_t { %s };" % (enum, ", ".join(values)))
    lines.append("")
    for kind in kinds.KINDS:
        members = kind_members(kernels, kind)
        lines.append("// %s" % kind.doc)
        lines.append("struct %s {" % kind.struct)
        lines.append("  KernelId id;")
        for field, ctype, comment in kind.fields:
            decl = field_decl(field, ctype)
            lines.append("  %s%s" % (decl, "  // " + comment if comment else ""))
        lines.append("};")
        lines.append("inline constexpr int k%sCount = %d;" % (kind.struct, len(members)))
        if members:
            lines.append("inline constexpr %s %s[%d] = {" % (kind.struct, kind.table, len(members)))
            for k in members:
                check_row(k, kind)
                values = ["KernelId::" + short_name(k)]
                for field, ctype, _ in kind.fields:
                    base, dims, _ = parse_type(ctype)
                    values.append(value_text(base, dims, k.row[field], (k.name, field)))
                lines.append("    {%s}," % ", ".join(values))
            lines.append("};")
        lines.append("")
    # By kernel: its kind and row, so a test or a tool can go from any kernel to its parameters.
    place = {}
    for kind in kinds.KINDS:
        for i, k in enumerate(kind_members(kernels, kind)):
            place[k.name] = (kind.name, i)
    lines += ["// Each kernel's kind and row in that kind's table, by KernelId; kind NULL: not built yet.",
              "struct KernelKindOf {", "  const char* kind;", "  std::int32_t row;", "};",
              "inline constexpr KernelKindOf kKernelKindOf[kKernelCount] = {"]
    for k in kernels:
        kind, row = place.get(k.name, (None, -1))
        lines.append('    {%s, %d},' % ('"%s"' % kind if kind else "nullptr", row))
    lines += ["};", ""]
    lines += ["}  // namespace zelkor", "", "#endif", ""]
    return "\n".join(lines)


def instances_list(kernels, kind):
    lines = [HEADER_NOTE.replace("// ", "/* ", 1).rstrip("\n") + " */",
             "/* ZK_INSTANCE(short name, row in %s) for every %s kernel. */" % (kind.table, kind.name)]
    for i, k in enumerate(kind_members(kernels, kind)):
        lines.append("ZK_INSTANCE(%s, %d)" % (short_name(k), i))
    return "\n".join(lines) + "\n"


def check_copy(kernel):
    """Every element a copy row reads lies inside its argument, and its pieces tile the output."""
    r = kernel.row
    extent = r["extent"]
    assert net.element_count(extent) == net.element_count(kernel.output.shape), kernel.name
    assert net.element_count(extent[:r["unit_dims"]]) == r["units"], kernel.name
    axis = r["axis"]
    expect = 0
    for p in range(r["pieces"]):
        arg = kernel.args[r["piece_arg"][p]]
        assert arg is not kernel.output, kernel.name
        begin, end, offset, strides = (r["piece_begin"][p], r["piece_end"][p], r["piece_offset"][p],
                                       r["piece_stride"][p])
        assert begin == expect and begin < end, (kernel.name, p)
        expect = end
        spans = [end - begin if k == axis else extent[k] for k in range(4)]
        low = offset + sum(min(0, (n - 1) * st) for n, st in zip(spans, strides))
        high = offset + sum(max(0, (n - 1) * st) for n, st in zip(spans, strides))
        assert 0 <= low and high < net.element_count(arg.shape), (kernel.name, p, low, high)
    assert expect == extent[axis], kernel.name


def check_tensors(kernels, manifest):
    """Every model tensor a row names is in the manifest with the network's shape and type."""
    for k in kernels:
        if not k.kind:
            continue
        for field, ctype, _ in kinds.KIND_BY_NAME[k.kind].fields:
            v = k.row[field]
            if not isinstance(v, net.Tensor):
                continue
            element = parse_type(ctype)[2]
            t = manifest.get(v.name)
            if t is None:
                sys.exit("%s: model tensor %s is not in model/manifest.txt" % (k.name, v.name))
            if t.shape != v.shape or ELEMENT_CTYPE[t.dtype] not in (element, "std::" + element):
                sys.exit("%s: model tensor %s is %s %s in the manifest, the network expects %s %s"
                         % (k.name, v.name, t.dtype, t.shape, element, v.shape))
            if v.pack and v.shape[0] % v.pack:
                sys.exit("%s: %s: %d outputs do not fill blocks of %d" % (k.name, v.name, v.shape[0], v.pack))


# The encoder's inputs in the state arena: x at 0, the state from a fixed place on, packed,
# processed_lens 8-byte aligned.
ARENA_STATE_OFFSET = 31164
ARENA_BYTES = 338528


def io_layout_header():
    inputs = net.graph_inputs()
    rows, offset = [], 0
    for i, (name, dtype, shape) in enumerate(inputs):
        nbytes = net.element_count(shape) * ELEMENT_BYTES[dtype]
        if i == 1:
            offset = ARENA_STATE_OFFSET
        if dtype == net.I64:
            offset = (offset + 7) // 8 * 8
        dims = ", ".join(str(d) for d in shape + [0] * (4 - len(shape)))
        enum = "kInt64" if dtype == net.I64 else "kFloat32"
        rows.append('    {"%s", EncoderDtype::%s, %d, {%s}, %d, %d},' % (name, enum, len(shape), dims, nbytes, offset))
        offset += nbytes
    assert offset <= ARENA_BYTES
    lines = [HEADER_NOTE,
             "/* The encoder's inputs, their element types, shapes and places in the zero-filled state",
             " * arena that holds the feature chunk and the carried state. */",
             "#ifndef ZELKOR_ENCODER_NETWORK_ENCODER_IO_LAYOUT_H", "#define ZELKOR_ENCODER_NETWORK_ENCODER_IO_LAYOUT_H",
             "", "#include <cstddef>", "#include <cstdint>", "", '#include "frontend/frontend_config.h"', "",
             "enum class EncoderDtype : uint8_t { kFloat32, kInt64 };", "",
             "// One encoder input: its name, element type, dense shape, size in bytes and place in the arena.",
             "struct EncoderTensorSlot {", "  const char* name;", "  EncoderDtype dtype;", "  int32_t ndim;",
             "  int64_t shape[4];", "  int64_t bytes;", "  int64_t offset;", "};", "",
             "constexpr int kEncoderNumInputs = %d;" % len(inputs),
             "constexpr int kEncoderNumOutputs = %d;" % len(net.HEADS),
             "constexpr size_t kEncoderStateArenaBytes = %d;" % ARENA_BYTES, "",
             "// The inputs in the graph's order; output k (k >= 1) is \"new_\" + input k's name, same type and place.",
             "constexpr EncoderTensorSlot kEncoderInputSlots[kEncoderNumInputs] = {"] + rows + ["};", "",
             "// The encoder output that is not carried state.",
             'constexpr EncoderTensorSlot kEncoderOutSlot = {"encoder_out", EncoderDtype::kFloat32, 3, {1, 8, 160, 0}, 5120, 0};',
             "", "// x holds the feature chunk exactly as the front end writes it.",
             "static_assert(kEncoderInputSlots[0].ndim == 3 && kEncoderInputSlots[0].shape[0] == 1 &&",
             "                  kEncoderInputSlots[0].shape[1] == kChunkRows && kEncoderInputSlots[0].shape[2] == kChunkBins,",
             '              "the encoder\'s x is not the front end\'s chunk");',
             "static_assert(kEncoderInputSlots[0].offset == kArenaXOffset && kEncoderInputSlots[0].bytes == kArenaXBytes,",
             '              "the encoder\'s x does not lie where the front end writes the chunk");', "",
             "// The 18 caches (inputs 1 to 18) lie between cached_key_0 and the end of cached_conv2_2, contiguous.",
             "constexpr int kFirstCacheInput = 1;", "constexpr int kLastCacheInput = 18;", "", "#endif", ""]
    assert net.build_graph()[net.HEADS[0]].shape == [1, 8, 160]
    return "\n".join(lines)


def check_network(kernels):
    for k in kernels:
        assert len(k.args) <= 5, k.name
        for a in k.args:
            assert len(a.shape) <= 4, (k.name, a.name)
            if k.quantized:
                assert not a.extent64 and not a.strides, k.name  # these compare 32 bits only


def write_text(path, text):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--manifest", default=os.path.join(ROOT, "model", "manifest.txt"))
    args = parser.parse_args()

    kernels = sorted_kernels()
    check_network(kernels)
    nodes = net.build_graph()
    net.link_rows(nodes)
    for k in kernels:
        if k.kind == "strided_copy":
            check_copy(k)
    check_tensors(kernels, {t.name: t for t in read_manifest(args.manifest)})
    text = write_json(graph_document(nodes))
    if len(text) != GRAPH_TEXT_BYTES:
        print("note: graph text is %d bytes, expected %d" % (len(text), GRAPH_TEXT_BYTES), file=sys.stderr)

    os.makedirs(args.out, exist_ok=True)
    outputs = {
        "encoder_graph.json": text,
        "encoder_graph_json.cpp": graph_source(text),
        "kernel_ids.h": ids_header(kernels),
        "kernel_signature_table.h": signature_header(kernels),
        "kernel_entry_table.cpp": entry_source(kernels),
        "kernel_rows.h": rows_header(kernels),
        "encoder_io_layout.h": io_layout_header(),
    }
    for kind in kinds.KINDS:
        outputs[kind.instances] = instances_list(kernels, kind)
    for name, content in outputs.items():
        write_text(os.path.join(args.out, name), content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
