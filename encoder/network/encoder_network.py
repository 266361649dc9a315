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
    """A compiled kernel: its registered name, its arguments, its kind and its parameter row."""

    def __init__(self, name, args, kind, row, quantized):
        self.name = name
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
    def __init__(self, index, T, L, P, offset):
        self.index = index
        self.T, self.L, self.P = T, L, P
        self.N = L + T
        self.R = self.N + T - 1
        self.offset = offset


STACKS = [Stack(0, 16, 128, 15, 0), Stack(1, 8, 64, 15, 131), Stack(2, 4, 32, 7, 262)]

# Widths of the quantized activations inside a stack layer, in member order.
ACT_WIDTHS = [80, 72, 60, 48, 96, 120]

# (K, N) of the 17 dense products of a stack layer, in member order.
LAYER_DENSE = [(80, 272), (80, 72), (72, 80), (80, 180), (60, 80), (80, 48), (48, 80), (80, 160),
               (80, 80), (80, 96), (96, 80), (80, 48), (48, 80), (80, 160), (80, 80), (80, 120),
               (120, 80)]


def quant_activation_shapes():
    """Activation shape of each quantizer member (and its max and min)."""
    shapes = {0: [1, 16, 2432], 19: [1, 8, 80]}
    for st in STACKS:
        for i, w in enumerate(ACT_WIDTHS):
            shapes[1 + 6 * st.index + i] = [st.T, 1, w]
    return shapes


def dense_shapes():
    """(M, K, N) of each dense member."""
    shapes = {0: (16, 2432, 80), 52: (8, 80, 160)}
    for st in STACKS:
        for p, (k, n) in enumerate(LAYER_DENSE, start=1):
            shapes[17 * st.index + p] = (st.T, k, n)
    return shapes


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


def epilogue(tail, rows, width, cache=0, bypass=None):
    """An epilogue's row; its weight step and bias are those of the dense layer that feeds it, which
    the graph decides (link_rows)."""
    return dict(tail=tail, rows=rows, width=width, cache=cache, step=None, bias=None, bypass=bypass)


