"""The encoder network as data: every compiled kernel's signature and the 461 graph nodes.

Everything the build derives about the encoder comes from here: the graph text, the kernels'
argument tables and the registration list. Kernel families are written once and expanded over
their members; the three stacks are one template with per-stack sizes.
"""

PREFIX = "tvmgen_default_fused_"

F32, I32, I16, I8, BOOL, I64 = "float32", "int32", "int16", "int8", "bool", "int64"

# Comparison widths of an extent or a stride in the argument checks.
W32, W64, WIDENED = "32", "64", "widened"


class Arg:
    """One kernel argument: its name, element type and expected shape.

    extent64: dimensions whose extent is compared on 64 bits.
    strides:  dimension -> W64 or WIDENED for strides not written in the plain 32-bit form.
    """

    def __init__(self, name, dtype, shape, extent64=(), strides=None):
        self.name = name
        self.dtype = dtype
        self.shape = list(shape)
        self.extent64 = set(extent64)
        self.strides = dict(strides or {})


class Kernel:
    """A compiled kernel: its family, its arguments, its kind and its parameter row. Its registered
    name (the family and a member number) is given once the graph is built (number_members)."""

    def __init__(self, base, args, kind, row, quantized=False):
        self.base = base
        self.name = None
        self.args = args
        self.kind = kind
        self.row = row
        self.quantized = quantized

    @property
    def output(self):
        return self.args[-1]


class F:
    """A single-precision constant written as its decimal (the nearest float is meant)."""

    def __init__(self, text):
        self.text = text

    def __float__(self):
        return float(self.text)


class Tensor:
    """A model tensor a kernel reads: its manifest name, the logical shape the network expects,
    and the output-channel block the build packs it into (None: used as stored)."""

    def __init__(self, name, shape, pack=None):
        self.name = name
        self.shape = list(shape)
        self.pack = pack


class MemberTensor:
    """A model tensor named after its kernel's member number (`pattern` % number)."""

    def __init__(self, pattern, shape, pack=None):
        self.pattern = pattern
        self.shape = list(shape)
        self.pack = pack


def member(base, k):
    """Name of member k of a family: the base for 0, else base + "_k"."""
    return base if k == 0 else "%s_%d" % (base, k)


def family(name):
    """Family base of a kernel's full name: without the prefix and a trailing member number."""
    base = name[len(PREFIX):] if name.startswith(PREFIX) else name
    head, _, tail = base.rpartition("_")
    return head if head and tail.isdigit() else base


# Family bases (without the prefix).
ADD = "add"
TRANSPOSE = "transpose"
EXPAND_DIMS = "expand_dims"
RESHAPE = "reshape"
CONV_ACT = "nn_conv2d_add_subtract_maximum_subtract_less_negative_where_negative_exp_a_3a475e21a230cb2b_"
CONCAT_EMBED = "concatenate"
DEPTHWISE = "nn_conv2d_add"
POINTWISE_RES = "nn_conv2d_add_add"
FLATTEN = "transpose_reshape"
CAUSAL_CONV = "nn_conv1d_add"
CHUNK_CONV = "nn_conv1d_add_multiply_add"
CONV_ACT_T = "transpose_subtract_exp_add_log_equal_where_multiply_subtract_subtract"
KEY_MASK = "expand_dims_less_equal_cast_strided_slice_concatenate"
SLICE = "strided_slice"
MASK_BROADCAST = "strided_slice_expand_dims_broadcast_to_cast"
MEAN_SQUARE = "subtract_power_mean"
NORM_FRONT = "power_multiply_multiply_transpose_strided_slice"
NORM_STACK0 = "power_multiply_multiply_subtract_multiply_add_strided_slice"
NORM_STACK1 = "power_multiply_multiply_subtract_multiply_add_expand_dims_broadcast_to_res_e4719a3a2064bb08_"
NORM_STACK2 = "power_multiply_multiply_subtract_multiply_add_expand_dims_broadcast_to_res_e7bc65a892d9398c_"
DOWNSAMPLE = "multiply_sum"
KEY_CONCAT = "strided_slice_concatenate"
MASKED_SCORE = "expand_dims_cast_reshape_reshape_gather_reshape_add_where"
BATCH_MATMUL = "nn_batch_matmul"
SOFTMAX = "nn_softmax"
QUERY_SPLIT = "strided_slice_reshape_transpose_reshape"
KEY_SPLIT = "reshape_transpose_reshape_transpose"
VALUE_MERGE = "reshape_transpose_reshape"
HEAD0 = "strided_slice_reshape"
NONLIN_VALUES = "strided_slice_strided_slice_tanh_expand_dims_reshape_multiply_reshape_tran_ceec7afc89fe9681_"
NONLIN_TRANSPOSE = "reshape_transpose"
NONLIN_GATE = "reshape_transpose_reshape_strided_slice_multiply"
EPILOGUE = "reshape_cast_multiply_multiply_add"
EPILOGUE_RES = "reshape_cast_multiply_multiply_add_add"
EPILOGUE_BYPASS = "reshape_cast_multiply_multiply_add_add_subtract_multiply_add"
EPILOGUE_CACHE = "reshape_cast_multiply_multiply_add_concatenate"
EPILOGUE_FF = "reshape_cast_multiply_multiply_add_subtract_exp_add_log_equal_where_multip_4c48fefa91f540de_"
EPILOGUE_GLU = "reshape_cast_multiply_multiply_add_strided_slice_strided_slice_sigmoid_mul_a401580945409867_"
MAX = "max"
MIN = "min"
SCALE = "maximum_minimum_subtract_divide"
QUANTIZE = "divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_"
DENSE = "nn_contrib_dense_pack"

