#!/usr/bin/env python3
"""Generates the encoder's graph text and kernel tables from encoder_network.py.

Outputs (into --out):
  encoder_graph_json.cpp     the graph text as `encoder_graph_json`
  encoder_graph.json         the same text, for reading
  kernel_ids.h               KernelId: one enumerator per kernel, in byte order of the names
  kernel_signature_table.cpp the argument table every kernel's checks run from
  kernel_entry_table.cpp     (name, entry) rows for the registration; entries are weak, so a
                             kernel that is not linked in leaves its row empty
Python 3 standard library only.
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

ELEMENT_BYTES = {net.F32: 4, net.I32: 4, net.I16: 2, net.I8: 1, net.BOOL: 1, net.I64: 8}
# The graph names the one-byte boolean masks "uint1".
GRAPH_DTYPE = {net.BOOL: "uint1"}
# A free block serves a request within this factor of its size.
MATCH_RANGE = 16
GRAPH_TEXT_BYTES = 247877


def element_count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def node_bytes(node):
    return element_count(node.shape) * ELEMENT_BYTES[node.dtype]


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


HEADER_NOTE = "// Generated by encoder/layers/generate_encoder_sources.py from encoder_network.py; do not edit.\n"


def graph_source(text):
    return (HEADER_NOTE + '#include "encoder/layers/encoder_graph.h"\n\n'
            'extern "C" const char encoder_graph_json[] =\n%s;\n' % c_string_lines(text))


def sorted_kernels():
    names = sorted(net.KERNELS, key=lambda s: s.encode())
    return [net.KERNELS[n] for n in names]


def short_name(kernel):
    return kernel.name[len(net.PREFIX):]


def ids_header(kernels):
    lines = [HEADER_NOTE, "#ifndef ZELKOR_ENCODER_LAYERS_KERNEL_IDS_H", "#define ZELKOR_ENCODER_LAYERS_KERNEL_IDS_H",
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


def signature_source(kernels):
    lines = [HEADER_NOTE, '#include "encoder/layers/kernel_signature.h"', "", "namespace zelkor {", "",
             "const KernelSignature kKernelSignatures[kKernelCount] = {"]
    for k in kernels:
        family = "kQuantized" if k.quantized else "kLayer"
        lines.append('    {"%s", KernelCheckFamily::%s, %d, {' % (k.name, family, len(k.args)))
        lines += ["        %s," % arg_row(a) for a in k.args]
        lines.append("    }},")
    lines += ["};", "", "}  // namespace zelkor", ""]
    return "\n".join(lines)


def entry_source(kernels):
    lines = [HEADER_NOTE, '#include "encoder/layers/kernel_registration.h"', "",
             "// A kernel's entry is the symbol of its name; weak, so a kernel not linked in is NULL, and",
             "// hidden, so no other object of the process can stand in for it.",
             'extern "C" {']
    lines += ["int %s(TVMValue*, int*, int, TVMValue*, int*, void*)\n    __attribute__((weak, visibility(\"hidden\")));" % k.name
              for k in kernels]
    lines += ["}", "", "namespace zelkor {", "", "const KernelEntryRow kKernelEntryTable[kKernelCount] = {"]
    lines += ['    {"%s", %s},' % (k.name, k.name) for k in kernels]
    lines += ["};", "", "}  // namespace zelkor", ""]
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
    args = parser.parse_args()

    kernels = sorted_kernels()
    check_network(kernels)
    nodes = net.build_graph()
    text = write_json(graph_document(nodes))
    if len(text) != GRAPH_TEXT_BYTES:
        print("note: graph text is %d bytes, expected %d" % (len(text), GRAPH_TEXT_BYTES), file=sys.stderr)

    os.makedirs(args.out, exist_ok=True)
    outputs = {
        "encoder_graph.json": text,
        "encoder_graph_json.cpp": graph_source(text),
        "kernel_ids.h": ids_header(kernels),
        "kernel_signature_table.cpp": signature_source(kernels),
        "kernel_entry_table.cpp": entry_source(kernels),
    }
    for name, content in outputs.items():
        write_text(os.path.join(args.out, name), content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