def _kernels():
    """Every compiled kernel, keyed by its full name."""
    table = {}

    def add(base, k, args, kind=None, row=None, quantized=False):
        name = PREFIX + member(base, k)
        assert name not in table, name
        table[name] = Kernel(name, args, kind, row, quantized)

    def a(name, dtype, shape, **kw):
        return Arg(name, dtype, shape, **kw)

    scalar = []

    # Quantized linear layers: range reductions, scale, quantizers, dense products.
    for k, shape in quant_activation_shapes().items():
        count = element_count(shape)
        for base in (MAX, MIN):
            add(base, k, [a("p0", F32, shape), a("p0_red", F32, scalar)], "range",
                dict(minimum=base == MIN, count=count), True)
        unit = shape.index(1)
        codes = shape[:unit] + shape[unit + 1:]
        add(QUANTIZE, k, [a("p0", F32, shape), a("p1", F32, scalar), a("p2", F32, scalar),
                          a("T_subtract", I16, codes)], "quantizer", dict(rows=codes[0], width=codes[1]), True)
    add(SCALE, 0, [a("p0", F32, scalar), a("p1", F32, scalar), a("T_divide", F32, scalar)], "scale",
        dict(unused=0), True)
    for j, (m, k, n) in dense_shapes().items():
        layout = dense_layout(n)
        tr, tc = dense_tiles(m, n)
        add(DENSE, j, [a("p0", I16, [m, k]), a("compute", I32, [m, n])], "dense",
            dict(M=m, K=k, N=n, block=DENSE_BLOCK[layout], tile_rows=tr, tile_cols=tc,
                 units=(m // tr) * (n // tc), quantizer=None,
                 weights=Tensor("encoder_dense_weight_%d" % j, [n, k], pack=DENSE_BLOCK[layout])), True)

    # Shape and copy kernels.
    add(ADD, 0, [a("p0", I64, [1]), a("T_add", I64, [1])], "counter", dict(step=16))
    add(TRANSPOSE, 0, [a("p0", F32, [8, 1, 80]), a("T_transpose", F32, [1, 8, 80])],
        "strided_copy", same_order_copy([1, 8, 80], 8))
    add(EXPAND_DIMS, 0, [a("p0", F32, [1, 45, 80]), a("T_expand_dims", F32, [1, 1, 45, 80])],
        "strided_copy", same_order_copy([1, 1, 45, 80], 45))
    for k, (src, dst, units) in enumerate([([4, 1, 16, 144], [4, 16, 144], 64), ([16, 1, 80], [8, 2, 1, 80], 16),
                                           ([4, 1, 8, 72], [4, 8, 72], 32), ([16, 1, 80], [4, 4, 1, 80], 16),
                                           ([4, 1, 4, 36], [4, 4, 36], 16)]):
        add(RESHAPE, k, [a("p0", F32, src), a("T_reshape", F32, dst)], "strided_copy",
            same_order_copy(dst, units))

    # Convolutional embedding: the four convolutions with activation, the concatenation of the
    # carried rows, the depthwise and the two pointwise convolutions, the flattening.
    def conv(cin, cout, src, dst, kernel, stride, border, block, tail, scratch, copy_units, compute_units,
             name, groups=1, plan="kStagedInput", scratch2=0, tile=0):
        kh, kw = kernel
        return dict(in_channels=cin, out_channels=cout, groups=groups, in_h=src[2], in_w=src[3],
                    out_h=dst[2], out_w=dst[3], kernel_h=kh, kernel_w=kw, stride_h=stride[0],
                    stride_w=stride[1], border_w=border, block=block, tail=tail, plan=plan,
                    scratch_bytes=scratch, scratch2_bytes=scratch2, tile_bytes=tile,
                    copy_units=copy_units, compute_units=compute_units,
                    weights=Tensor(name + "_weight", [cout, cin // groups, kh, kw], pack=block if block > 1 else None),
                    bias=Tensor(name + "_bias", [cout]))

    front = [  # (input, output, kernel, stride, border, block, tail, scratch, copy units, compute units, name)
        ([1, 1, 45, 80], [1, 8, 43, 80], (3, 3), (1, 1), 1, 4, "kShiftedSoftplus1", 82560, 43, 2, "encoder_embed_conv0"),
        ([1, 8, 43, 80], [1, 32, 21, 39], (3, 3), (2, 2), 0, 16, "kShiftedSoftplus1", 183456, 21, 2, "encoder_embed_conv1"),
        ([1, 32, 21, 39], [1, 128, 19, 19], (3, 3), (1, 2), 0, 8, "kShiftedSoftplus1", 415872, 19, 16, "encoder_embed_conv2"),
        ([1, 128, 16, 19], [1, 384, 16, 19], (1, 1), (1, 1), 0, 4, "kShiftedSoftplus4", 155648, 8, 96,
         "encoder_embed_pointwise1"),
    ]
    for k, (src, dst, kernel, stride, border, block, tail, scratch, cu, pu, name) in enumerate(front):
        add(CONV_ACT, k, [a("p0", F32, src), a("T_subtract", F32, dst)], "conv2d",
            conv(src[1], dst[1], src, dst, kernel, stride, border, block, tail, scratch, cu, pu, name))
    add(CONCAT_EMBED, 0, [a("p0", F32, [1, 128, 3, 19]), a("p1", F32, [1, 128, 19, 19]),
                          a("T_concat", F32, [1, 128, 22, 19])], "strided_copy",
        concat_copy([1, 128, 3, 19], [1, 128, 19, 19], [1, 128, 22, 19], 2, 2816))
    add(DEPTHWISE, 0, [a("p0", F32, [1, 128, 22, 19]), a("T_add", F32, [1, 128, 16, 19])], "conv2d",
        conv(128, 128, [1, 128, 22, 19], [1, 128, 16, 19], (7, 7), (1, 1), 3, 1, "kNone", 25088, 32, 32,
             "encoder_embed_depthwise", groups=128, plan="kDepthwiseTiles", scratch2=155648, tile=4000))
    add(POINTWISE_RES, 0, [a("p0", F32, [1, 384, 16, 19]), a("p1", F32, [1, 128, 16, 19]),
                           a("T_add", F32, [1, 128, 16, 19])], "conv2d",
        conv(384, 128, [1, 384, 16, 19], [1, 128, 16, 19], (1, 1), (1, 1), 0, 4, "kResidual", 466944, 8, 32,
             "encoder_embed_pointwise2"))
    # Frame t lists channel 0's 19 positions, then channel 1's: the output seen as [1, 16, 128, 19].
    add(FLATTEN, 0, [a("p0", F32, [1, 128, 16, 19]), a("T_reshape", F32, [1, 16, 2432])], "strided_copy",
        copy_row([1, 16, 128, 19], 16, [(0, 0, 1, 0, [0, 19, 16 * 19, 1])]))

    # Masks and state slices.
    add(KEY_MASK, 0, [a("p0", I64, [1]), a("T_concat", I8, [1, 144])], "key_mask", dict(cache=128, keys=144))
    add(SLICE, 0, [a("p0", I8, [1, 144]), a("T_strided_slice_with_axes", I8, [1, 36])], "strided_copy",
        slice_copy([1, 144], [1, 36], 1, 0, 4, 1, serial=True))
    add(SLICE, 1, [a("p0", I8, [1, 144]), a("T_strided_slice_with_axes", I8, [1, 72])], "strided_copy",
        slice_copy([1, 144], [1, 72], 1, 0, 2, 1, serial=True))
    add(SLICE, 2, [a("p0", F32, [1, 128, 19, 19]), a("T_strided_slice_with_axes", F32, [1, 128, 16, 19])],
        "strided_copy", slice_copy([1, 128, 19, 19], [1, 128, 16, 19], 2, 0, 1, 2048))
    add(SLICE, 18, [a("p0", F32, [1, 128, 22, 19]), a("T_strided_slice_with_axes", F32, [1, 128, 3, 19])],
        "strided_copy", slice_copy([1, 128, 22, 19], [1, 128, 3, 19], 2, 16, 1, 384))

    def joined_conv(name, st):
        # The joined convolution input [1, 80, P + T]: its last extent is compared on 64 bits. The
        # channel stride P + T is written as a 64-bit constant against the widened 32-bit stride
        # ("T.int64(31) == T.Cast("int64", T.Cast("int32", ...strides[1]))"): a 32-bit comparison.
        return a(name, F32, [1, 80, st.P + st.T], extent64=[2], strides={1: WIDENED})

    def mask_arg(name, T):
        # bool [1, 80, T]: every extent and both tested strides compared on 64 bits.
        return a(name, BOOL, [1, 80, T], extent64=[0, 1, 2], strides={1: W64, 2: W64})

    for st in STACKS:
        s, T, L, N, P, R = st.index, st.T, st.L, st.N, st.P, st.R
        out = "T_strided_slice_with_axes"
        add(SLICE, 3 + s, [joined_conv("p0", st), a(out, F32, [1, 80, T])], "strided_copy",
            slice_copy([1, 80, P + T], [1, 80, T], 2, P, 1, 80))
        add(SLICE, 6 + 4 * s, [a("p0", F32, [N, 1, 128]), a(out, F32, [L, 1, 128])], "strided_copy",
            slice_copy([N, 1, 128], [L, 1, 128], 0, T, 1, L))
        add(SLICE, 7 + 4 * s, [a("p0", F32, [1, 1, N, 60]), a(out, F32, [1, 1, L, 60])], "strided_copy",
            slice_copy([1, 1, N, 60], [1, 1, L, 60], 2, T, 1, L))
        add(SLICE, 8 + 4 * s, [a("p0", F32, [N, 1, 48]), a(out, F32, [L, 1, 48])], "strided_copy",
            slice_copy([N, 1, 48], [L, 1, 48], 0, T, 1, L))
        add(SLICE, 9 + 4 * s, [joined_conv("p0", st), a(out, F32, [1, 80, P])], "strided_copy",
            slice_copy([1, 80, P + T], [1, 80, P], 2, T, 1, 80))
        add(MASK_BROADCAST, s, [a("p0", I8, [1, N]), mask_arg("T_cast", T)], "mask_broadcast",
            dict(first=L, frames=T, channels=80))

        # Convolution modules: causal and chunk depthwise convolutions, activation.
        h = 15 if s < 2 else 7   # the chunk convolution's border: KC = 2h + 1 keeps T outputs
        for m in (2 * s, 2 * s + 1):
            module = "encoder_stack%d_conv%d" % (s, m - 2 * s + 1)
            add(CAUSAL_CONV, m, [joined_conv("p0", st), a("T_add", F32, [1, 80, T])], "conv1d",
                dict(channels=80, in_len=P + T, out_len=T, taps=P + 1, border=0, scaled_add=False,
                     scratch_bytes=80 * (P + T) * 4, weights=Tensor(module + "_causal_weight", [80, 1, P + 1]),
                     bias=Tensor(module + "_causal_bias", [80]), scale=None))
            add(CHUNK_CONV, m, [a("p0", F32, [1, 80, T]), a("p1", F32, [1, 80, T]),
                                a("T_add", F32, [1, 80, T])], "conv1d",
                dict(channels=80, in_len=T, out_len=T, taps=2 * h + 1, border=h, scaled_add=True,
                     scratch_bytes=80 * (T + 2 * h) * 4,
                     weights=Tensor(module + "_chunk_weight", [80, 1, 2 * h + 1]),
                     bias=Tensor(module + "_chunk_bias", [80]), scale=Tensor(module + "_chunk_scale", [80, T])))
            add(EPILOGUE_GLU, m, [a("p0", I32, [T, 160]), a("p1", F32, scalar), mask_arg("p2", T),
                                  a("p3", F32, [1, 80, P]), joined_conv("T_concat", st)], "epilogue",
                epilogue("kGatedCache", T, 160, cache=P))
        add(CONV_ACT_T, s, [a("p0", F32, [1, 80, T]), a("T_subtract", F32, [T, 1, 80])], "conv_activation",
            dict(channels=80, frames=T))

        # Normalisation statistics of the stack layer's output.
        add(MEAN_SQUARE, 1 + s, [a("p0", F32, [T, 1, 80]), a("T_divide", F32, [T, 1, 1])], "mean_square",
            dict(frames=T, bias=Tensor("encoder_stack%d_norm_bias" % s, [80])))

        # Attention. The key concatenation: the L cached keys, then keys 128 to 255 of each new frame.
        add(KEY_CONCAT, s, [a("p0", F32, [T, 1, 272]), a("p1", F32, [L, 1, 128]),
                            a("T_concat", F32, [N, 1, 128])], "strided_copy",
            copy_row([1, N, 1, 128], N, [(1, 0, L, 0, compact_strides([1, L, 1, 128])),
                                         (0, L, N, 128, compact_strides([1, T, 1, 272]))], axis=1))
        add(MASKED_SCORE, s, [a("p0", I8, [1, N]), a("p1", F32, [4, T, N]), a("p2", F32, [4, T, R]),
                              a("T_where", F32, [4, 1, T, N])], "masked_score",
            dict(heads=4, frames=T, keys=N, positions=R, masked_score=F("-1000.0")))
        bm = "T_batch_matmul_NT"

        def product(batches, rows, cols, depth, tile, table=None):
            tr, tc = tile
            return dict(batches=batches, rows=rows, cols=cols, depth=depth, tile_rows=tr, tile_cols=tc,
                        units=batches * (rows // tr) * (cols // tc),
                        scratch_bytes=0 if table else tr * tc * 16 * 4, table=table)

        wide = T >= 8   # tiles of 8 query rows, else of 4
        add(BATCH_MATMUL, 4 * s, [a("p0", F32, [4, T, 32]), a("p1", F32, [4, N, 32]), a(bm, F32, [4, T, N])],
            "batch_matmul", product(4, T, N, 32, (8, 8) if wide else (4, 4)))
        add(BATCH_MATMUL, 4 * s + 1, [a("p0", F32, [4, T, 4]), a(bm, F32, [4, T, R])], "batch_matmul",
            product(4, T, R, 4, (8 if wide else 4, 1), Tensor("encoder_stack%d_positional_keys" % s, [4, R, 4])))
        add(BATCH_MATMUL, 4 * s + 2, [a("p0", F32, [1, T, N]), a("p1", F32, [1, 60, N]), a(bm, F32, [1, T, 60])],
            "batch_matmul", product(1, T, 60, N, (8, 4) if wide else (4, 4)))
        add(BATCH_MATMUL, 4 * s + 3, [a("p0", F32, [4, T, N]), a("p1", F32, [4, 12, N]), a(bm, F32, [4, T, 12])],
            "batch_matmul", product(4, T, 12, N, (8, 4) if wide else (4, 4)))
        add(SOFTMAX, s, [a("p0", F32, [4, 1, T, N]), a("T_softmax_norm", F32, [4, 1, T, N])], "softmax",
            dict(rows=4 * T, width=N))

        # Head split and merge: per-head matrices out of the frame rows, and back.
        projection = [4 * T * 272, 32, 272, 1]   # out [1, 4, T, d] reads p0[t][0][32h + d]
        add(QUERY_SPLIT, 2 * s, [a("p0", F32, [T, 1, 272]), a("T_reshape", F32, [4, T, 32])], "strided_copy",
            copy_row([1, 4, T, 32], 4 * T, [(0, 0, 1, 0, projection)]))
        add(QUERY_SPLIT, 2 * s + 1, [a("p0", F32, [T, 1, 272]), a("T_reshape", F32, [4, T, 4])], "strided_copy",
            copy_row([1, 4, T, 4], 4 * T, [(0, 0, 1, 256, [4 * T * 272, 4, 272, 1])]))
        add(KEY_SPLIT, 2 * s, [a("p0", F32, [N, 1, 128]), a("T_transpose", F32, [4, N, 32])], "strided_copy",
            copy_row([1, 4, N, 32], 4 * N, [(0, 0, 1, 0, [N * 128, 32, 128, 1])]))
        # Values feature-major: output row 12h + d reads column 12h + d of the N value rows.
        add(KEY_SPLIT, 2 * s + 1, [a("p0", F32, [N, 1, 48]), a("T_transpose", F32, [4, 12, N])], "strided_copy",
            copy_row([1, 4, 12, N], 48, [(0, 0, 1, 0, [N * 48, 12, 1, 48])]))
        # Row t: head 0's 12 features, then head 1's, 2's and 3's; the output seen as [1, T, 4, 12].
        add(VALUE_MERGE, s, [a("p0", F32, [4, T, 12]), a("T_reshape", F32, [T, 1, 48])], "strided_copy",
            copy_row([1, T, 4, 12], T, [(0, 0, 1, 0, [4 * T * 12, 12, T * 12, 1])]))
        add(HEAD0, s, [a("p0", F32, [4, 1, T, N]), a("T_reshape", F32, [1, T, N])], "strided_copy",
            copy_row([1, 1, T, N], T, [(0, 0, 1, 0, [T * N, T * N, N, 1])]))

        # Nonlinear attention: the value table, its transposition and the gate.
        add(NONLIN_VALUES, s, [a("p0", F32, [T, 1, 180]), a("p1", F32, [1, 1, L, 60]),
                               a("T_concat", F32, [1, 1, N, 60])], "nonlin_values",
            dict(cache=L, frames=T, width=60, s_offset=0, x_offset=60))
        add(NONLIN_TRANSPOSE, s, [a("p0", F32, [1, 1, N, 60]), a("T_transpose", F32, [1, 60, N])], "strided_copy",
            copy_row([1, 1, 60, N], 60, [(0, 0, 1, 0, [N * 60, N * 60, 1, 60])]))
        add(NONLIN_GATE, s, [a("p0", F32, [1, T, 60]), a("p1", F32, [T, 1, 180]),
                             a("T_multiply", F32, [T, 1, 60])], "nonlin_gate", dict(frames=T, width=60, y_offset=120))

        # Dequantizing epilogues of the stack layer.
        add(EPILOGUE, 1 + 2 * s, [a("p0", I32, [T, 272]), a("p1", F32, scalar), a("T_add", F32, [T, 1, 272])],
            "epilogue", epilogue("kPlain", T, 272))
        add(EPILOGUE, 2 + 2 * s, [a("p0", I32, [T, 180]), a("p1", F32, scalar), a("T_add", F32, [T, 1, 180])],
            "epilogue", epilogue("kPlain", T, 180))
        for i in range(7):
            add(EPILOGUE_RES, 7 * s + i, [a("p0", I32, [T, 80]), a("p1", F32, scalar),
                                          a("p2", F32, [T, 1, 80]), a("T_add", F32, [T, 1, 80])],
                "epilogue", epilogue("kResidual", T, 80))
        add(EPILOGUE_BYPASS, s, [a("p0", I32, [T, 80]), a("p1", F32, scalar), a("p2", F32, [T, 1, 80]),
                                 a("p3", F32, [T, 1, 80]), a("T_add", F32, [T, 1, 80])], "epilogue",
            epilogue("kBypass", T, 80, bypass=Tensor("encoder_stack%d_mid_bypass_weight" % s, [80])))
        for m in (2 * s, 2 * s + 1):
            add(EPILOGUE_CACHE, m, [a("p0", I32, [T, 48]), a("p1", F32, scalar), a("p2", F32, [L, 1, 48]),
                                    a("T_concat", F32, [N, 1, 48])], "epilogue", epilogue("kCacheAppend", T, 48, cache=L))
        for i, w in enumerate((72, 96, 120)):
            add(EPILOGUE_FF, 3 * s + i, [a("p0", I32, [T, w]), a("p1", F32, scalar),
                                         a("T_subtract", F32, [T, 1, w])], "epilogue", epilogue("kShiftedSoftplus4", T, w))

    # Front and output projections' epilogues, normalisation and resampling.
    add(EPILOGUE, 0, [a("p0", I32, [16, 80]), a("p1", F32, scalar), a("T_add", F32, [1, 16, 80])], "epilogue",
        epilogue("kPlain", 16, 80))
    add(EPILOGUE, 7, [a("p0", I32, [8, 160]), a("p1", F32, scalar), a("T_add", F32, [1, 8, 160])], "epilogue",
        epilogue("kPlain", 8, 160))
    add(MEAN_SQUARE, 0, [a("p0", F32, [1, 16, 80]), a("T_divide", F32, [1, 16, 1])], "mean_square",
        dict(frames=16, bias=Tensor("encoder_front_norm_bias", [80])))
    out = "T_strided_slice_with_axes"

    def norm(form, repeat, S, s=None, combine=False):
        return dict(form=form, out_rows=16, repeat=repeat, S=F(S),
                    bypass=None if s is None else Tensor("encoder_stack%d_bypass_weight" % s, [80]),
                    combine=Tensor("encoder_stack%d_combine_weight" % s, [80]) if combine else None)

    add(NORM_FRONT, 0, [a("p0", F32, [1, 16, 1]), a("p1", F32, [1, 16, 80]), a(out, F32, [16, 1, 80])],
        "normalize", norm("kFront", 1, "0.22316794"))
    add(NORM_STACK0, 0, [a("p0", F32, [16, 1, 1]), a("p1", F32, [16, 1, 80]), a("p2", F32, [16, 1, 80]),
                         a(out, F32, [16, 1, 80])], "normalize", norm("kStackBypass", 1, "0.34161383", 0))
    add(NORM_STACK1, 0, [a("p0", F32, [8, 1, 1]), a("p1", F32, [8, 1, 80]), a("p2", F32, [8, 1, 80]),
                         a("p3", F32, [16, 1, 80]), a(out, F32, [16, 1, 80])], "normalize",
        norm("kStackCombine", 2, "0.35018393", 1, True))
    add(NORM_STACK2, 0, [a("p0", F32, [4, 1, 1]), a("p1", F32, [4, 1, 80]), a("p2", F32, [4, 1, 80]),
                         a("p3", F32, [16, 1, 80]), a("T_reshape", F32, [8, 2, 1, 80])], "normalize",
        norm("kStackCombine", 4, "0.6747223", 2, True))
    red = "T_multiply_red"
    add(DOWNSAMPLE, 0, [a("p0", F32, [8, 2, 1, 80]), a(red, F32, [8, 1, 80])], "downsample",
        dict(group=2, units=640, weights=[F("0.49896383"), F("0.5010361")]))
    add(DOWNSAMPLE, 1, [a("p0", F32, [4, 4, 1, 80]), a(red, F32, [4, 1, 80])], "downsample",
        dict(group=4, units=320, weights=[F("0.23294127"), F("0.2294385"), F("0.0008347298"), F("0.5367854")]))
    add(DOWNSAMPLE, 2, [a("p0", F32, [8, 2, 1, 80]), a(red, F32, [8, 1, 80])], "downsample",
        dict(group=2, units=640, weights=[F("0.9974905"), F("0.00250951")]))
    return table


KERNELS = _kernels()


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

    def input(self, name, dtype, shape):
        self.nodes.append(Node("null", None, [], dtype, shape, name=name))
        return len(self.nodes) - 1

    def kernel(self, base, k, inputs):
        name = PREFIX + member(base, k)
        kern = KERNELS[name]
        assert len(kern.args) == len(inputs) + 1, name
        for arg, src in zip(kern.args, inputs):
            node = self.nodes[src]
            assert (arg.dtype, arg.shape) == (node.dtype, node.shape), (name, arg.name, src)
        out = kern.output
        self.nodes.append(Node("tvm_op", name, list(inputs), out.dtype, out.shape))
        return len(self.nodes) - 1

    def nop(self, src, shape):
        node = self.nodes[src]
        assert element_count(node.shape) == element_count(shape)
        self.nodes.append(Node("tvm_op", NOP, [src], node.dtype, list(shape), name="reshape_nop"))
        return len(self.nodes) - 1

    def expect(self, number):
        """The next node gets this number (the offsets of the layer template)."""
        assert len(self.nodes) == number, (len(self.nodes), number)


def quantize(g, act, k):
    """Range, scale and quantizer of one activation: returns (codes node, scale node)."""
    mx = g.kernel(MAX, k, [act])
    mn = g.kernel(MIN, k, [act])
    scale = g.kernel(SCALE, 0, [mx, mn])
    codes = g.kernel(QUANTIZE, k, [act, scale, mn])
    return codes, scale


def project(g, act, k, dense, epilogue, epilogue_member, extra):
    """A quantized linear layer: quantize act (member k), dense product, then its epilogue."""
    codes, scale = quantize(g, act, k)
    prod = g.kernel(DENSE, dense, [codes])
    return g.kernel(epilogue, epilogue_member, [prod, scale] + extra)


def build_stack(g, st, layer_in, mask, caches, stream_in):
    """One stack layer (stack-0 node numbers in the comments) plus its closing node."""
    s, T, N, base = st.index, st.T, st.N, st.offset
    act = 1 + 6 * s          # quantizer member of the 80-wide layer stream
    dense = 17 * s           # dense members of the layer are dense + 1 ... dense + 17
    key_cache, nonlin_cache, val1_cache, val2_cache, conv1_cache, conv2_cache = caches

    g.expect(42 + base)
    codes_in, scale_in = quantize(g, layer_in, act)                                     # 42-45
    attn = g.kernel(EPILOGUE, 1 + 2 * s, [g.kernel(DENSE, dense + 1, [codes_in]), scale_in])  # 46, 47
    queries = g.kernel(QUERY_SPLIT, 2 * s, [attn])                                      # 48
    keys = g.kernel(KEY_CONCAT, s, [attn, key_cache])                                   # 49
    key_heads = g.kernel(KEY_SPLIT, 2 * s, [keys])                                      # 50
    scores = g.kernel(BATCH_MATMUL, 4 * s, [queries, key_heads])                        # 51
    pos_queries = g.kernel(QUERY_SPLIT, 2 * s + 1, [attn])                              # 52
    pos_scores = g.kernel(BATCH_MATMUL, 4 * s + 1, [pos_queries])                       # 53
    masked = g.kernel(MASKED_SCORE, s, [mask, scores, pos_scores])                      # 54
    weights = g.kernel(SOFTMAX, s, [masked])                                            # 55
    weights_view = g.nop(weights, [4, T, N])                                            # 56
    head0 = g.kernel(HEAD0, s, [weights])                                               # 57

    # Feed-forward 1 (shares the quantized layer input).
    hidden = g.kernel(EPILOGUE_FF, 3 * s, [g.kernel(DENSE, dense + 2, [codes_in]), scale_in])  # 58, 59
    stream = project(g, hidden, act + 1, dense + 3, EPILOGUE_RES, 7 * s, [layer_in])    # 60-65

    # Nonlinear attention.
    codes, scale = quantize(g, stream, act)                                             # 66-69
    nl = g.kernel(EPILOGUE, 2 + 2 * s, [g.kernel(DENSE, dense + 4, [codes]), scale])    # 70, 71
    nl_values = g.kernel(NONLIN_VALUES, s, [nl, nonlin_cache])                          # 72
    nl_t = g.kernel(NONLIN_TRANSPOSE, s, [nl_values])                                   # 73
    mix = g.kernel(BATCH_MATMUL, 4 * s + 2, [head0, nl_t])                              # 74
    gated = g.kernel(NONLIN_GATE, s, [mix, nl])                                         # 75
    stream = project(g, gated, act + 2, dense + 5, EPILOGUE_RES, 7 * s + 1, [stream])   # 76-81

    def value_attention(stream, dense_in, cache_member, cache, dense_out, res_member):
        codes, scale = quantize(g, stream, act)
        values = g.kernel(EPILOGUE_CACHE, cache_member, [g.kernel(DENSE, dense_in, [codes]), scale, cache])
        heads = g.kernel(KEY_SPLIT, 2 * s + 1, [values])
        attended = g.kernel(BATCH_MATMUL, 4 * s + 3, [weights_view, heads])
        merged = g.kernel(VALUE_MERGE, s, [attended])
        return values, project(g, merged, act + 3, dense_out, EPILOGUE_RES, res_member, [stream])

    def conv_module(stream, dense_in, glu_member, cache, conv_mask, dense_out, res_member):
        codes, scale = quantize(g, stream, act)
        prod = g.kernel(DENSE, dense_in, [codes])
        if conv_mask is None:
            conv_mask = g.kernel(MASK_BROADCAST, s, [mask])
        joined = g.kernel(EPILOGUE_GLU, glu_member, [prod, scale, conv_mask, cache])
        new_frames = g.kernel(SLICE, 3 + s, [joined])
        causal = g.kernel(CAUSAL_CONV, glu_member, [joined])
        combined = g.kernel(CHUNK_CONV, glu_member, [new_frames, causal])
        activated = g.kernel(CONV_ACT_T, s, [combined])
        return joined, conv_mask, project(g, activated, act, dense_out, EPILOGUE_RES, res_member, [stream])

    g.expect(82 + base)
    val1, stream = value_attention(stream, dense + 6, 2 * s, val1_cache, dense + 7, 7 * s + 2)     # 82-96
    g.expect(97 + base)
    conv1, conv_mask, stream = conv_module(stream, dense + 8, 2 * s, conv1_cache, None,
                                           dense + 9, 7 * s + 3)                                  # 97-113

    # Feed-forward 2 with the mid-layer bypass.
    codes, scale = quantize(g, stream, act)                                                      # 114-117
    hidden = g.kernel(EPILOGUE_FF, 3 * s + 1, [g.kernel(DENSE, dense + 10, [codes]), scale])      # 118, 119
    stream = project(g, hidden, act + 4, dense + 11, EPILOGUE_BYPASS, s, [stream, layer_in])      # 120-125

    g.expect(126 + base)
    val2, stream = value_attention(stream, dense + 12, 2 * s + 1, val2_cache, dense + 13, 7 * s + 4)  # 126-140
    conv2, _, stream = conv_module(stream, dense + 14, 2 * s + 1, conv2_cache, conv_mask,
                                   dense + 15, 7 * s + 5)                                          # 141-156

    # Feed-forward 3.
    codes, scale = quantize(g, stream, act)                                                      # 157-160
    hidden = g.kernel(EPILOGUE_FF, 3 * s + 2, [g.kernel(DENSE, dense + 16, [codes]), scale])      # 161, 162
    out = project(g, hidden, act + 5, dense + 17, EPILOGUE_RES, 7 * s + 6, [stream])              # 163-168
    mean_square = g.kernel(MEAN_SQUARE, 1 + s, [out])                                            # 169

    g.expect(170 + base)
    if s == 0:
        last = g.kernel(NORM_STACK0, 0, [mean_square, out, layer_in])
    else:
        last = g.kernel(NORM_STACK1 if s == 1 else NORM_STACK2, 0, [mean_square, out, layer_in, stream_in])
    # Joined tensors whose newest rows or columns become the new state, in state order.
    return last, [keys, nl_values, val1, val2, conv1, conv2]


def build_graph():
    """The 461 nodes in execution order."""
    g = GraphBuilder()
    for name, dtype, shape in graph_inputs():
        g.input(name, dtype, shape)
    x, embed_states, processed_lens = 0, 19, 20

    # Key masks.
    key_mask = g.kernel(KEY_MASK, 0, [processed_lens])            # 21
    mask2 = g.kernel(SLICE, 0, [key_mask])                         # 22
    mask1 = g.kernel(SLICE, 1, [key_mask])                         # 23
    masks = [key_mask, mask1, mask2]

    # Convolutional front end and the front projection.
    h = g.nop(x, [1, 1, 45, 80])                                   # 24
    h = g.kernel(CONV_ACT, 0, [h])
    h = g.kernel(CONV_ACT, 1, [h])
    rows = g.kernel(CONV_ACT, 2, [h])                              # 27
    joined_rows = g.kernel(CONCAT_EMBED, 0, [embed_states, rows])  # 28
    h = g.kernel(DEPTHWISE, 0, [joined_rows])
    h = g.kernel(CONV_ACT, 3, [h])
    residual = g.kernel(SLICE, 2, [rows])                          # 31
    h = g.kernel(POINTWISE_RES, 0, [h, residual])
    flat = g.kernel(FLATTEN, 0, [h])                               # 33
    front = project(g, flat, 0, 0, EPILOGUE, 0, [])                # 34-39
    stack_in = g.kernel(NORM_FRONT, 0, [g.kernel(MEAN_SQUARE, 0, [front]), front])  # 40, 41

    states = []
    stream = None
    for st in STACKS:
        if st.index == 1:
            g.expect(171)
            stack_in = g.kernel(DOWNSAMPLE, 0, [g.nop(stream, [8, 2, 1, 80])])
        elif st.index == 2:
            g.expect(302)
            stack_in = g.kernel(DOWNSAMPLE, 1, [g.nop(stream, [4, 4, 1, 80])])
        caches = list(range(1 + 6 * st.index, 7 + 6 * st.index))
        stream, joined = build_stack(g, st, stack_in, masks[st.index], caches, stream)
        states.append(joined)

    # Output downsampling, transposition and projection.
    g.expect(433)
    h = g.kernel(TRANSPOSE, 0, [g.kernel(DOWNSAMPLE, 2, [stream])])
    encoder_out = project(g, h, 19, 52, EPILOGUE, 7, [])
    assert encoder_out == 440

    # New states: newest rows or columns of the joined tensors, then the processed length.
    for st, (keys, nl_values, val1, val2, conv1, conv2) in zip(STACKS, states):
        s = st.index
        g.kernel(SLICE, 6 + 4 * s, [keys])
        g.kernel(SLICE, 7 + 4 * s, [nl_values])
        g.kernel(SLICE, 8 + 4 * s, [val1])
        g.kernel(SLICE, 8 + 4 * s, [val2])
        g.kernel(SLICE, 9 + 4 * s, [conv1])
        g.kernel(SLICE, 9 + 4 * s, [conv2])
    g.kernel(SLICE, 18, [joined_rows])
    g.kernel(ADD, 0, [processed_lens])
    g.expect(461)
    return g.nodes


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