NOP = "__nop"


class Stack:
    """One stack's geometry: T new frames per chunk, L cached attention frames, P cached convolution
    frames; its nodes start `offset` after stack 0's; S of its closing normalisation."""

    def __init__(self, index, T, L, P, offset, norm_scale):
        self.index = index
        self.T, self.L, self.P = T, L, P
        self.norm_scale = norm_scale
        self.N = L + T
        self.R = self.N + T - 1
        self.offset = offset


STACKS = [Stack(0, 16, 128, 15, 0, "0.34161383"), Stack(1, 8, 64, 15, 131, "0.35018393"),
          Stack(2, 4, 32, 7, 262, "0.6747223")]
# S of the front normalisation.
FRONT_NORM_SCALE = "0.22316794"
# Weighted sums of consecutive frames, first weight to the earliest frame: into stack 1 (two
# frames), into stack 2 (four) and of stack 2's output (two).
DOWNSAMPLE_2 = ("0.49896383", "0.5010361")
DOWNSAMPLE_4 = ("0.23294127", "0.2294385", "0.0008347298", "0.5367854")
DOWNSAMPLE_OUT = ("0.9974905", "0.00250951")

def dense_layout(n):
    return "NC6n" if n == 180 else "NC8n"


DENSE_BLOCK = {"NC8n": 8, "NC6n": 6}


def dense_tiles(m, n):
    """(TR, TC) of a dense product: TR 8 for 16 or 8 rows and 4 for 4; TC two blocks for "NC6n",
    else the largest of 32, 16 and 8 dividing N."""
    tr = 4 if m == 4 else 8
    if dense_layout(n) == "NC6n":
        tc = 2 * DENSE_BLOCK["NC6n"]
    else:
        tc = next(c for c in (32, 16, 8) if n % c == 0)
    return tr, tc


def element_count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


# Copies: the output seen as four dimensions, reading pieces of the inputs.

def pad4(shape):
    return [1] * (4 - len(shape)) + list(shape)


def compact_strides(shape):
    strides, step = [], 1
    for d in reversed(shape):
        strides.insert(0, step)
        step *= d
    return strides


def _unit_dims(extent, units):
    n = 1
    for dims in range(5):
        if n == units:
            # The smallest prefix; a trailing extent of 1 would give the same units.
            return dims
        if dims == 4:
            break
        n *= extent[dims]
    raise AssertionError("units %d are no prefix of %s" % (units, extent))


def copy_row(extent, units, pieces, axis=0, serial=False):
    """pieces: [(arg, begin, end, offset, strides)] along `axis` of the four-dimensional output."""
    return dict(serial=serial, extent=list(extent), unit_dims=_unit_dims(extent, units), units=units,
                axis=axis, pieces=len(pieces), piece_arg=[p[0] for p in pieces],
                piece_begin=[p[1] for p in pieces], piece_end=[p[2] for p in pieces],
                piece_offset=[p[3] for p in pieces], piece_stride=[list(p[4]) for p in pieces])


def same_order_copy(out_shape, units):
    """Reshapes and the transposition that moves no element: the flat sequence is kept."""
    extent = pad4(out_shape)
    return copy_row(extent, units, [(0, 0, extent[0], 0, compact_strides(extent))])


def slice_copy(src_shape, out_shape, axis, begin, step, units, serial=False):
    """Output index i on `axis` reads input index begin + i * step; other axes whole."""
    src, extent = pad4(src_shape), pad4(out_shape)
    a = axis + 4 - len(src_shape)
    strides = compact_strides(src)
    strides = [s * (step if k == a else 1) for k, s in enumerate(strides)]
    return copy_row(extent, units, [(0, 0, extent[0], begin * compact_strides(src)[a], strides)],
                    serial=serial)


def concat_copy(first_shape, second_shape, out_shape, axis, units):
    """The first input, then the second, along `axis`."""
    a = axis + 4 - len(out_shape)
    first, second, extent = pad4(first_shape), pad4(second_shape), pad4(out_shape)
    n = first[a]
    return copy_row(extent, units, [(0, 0, n, 0, compact_strides(first)),
                                    (1, n, extent[a], 0, compact_strides(second))], axis=a)


def epilogue_row(tail, rows, width, cache=0, bypass=None):
    """An epilogue's row; its weight step and bias are those of the dense layer that feeds it, which
    the graph decides (link_rows)."""
    return dict(tail=tail, rows=rows, width=width, cache=cache, step=None, bias=None, bypass=bypass)


# Kernel definitions. Each returns a new member of its family; the family numbers its members in
# the order the graph first calls them (number_members), so no member number is written here.

SCALAR = []


def a(name, dtype, shape, **kw):
    return Arg(name, dtype, shape, **kw)


def range_kernel(base, shape):
    return Kernel(base, [a("p0", F32, shape), a("p0_red", F32, SCALAR)], "range",
                  dict(minimum=base == MIN, count=element_count(shape)), True)


def quantizer_kernel(shape):
    unit = shape.index(1)
    codes = shape[:unit] + shape[unit + 1:]
    return Kernel(QUANTIZE, [a("p0", F32, shape), a("p1", F32, SCALAR), a("p2", F32, SCALAR),
                             a("T_subtract", I16, codes)], "quantizer", dict(rows=codes[0], width=codes[1]), True)


def scale_kernel():
    return Kernel(SCALE, [a("p0", F32, SCALAR), a("p1", F32, SCALAR), a("T_divide", F32, SCALAR)], "scale",
                  dict(unused=0), True)


def dense_kernel(m, k, n):
    layout = dense_layout(n)
    tr, tc = dense_tiles(m, n)
    return Kernel(DENSE, [a("p0", I16, [m, k]), a("compute", I32, [m, n])], "dense",
                  dict(M=m, K=k, N=n, block=DENSE_BLOCK[layout], tile_rows=tr, tile_cols=tc,
                       units=(m // tr) * (n // tc), quantizer=None,
                       weights=MemberTensor("encoder_dense_weight_%d", [n, k], pack=DENSE_BLOCK[layout])), True)


def copy_kernel(base, args, row):
    return Kernel(base, args, "strided_copy", row)


def conv2d_kernel(base, args, cin, cout, kernel, stride, border, block, tail, scratch, copy_units,
                  compute_units, name, groups=1, plan="kStagedInput", scratch2=0, tile=0):
    src, dst = args[0].shape, args[-1].shape
    kh, kw = kernel
    return Kernel(base, args, "conv2d", dict(
        in_channels=cin, out_channels=cout, groups=groups, in_h=src[2], in_w=src[3],
        out_h=dst[2], out_w=dst[3], kernel_h=kh, kernel_w=kw, stride_h=stride[0],
        stride_w=stride[1], border_w=border, block=block, tail=tail, plan=plan,
        scratch_bytes=scratch, scratch2_bytes=scratch2, tile_bytes=tile,
        copy_units=copy_units, compute_units=compute_units,
        weights=Tensor(name + "_weight", [cout, cin // groups, kh, kw], pack=block if block > 1 else None),
        bias=Tensor(name + "_bias", [cout])))


def joined_conv(name, st):
    # The joined convolution input [1, 80, P + T]: its last extent is compared on 64 bits. The
    # channel stride P + T is written as a 64-bit constant against the widened 32-bit stride
    # ("T.int64(31) == T.Cast("int64", T.Cast("int32", ...strides[1]))"): a 32-bit comparison.
    return a(name, F32, [1, 80, st.P + st.T], extent64=[2], strides={1: WIDENED})


def mask_arg(name, T):
    # bool [1, 80, T]: every extent and both tested strides compared on 64 bits.
    return a(name, BOOL, [1, 80, T], extent64=[0, 1, 2], strides={1: W64, 2: W64})


def plain_epilogue(rows, width, out_shape):
    return Kernel(EPILOGUE, [a("p0", I32, [rows, width]), a("p1", F32, SCALAR), a("T_add", F32, out_shape)],
                  "epilogue", epilogue_row("kPlain", rows, width))


def residual_epilogue(T):
    return Kernel(EPILOGUE_RES, [a("p0", I32, [T, 80]), a("p1", F32, SCALAR), a("p2", F32, [T, 1, 80]),
                                 a("T_add", F32, [T, 1, 80])], "epilogue", epilogue_row("kResidual", T, 80))


def activation_epilogue(T, w):
    return Kernel(EPILOGUE_FF, [a("p0", I32, [T, w]), a("p1", F32, SCALAR), a("T_subtract", F32, [T, 1, w])],
                  "epilogue", epilogue_row("kShiftedSoftplus4", T, w))


def batch_matmul_kernel(args, batches, rows, cols, depth, tile, table=None):
    tr, tc = tile
    return Kernel(BATCH_MATMUL, args, "batch_matmul", dict(
        batches=batches, rows=rows, cols=cols, depth=depth, tile_rows=tr, tile_cols=tc,
        units=batches * (rows // tr) * (cols // tc), scratch_bytes=0 if table else tr * tc * 16 * 4, table=table))


def norm_row(form, repeat, S, s=None, combine=False):
    return dict(form=form, out_rows=16, repeat=repeat, S=F(S),
                bypass=None if s is None else Tensor("encoder_stack%d_bypass_weight" % s, [80]),
                combine=Tensor("encoder_stack%d_combine_weight" % s, [80]) if combine else None)


def mean_square_kernel(shape, bias):
    return Kernel(MEAN_SQUARE, [a("p0", F32, shape), a("T_divide", F32, shape[:-1] + [1])], "mean_square",
                  dict(frames=element_count(shape[:-1]), bias=Tensor(bias, [80])))


def downsample_kernel(src, weights):
    group = src[1]
    return Kernel(DOWNSAMPLE, [a("p0", F32, src), a("T_multiply_red", F32, [src[0], 1, 80])], "downsample",
                  dict(group=group, units=src[0] * 80, weights=[F(w) for w in weights]))


def state_slice(src_shape, out_shape, axis, begin, units):
    """The newest rows or columns of a joined tensor: the carried state of the next chunk."""
    return copy_kernel(SLICE, [a("p0", F32, src_shape), a("T_strided_slice_with_axes", F32, out_shape)],
                       slice_copy(src_shape, out_shape, axis, begin, 1, units))


def unused_kernels():
    """The kernels no node calls: compiled and registered like the rest."""
    kernels = [copy_kernel(EXPAND_DIMS, [a("p0", F32, [1, 45, 80]), a("T_expand_dims", F32, [1, 1, 45, 80])],
                           same_order_copy([1, 1, 45, 80], 45))]
    for src, dst, units in [([4, 1, 16, 144], [4, 16, 144], 64), ([16, 1, 80], [8, 2, 1, 80], 16),
                            ([4, 1, 8, 72], [4, 8, 72], 32), ([16, 1, 80], [4, 4, 1, 80], 16),
                            ([4, 1, 4, 36], [4, 4, 36], 16)]:
        kernels.append(copy_kernel(RESHAPE, [a("p0", F32, src), a("T_reshape", F32, dst)],
                                   same_order_copy(dst, units)))
    return kernels


class Node:
    def __init__(self, op, func, inputs, dtype, shape, name=None):
        self.op = op            # "null" or "tvm_op"
        self.func = func        # kernel full name, NOP, or None for inputs
        self.inputs = inputs
        self.dtype = dtype
        self.shape = shape
        self.name = name        # inputs and views; kernel nodes are named by the generator


# Graph inputs in argument order: (name, dtype, shape).
def graph_inputs():
    inputs = [("x", F32, [1, 45, 80])]
    for st in STACKS:
        s = st.index
        inputs += [("cached_key_%d" % s, F32, [st.L, 1, 128]),
                   ("cached_nonlin_attn_%d" % s, F32, [1, 1, st.L, 60]),
                   ("cached_val1_%d" % s, F32, [st.L, 1, 48]),
                   ("cached_val2_%d" % s, F32, [st.L, 1, 48]),
                   ("cached_conv1_%d" % s, F32, [1, 80, st.P]),
                   ("cached_conv2_%d" % s, F32, [1, 80, st.P])]
    inputs += [("embed_states", F32, [1, 128, 3, 19]), ("processed_lens", I64, [1])]
    return inputs


# Layout attributes of the convolution nodes, by node.
CONV2D_LAYOUTS = {25: "OIHW4o", 26: "OIHW16o", 27: "OIHW8o", 29: "OIHW", 30: "OIHW4o", 32: "OIHW4o"}


class GraphBuilder:
    def __init__(self):
        self.nodes = []
        self.scale = scale_kernel()
        self.quantizers = {}

    def input(self, name, dtype, shape):
        self.nodes.append(Node("null", None, [], dtype, shape, name=name))
        return len(self.nodes) - 1

    def kernel(self, kern, inputs):
        """A node calling kern (a Kernel; the same object at every node that calls that kernel)."""
        assert len(kern.args) == len(inputs) + 1, kern.base
        for arg, src in zip(kern.args, inputs):
            node = self.nodes[src]
            assert (arg.dtype, arg.shape) == (node.dtype, node.shape), (kern.base, arg.name, src)
        out = kern.output
        self.nodes.append(Node("tvm_op", kern, list(inputs), out.dtype, out.shape))
        return len(self.nodes) - 1

    def nop(self, src, shape):
        node = self.nodes[src]
        assert element_count(node.shape) == element_count(shape)
        self.nodes.append(Node("tvm_op", NOP, [src], node.dtype, list(shape), name="reshape_nop"))
        return len(self.nodes) - 1

    def expect(self, number):
        """The next node gets this number (the offsets of the layer template)."""
        assert len(self.nodes) == number, (len(self.nodes), number)

    def quantize(self, act):
        """Range, scale and quantizer of one activation: returns (codes node, scale node). Every
        activation of one shape shares its range and quantizer kernels."""
        shape = self.nodes[act].shape
        key = tuple(shape)
        if key not in self.quantizers:
            self.quantizers[key] = (range_kernel(MAX, shape), range_kernel(MIN, shape), quantizer_kernel(shape))
        mx_kernel, mn_kernel, quantizer = self.quantizers[key]
        mx = self.kernel(mx_kernel, [act])
        mn = self.kernel(mn_kernel, [act])
        scale = self.kernel(self.scale, [mx, mn])
        codes = self.kernel(quantizer, [act, scale, mn])
        return codes, scale

    def product(self, codes, scale, epilogue, extra=()):
        """The dense product of quantized codes, sized by them and by its epilogue, then the epilogue."""
        m, k = self.nodes[codes].shape
        prod = self.kernel(dense_kernel(m, k, epilogue.args[0].shape[1]), [codes])
        return self.kernel(epilogue, [prod, scale] + list(extra))

    def project(self, act, epilogue, extra=()):
        """A quantized linear layer: quantize act, dense product, then its epilogue."""
        codes, scale = self.quantize(act)
        return self.product(codes, scale, epilogue, extra)


def build_stack(g, st, layer_in, mask, caches, stream_in):
    """One stack layer (stack-0 node numbers in the comments) plus its closing node."""
    s, T, L, N, P, R, base = st.index, st.T, st.L, st.N, st.P, st.R, st.offset
    o = "T_strided_slice_with_axes"
    key_cache, nonlin_cache, val1_cache, val2_cache, conv1_cache, conv2_cache = caches
    wide = T >= 8   # tiles of 8 query rows, else of 4

    g.expect(42 + base)
    codes_in, scale_in = g.quantize(layer_in)                                            # 42-45
    attn = g.product(codes_in, scale_in, plain_epilogue(T, 272, [T, 1, 272]))            # 46, 47
    # Head split: per-head matrices out of the frame rows; out [1, 4, T, d] reads p0[t][0][32h + d].
    queries = g.kernel(copy_kernel(QUERY_SPLIT, [a("p0", F32, [T, 1, 272]), a("T_reshape", F32, [4, T, 32])],
                                   copy_row([1, 4, T, 32], 4 * T, [(0, 0, 1, 0, [4 * T * 272, 32, 272, 1])])),
                       [attn])                                                           # 48
    # The key concatenation: the L cached keys, then keys 128 to 255 of each new frame.
    keys = g.kernel(copy_kernel(KEY_CONCAT, [a("p0", F32, [T, 1, 272]), a("p1", F32, [L, 1, 128]),
                                             a("T_concat", F32, [N, 1, 128])],
                                copy_row([1, N, 1, 128], N, [(1, 0, L, 0, compact_strides([1, L, 1, 128])),
                                                             (0, L, N, 128, compact_strides([1, T, 1, 272]))],
                                         axis=1)), [attn, key_cache])                    # 49
    key_heads = g.kernel(copy_kernel(KEY_SPLIT, [a("p0", F32, [N, 1, 128]), a("T_transpose", F32, [4, N, 32])],
                                     copy_row([1, 4, N, 32], 4 * N, [(0, 0, 1, 0, [N * 128, 32, 128, 1])])),
                         [keys])                                                         # 50
    bm = "T_batch_matmul_NT"
    scores = g.kernel(batch_matmul_kernel([a("p0", F32, [4, T, 32]), a("p1", F32, [4, N, 32]),
                                           a(bm, F32, [4, T, N])], 4, T, N, 32, (8, 8) if wide else (4, 4)),
                      [queries, key_heads])                                              # 51
    pos_queries = g.kernel(copy_kernel(QUERY_SPLIT, [a("p0", F32, [T, 1, 272]), a("T_reshape", F32, [4, T, 4])],
                                       copy_row([1, 4, T, 4], 4 * T, [(0, 0, 1, 256, [4 * T * 272, 4, 272, 1])])),
                           [attn])                                                       # 52
    pos_scores = g.kernel(batch_matmul_kernel([a("p0", F32, [4, T, 4]), a(bm, F32, [4, T, R])], 4, T, R, 4,
                                              (8 if wide else 4, 1),
                                              Tensor("encoder_stack%d_positional_keys" % s, [4, R, 4])),
                          [pos_queries])                                                 # 53
    masked = g.kernel(Kernel(MASKED_SCORE, [a("p0", I8, [1, N]), a("p1", F32, [4, T, N]), a("p2", F32, [4, T, R]),
                                            a("T_where", F32, [4, 1, T, N])], "masked_score",
                             dict(heads=4, frames=T, keys=N, positions=R, masked_score=F("-1000.0"))),
                      [mask, scores, pos_scores])                                        # 54
    weights = g.kernel(Kernel(SOFTMAX, [a("p0", F32, [4, 1, T, N]), a("T_softmax_norm", F32, [4, 1, T, N])],
                              "softmax", dict(rows=4 * T, width=N)), [masked])           # 55
    weights_view = g.nop(weights, [4, T, N])                                             # 56
    head0 = g.kernel(copy_kernel(HEAD0, [a("p0", F32, [4, 1, T, N]), a("T_reshape", F32, [1, T, N])],
                                 copy_row([1, 1, T, N], T, [(0, 0, 1, 0, [T * N, T * N, N, 1])])),
                     [weights])                                                          # 57

    # Feed-forward 1 (shares the quantized layer input).
    hidden = g.product(codes_in, scale_in, activation_epilogue(T, 72))                    # 58, 59
    stream = g.project(hidden, residual_epilogue(T), [layer_in])                          # 60-65

    # Nonlinear attention: the value table, its transposition and the gate.
    codes, scale = g.quantize(stream)                                                    # 66-69
    nl = g.product(codes, scale, plain_epilogue(T, 180, [T, 1, 180]))                     # 70, 71
    nl_values = g.kernel(Kernel(NONLIN_VALUES, [a("p0", F32, [T, 1, 180]), a("p1", F32, [1, 1, L, 60]),
                                                a("T_concat", F32, [1, 1, N, 60])], "nonlin_values",
                                dict(cache=L, frames=T, width=60, s_offset=0, x_offset=60)),
                         [nl, nonlin_cache])                                             # 72
    nl_t = g.kernel(copy_kernel(NONLIN_TRANSPOSE, [a("p0", F32, [1, 1, N, 60]), a("T_transpose", F32, [1, 60, N])],
                                copy_row([1, 1, 60, N], 60, [(0, 0, 1, 0, [N * 60, N * 60, 1, 60])])),
                    [nl_values])                                                         # 73
    mix = g.kernel(batch_matmul_kernel([a("p0", F32, [1, T, N]), a("p1", F32, [1, 60, N]), a(bm, F32, [1, T, 60])],
                                       1, T, 60, N, (8, 4) if wide else (4, 4)), [head0, nl_t])  # 74
    gated = g.kernel(Kernel(NONLIN_GATE, [a("p0", F32, [1, T, 60]), a("p1", F32, [T, 1, 180]),
                                          a("T_multiply", F32, [T, 1, 60])], "nonlin_gate",
                            dict(frames=T, width=60, y_offset=120)), [mix, nl])          # 75
    stream = g.project(gated, residual_epilogue(T), [stream])                             # 76-81

    # Kernels both value attentions call.
    # Values feature-major: output row 12h + d reads column 12h + d of the N value rows.
    value_heads = copy_kernel(KEY_SPLIT, [a("p0", F32, [N, 1, 48]), a("T_transpose", F32, [4, 12, N])],
                              copy_row([1, 4, 12, N], 48, [(0, 0, 1, 0, [N * 48, 12, 1, 48])]))
    attend = batch_matmul_kernel([a("p0", F32, [4, T, N]), a("p1", F32, [4, 12, N]), a(bm, F32, [4, T, 12])],
                                 4, T, 12, N, (8, 4) if wide else (4, 4))
    # Row t: head 0's 12 features, then head 1's, 2's and 3's; the output seen as [1, T, 4, 12].
    merge = copy_kernel(VALUE_MERGE, [a("p0", F32, [4, T, 12]), a("T_reshape", F32, [T, 1, 48])],
                        copy_row([1, T, 4, 12], T, [(0, 0, 1, 0, [4 * T * 12, 12, T * 12, 1])]))

    def value_attention(stream, cache):
        codes, scale = g.quantize(stream)
        values = g.product(codes, scale, Kernel(
            EPILOGUE_CACHE, [a("p0", I32, [T, 48]), a("p1", F32, SCALAR), a("p2", F32, [L, 1, 48]),
                             a("T_concat", F32, [N, 1, 48])], "epilogue", epilogue_row("kCacheAppend", T, 48, cache=L)),
                           [cache])
        heads = g.kernel(value_heads, [values])
        attended = g.kernel(attend, [weights_view, heads])
        merged = g.kernel(merge, [attended])
        return values, g.project(merged, residual_epilogue(T), [stream])

    # Kernels both convolution modules call: causal and chunk depthwise convolutions, activation.
    h = 15 if s < 2 else 7   # the chunk convolution's border: KC = 2h + 1 keeps T outputs
    new_frames_kernel = copy_kernel(SLICE, [joined_conv("p0", st), a(o, F32, [1, 80, T])],
                                    slice_copy([1, 80, P + T], [1, 80, T], 2, P, 1, 80))
    activation = Kernel(CONV_ACT_T, [a("p0", F32, [1, 80, T]), a("T_subtract", F32, [T, 1, 80])],
                        "conv_activation", dict(channels=80, frames=T))

    def conv_module(stream, number, cache, conv_mask):
        module = "encoder_stack%d_conv%d" % (s, number)
        codes, scale = g.quantize(stream)
        prod = g.kernel(dense_kernel(T, 80, 160), [codes])
        if conv_mask is None:
            conv_mask = g.kernel(Kernel(MASK_BROADCAST, [a("p0", I8, [1, N]), mask_arg("T_cast", T)],
                                        "mask_broadcast", dict(first=L, frames=T, channels=80)), [mask])
        joined = g.kernel(Kernel(EPILOGUE_GLU, [a("p0", I32, [T, 160]), a("p1", F32, SCALAR), mask_arg("p2", T),
                                                a("p3", F32, [1, 80, P]), joined_conv("T_concat", st)],
                                 "epilogue", epilogue_row("kGatedCache", T, 160, cache=P)),
                          [prod, scale, conv_mask, cache])
        new_frames = g.kernel(new_frames_kernel, [joined])
        causal = g.kernel(Kernel(CAUSAL_CONV, [joined_conv("p0", st), a("T_add", F32, [1, 80, T])], "conv1d",
                                 dict(channels=80, in_len=P + T, out_len=T, taps=P + 1, border=0, scaled_add=False,
                                      scratch_bytes=80 * (P + T) * 4,
                                      weights=Tensor(module + "_causal_weight", [80, 1, P + 1]),
                                      bias=Tensor(module + "_causal_bias", [80]), scale=None)), [joined])
        combined = g.kernel(Kernel(CHUNK_CONV, [a("p0", F32, [1, 80, T]), a("p1", F32, [1, 80, T]),
                                                a("T_add", F32, [1, 80, T])], "conv1d",
                                   dict(channels=80, in_len=T, out_len=T, taps=2 * h + 1, border=h, scaled_add=True,
                                        scratch_bytes=80 * (T + 2 * h) * 4,
                                        weights=Tensor(module + "_chunk_weight", [80, 1, 2 * h + 1]),
                                        bias=Tensor(module + "_chunk_bias", [80]),
                                        scale=Tensor(module + "_chunk_scale", [80, T]))), [new_frames, causal])
        activated = g.kernel(activation, [combined])
        return joined, conv_mask, g.project(activated, residual_epilogue(T), [stream])

    g.expect(82 + base)
    val1, stream = value_attention(stream, val1_cache)                                   # 82-96
    g.expect(97 + base)
    conv1, conv_mask, stream = conv_module(stream, 1, conv1_cache, None)                 # 97-113

    # Feed-forward 2 with the mid-layer bypass.
    codes, scale = g.quantize(stream)                                                    # 114-117
    hidden = g.product(codes, scale, activation_epilogue(T, 96))                          # 118, 119
    bypass = Kernel(EPILOGUE_BYPASS, [a("p0", I32, [T, 80]), a("p1", F32, SCALAR), a("p2", F32, [T, 1, 80]),
                                      a("p3", F32, [T, 1, 80]), a("T_add", F32, [T, 1, 80])], "epilogue",
                    epilogue_row("kBypass", T, 80, bypass=Tensor("encoder_stack%d_mid_bypass_weight" % s, [80])))
    stream = g.project(hidden, bypass, [stream, layer_in])                                # 120-125

    g.expect(126 + base)
    val2, stream = value_attention(stream, val2_cache)                                   # 126-140
    conv2, _, stream = conv_module(stream, 2, conv2_cache, conv_mask)                    # 141-156

    # Feed-forward 3.
    codes, scale = g.quantize(stream)                                                    # 157-160
    hidden = g.product(codes, scale, activation_epilogue(T, 120))                         # 161, 162
    out = g.project(hidden, residual_epilogue(T), [stream])                               # 163-168
    mean_square = g.kernel(mean_square_kernel([T, 1, 80], "encoder_stack%d_norm_bias" % s), [out])  # 169

    g.expect(170 + base)
    if s == 0:
        last = g.kernel(Kernel(NORM_STACK0, [a("p0", F32, [16, 1, 1]), a("p1", F32, [16, 1, 80]),
                                             a("p2", F32, [16, 1, 80]), a(o, F32, [16, 1, 80])], "normalize",
                               norm_row("kStackBypass", 1, st.norm_scale, 0)), [mean_square, out, layer_in])
    elif s == 1:
        last = g.kernel(Kernel(NORM_STACK1, [a("p0", F32, [8, 1, 1]), a("p1", F32, [8, 1, 80]),
                                             a("p2", F32, [8, 1, 80]), a("p3", F32, [16, 1, 80]),
                                             a(o, F32, [16, 1, 80])], "normalize",
                               norm_row("kStackCombine", 2, st.norm_scale, 1, True)),
                        [mean_square, out, layer_in, stream_in])
    else:
        last = g.kernel(Kernel(NORM_STACK2, [a("p0", F32, [4, 1, 1]), a("p1", F32, [4, 1, 80]),
                                             a("p2", F32, [4, 1, 80]), a("p3", F32, [16, 1, 80]),
                                             a("T_reshape", F32, [8, 2, 1, 80])], "normalize",
                               norm_row("kStackCombine", 4, st.norm_scale, 2, True)),
                        [mean_square, out, layer_in, stream_in])
    # Joined tensors whose newest rows or columns become the new state, in state order.
    return last, [keys, nl_values, val1, val2, conv1, conv2]


def _graph_nodes():
    """The 461 nodes in execution order, each kernel node calling a Kernel (named by number_members)."""
    g = GraphBuilder()
    for name, dtype, shape in graph_inputs():
        g.input(name, dtype, shape)
    x, embed_states, processed_lens = 0, 19, 20
    out = "T_strided_slice_with_axes"

    # Key masks.
    key_mask = g.kernel(Kernel(KEY_MASK, [a("p0", I64, [1]), a("T_concat", I8, [1, 144])], "key_mask",
                               dict(cache=128, keys=144)), [processed_lens])                       # 21
    mask2 = g.kernel(copy_kernel(SLICE, [a("p0", I8, [1, 144]), a(out, I8, [1, 36])],
                                 slice_copy([1, 144], [1, 36], 1, 0, 4, 1, serial=True)), [key_mask])  # 22
    mask1 = g.kernel(copy_kernel(SLICE, [a("p0", I8, [1, 144]), a(out, I8, [1, 72])],
                                 slice_copy([1, 144], [1, 72], 1, 0, 2, 1, serial=True)), [key_mask])  # 23
    masks = [key_mask, mask1, mask2]

    # Convolutional embedding: the four convolutions with activation, the concatenation of the
    # carried rows, the depthwise and the two pointwise convolutions, the flattening.
    def conv_act(src, dst, kernel, stride, border, block, tail, scratch, copy_units, compute_units, name):
        return conv2d_kernel(CONV_ACT, [a("p0", F32, src), a("T_subtract", F32, dst)], src[1], dst[1], kernel,
                             stride, border, block, tail, scratch, copy_units, compute_units, name)

    h = g.nop(x, [1, 1, 45, 80])                                                                      # 24
    h = g.kernel(conv_act([1, 1, 45, 80], [1, 8, 43, 80], (3, 3), (1, 1), 1, 4, "kShiftedSoftplus1", 82560, 43,
                          2, "encoder_embed_conv0"), [h])
    h = g.kernel(conv_act([1, 8, 43, 80], [1, 32, 21, 39], (3, 3), (2, 2), 0, 16, "kShiftedSoftplus1", 183456, 21,
                          2, "encoder_embed_conv1"), [h])
    rows = g.kernel(conv_act([1, 32, 21, 39], [1, 128, 19, 19], (3, 3), (1, 2), 0, 8, "kShiftedSoftplus1", 415872,
                             19, 16, "encoder_embed_conv2"), [h])                                      # 27
    joined_rows = g.kernel(copy_kernel(CONCAT_EMBED, [a("p0", F32, [1, 128, 3, 19]), a("p1", F32, [1, 128, 19, 19]),
                                                      a("T_concat", F32, [1, 128, 22, 19])],
                                       concat_copy([1, 128, 3, 19], [1, 128, 19, 19], [1, 128, 22, 19], 2, 2816)),
                           [embed_states, rows])                                                        # 28
    h = g.kernel(conv2d_kernel(DEPTHWISE, [a("p0", F32, [1, 128, 22, 19]), a("T_add", F32, [1, 128, 16, 19])],
                               128, 128, (7, 7), (1, 1), 3, 1, "kNone", 25088, 32, 32, "encoder_embed_depthwise",
                               groups=128, plan="kDepthwiseTiles", scratch2=155648, tile=4000), [joined_rows])
    h = g.kernel(conv_act([1, 128, 16, 19], [1, 384, 16, 19], (1, 1), (1, 1), 0, 4, "kShiftedSoftplus4", 155648, 8,
                          96, "encoder_embed_pointwise1"), [h])
    residual = g.kernel(copy_kernel(SLICE, [a("p0", F32, [1, 128, 19, 19]), a(out, F32, [1, 128, 16, 19])],
                                    slice_copy([1, 128, 19, 19], [1, 128, 16, 19], 2, 0, 1, 2048)), [rows])  # 31
    h = g.kernel(conv2d_kernel(POINTWISE_RES, [a("p0", F32, [1, 384, 16, 19]), a("p1", F32, [1, 128, 16, 19]),
                                               a("T_add", F32, [1, 128, 16, 19])],
                               384, 128, (1, 1), (1, 1), 0, 4, "kResidual", 466944, 8, 32, "encoder_embed_pointwise2"),
                 [h, residual])
    # Frame t lists channel 0's 19 positions, then channel 1's: the output seen as [1, 16, 128, 19].
    flat = g.kernel(copy_kernel(FLATTEN, [a("p0", F32, [1, 128, 16, 19]), a("T_reshape", F32, [1, 16, 2432])],
                                copy_row([1, 16, 128, 19], 16, [(0, 0, 1, 0, [0, 19, 16 * 19, 1])])), [h])  # 33

    # The front projection and normalisation.
    front = g.project(flat, plain_epilogue(16, 80, [1, 16, 80]))                                      # 34-39
    front_square = g.kernel(mean_square_kernel([1, 16, 80], "encoder_front_norm_bias"), [front])      # 40
    stack_in = g.kernel(Kernel(NORM_FRONT, [a("p0", F32, [1, 16, 1]), a("p1", F32, [1, 16, 80]),
                                            a(out, F32, [16, 1, 80])], "normalize",
                               norm_row("kFront", 1, FRONT_NORM_SCALE)), [front_square, front])             # 41

    states = []
    stream = None
    for st in STACKS:
        if st.index == 1:
            g.expect(171)
            stack_in = g.kernel(downsample_kernel([8, 2, 1, 80], DOWNSAMPLE_2),
                                [g.nop(stream, [8, 2, 1, 80])])
        elif st.index == 2:
            g.expect(302)
            stack_in = g.kernel(downsample_kernel([4, 4, 1, 80], DOWNSAMPLE_4),
                                [g.nop(stream, [4, 4, 1, 80])])
        caches = list(range(1 + 6 * st.index, 7 + 6 * st.index))
        stream, joined = build_stack(g, st, stack_in, masks[st.index], caches, stream)
        states.append(joined)

    # Output downsampling, transposition and projection.
    g.expect(433)
    h = g.kernel(downsample_kernel([8, 2, 1, 80], DOWNSAMPLE_OUT), [stream])
    h = g.kernel(copy_kernel(TRANSPOSE, [a("p0", F32, [8, 1, 80]), a("T_transpose", F32, [1, 8, 80])],
                             same_order_copy([1, 8, 80], 8)), [h])
    encoder_out = g.project(h, plain_epilogue(8, 160, [1, 8, 160]))
    assert encoder_out == 440

    # New states: newest rows or columns of the joined tensors (both value and both convolution
    # caches of a stack through one kernel each), then the processed length.
    for st, (keys, nl_values, val1, val2, conv1, conv2) in zip(STACKS, states):
        T, L, N, P = st.T, st.L, st.N, st.P
        g.kernel(state_slice([N, 1, 128], [L, 1, 128], 0, T, L), [keys])
        g.kernel(state_slice([1, 1, N, 60], [1, 1, L, 60], 2, T, L), [nl_values])
        values = state_slice([N, 1, 48], [L, 1, 48], 0, T, L)
        g.kernel(values, [val1])
        g.kernel(values, [val2])
        conv = copy_kernel(SLICE, [joined_conv("p0", st), a(out, F32, [1, 80, P])],
                           slice_copy([1, 80, P + T], [1, 80, P], 2, T, 1, 80))
        g.kernel(conv, [conv1])
        g.kernel(conv, [conv2])
    g.kernel(state_slice([1, 128, 22, 19], [1, 128, 3, 19], 2, 16, 384), [joined_rows])
    g.kernel(Kernel(ADD, [a("p0", I64, [1]), a("T_add", I64, [1])], "counter", dict(step=16)), [processed_lens])
    g.expect(461)
    return g.nodes


def number_members(nodes, unused):
    """Names every kernel: a family numbers its members in the order the nodes first call them, then
    the kernels no node calls in their given order. Returns them keyed by full name; each node then
    names its kernel."""
    counts, table = {}, {}

    def name(kernel):
        if kernel.name is None:
            k = counts.get(kernel.base, 0)
            counts[kernel.base] = k + 1
            kernel.name = PREFIX + member(kernel.base, k)
            assert kernel.name not in table, kernel.name
            table[kernel.name] = kernel
            for field, value in kernel.row.items():
                if isinstance(value, MemberTensor):
                    kernel.row[field] = Tensor(value.pattern % k, value.shape, value.pack)
        return kernel.name

    for node in nodes:
        if isinstance(node.func, Kernel):
            node.func = name(node.func)
    for kernel in unused:
        name(kernel)
    return table


NODES = _graph_nodes()
KERNELS = number_members(NODES, unused_kernels())


def build_graph():
    """The 461 nodes in execution order; kernel nodes name their kernel."""
    return NODES


# The graph's outputs: nodes 440 to 460.
HEADS = list(range(440, 461))


def member_number(name):
    """Member number of a kernel's full name: 0 for the base, k for base + "_k"."""
    head, _, tail = name.rpartition("_")
    return int(tail) if tail.isdigit() and family(name) != name[len(PREFIX):] else 0


def link_rows(nodes):
    """Fills the row fields that the graph decides: the quantizer that feeds each dense kernel, and
    the weight step and bias (those of the dense layer whose product it takes) of each epilogue."""
    for node in nodes:
        kernel = KERNELS.get(node.func)
        if kernel is not None and kernel.kind == "epilogue":
            dense = nodes[node.inputs[0]].func
            assert family(dense) == DENSE, node.func
            j = member_number(dense)
            n = KERNELS[dense].output.shape[1]
            for field, tensor in (("step", Tensor("encoder_dense_step_%d" % j, [1])),
                                  ("bias", Tensor("encoder_dense_bias_%d" % j, [n]))):
                old = kernel.row[field]
                assert old is None or old.name == tensor.name, (node.func, "fed by two dense layers")
                kernel.row[field] = tensor
        if node.op == "tvm_op" and node.func != NOP and family(node.func) == DENSE:
            row = KERNELS[node.func].row
            source = nodes[node.inputs[0]].func
            number = member_number(source)
            assert row["quantizer"] in (None, number), node.func
            row["quantizer"] = number
