"""The kernel kinds: the parameter row each kind's generic body reads.

A kind is one C++ body template (encoder/kernels/<file>.cpp) instantiated once per member; a
member is one row of this schema, filled in encoder_network.py. The generator writes, per kind,
the row struct, the constexpr table of rows and the instance list the kind's file expands, so a
member exists only as its row.

Field types: a C++ scalar type, or an array type "T[n]" / "T[n][m]" (values are nested lists,
padded with zeros). "tensor:T" fields name a model tensor of model/manifest.txt and become a
pointer to its built-in array of T, or to the copy the build packs into the kernel's layout when
the network asks for one; "float" values are decimal strings, taken as the nearest single-precision value.
"""


class Kind:
    def __init__(self, name, struct, source, fields, doc):
        self.name = name          # key used by encoder_network.py
        self.struct = struct      # C++ row type
        self.source = source      # encoder/kernels/<source>.cpp expands the instance list
        self.fields = fields      # [(field, type, comment)]
        self.doc = doc

    @property
    def table(self):
        return "k%ss" % self.struct

    @property
    def instances(self):
        return "%s_instances.inc" % self.name


def _k(name, struct, source, doc, *fields):
    return Kind(name, struct, source, list(fields), doc)


KINDS = [
    # Quantized linear layers.
    _k("range", "RangeRow", "range", "maximum or minimum of an activation, a serial fold",
       ("minimum", "bool", "false: the maximum"),
       ("count", "int64_t", "elements of p0")),
    _k("scale", "ScaleRow", "range", "the activation scale from its range",
       ("unused", "int32_t", "no parameters")),
    _k("quantizer", "QuantizerRow", "quantizer", "float activation to 16-bit codes",
       ("rows", "int32_t", "rows of the codes, one unit each"),
       ("width", "int32_t", "codes per row")),
    _k("dense", "DenseRow", "dense", "packed int16 product, exact int32 sums",
       ("M", "int32_t", "rows of p0"),
       ("K", "int32_t", "inputs"),
       ("N", "int32_t", "outputs"),
       ("block", "int32_t", "outputs per packed block: 8 (NC8n) or 6 (NC6n)"),
       ("tile_rows", "int32_t", "TR"),
       ("tile_cols", "int32_t", "TC, whole blocks"),
       ("units", "int32_t", "(M / TR) * (N / TC), the row block fastest"),
       ("quantizer", "int32_t", "member number of the quantizer that feeds it"),
       ("weights", "tensor:int16_t", "W in the node's packed layout")),

    # Layer kernels.
    _k("counter", "CounterRow", "counter", "an int64 counter advanced by a constant",
       ("step", "int64_t", "added with two's-complement wrap")),
    _k("strided_copy", "StridedCopyRow", "strided_copy",
       "reshapes, transposes, slices, concatenations and flattenings: the output, seen as four "
       "dimensions, reads piece p's argument at offset + sum over k of index_k * stride_k, the "
       "join axis counted from the piece's first index",
       ("serial", "bool", "runs on the caller's thread, no launch"),
       ("extent", "int64_t[4]", "the output seen as four dimensions"),
       ("unit_dims", "int32_t", "leading dimensions whose indices form one unit"),
       ("units", "int32_t", "product of the leading unit_dims extents"),
       ("axis", "int32_t", "join axis of the pieces"),
       ("pieces", "int32_t", "1 or 2"),
       ("piece_arg", "int32_t[2]", "argument the piece reads"),
       ("piece_begin", "int64_t[2]", "first index on the join axis"),
       ("piece_end", "int64_t[2]", "one past the last"),
       ("piece_offset", "int64_t[2]", "element offset in the argument"),
       ("piece_stride", "int64_t[2][4]", "element stride per output dimension")),
    _k("key_mask", "KeyMaskRow", "masks", "the stack-0 key mask from the processed length",
       ("cache", "int32_t", "cache slots"),
       ("keys", "int32_t", "cache slots and new frames")),
    _k("mask_broadcast", "MaskBroadcastRow", "masks", "new-frame mask bytes to every channel row",
       ("first", "int32_t", "first new-frame byte of the stack mask"),
       ("frames", "int32_t", "T"),
       ("channels", "int32_t", "rows of the output")),
    _k("conv2d", "Conv2dRow", "conv2d",
       "direct two-dimensional convolution with bias and a fused tail",
       ("in_channels", "int32_t", ""),
       ("out_channels", "int32_t", ""),
       ("groups", "int32_t", "1, or one per channel"),
       ("in_h", "int32_t", ""), ("in_w", "int32_t", ""),
       ("out_h", "int32_t", ""), ("out_w", "int32_t", ""),
       ("kernel_h", "int32_t", ""), ("kernel_w", "int32_t", ""),
       ("stride_h", "int32_t", ""), ("stride_w", "int32_t", ""),
       ("border_w", "int32_t", "zero columns on each side"),
       ("block", "int32_t", "output channels per weight block (the kernel_layout's k; 1 for OIHW)"),
       ("tail", "ConvTail", "what follows the bias"),
       ("plan", "ConvPlan", "how the body stages its work"),
       ("scratch_bytes", "int64_t", "body scratch, the first (or only) block"),
       ("scratch2_bytes", "int64_t", "the second body block (0: none)"),
       ("tile_bytes", "int64_t", "per-unit tile (0: none)"),
       ("copy_units", "int32_t", "units of the staging launch"),
       ("compute_units", "int32_t", "units of the computing launch"),
       ("weights", "tensor:float", "weights in the node's kernel_layout"),
       ("bias", "tensor:float", "one per output channel")),
    _k("conv1d", "Conv1dRow", "conv1d",
       "depthwise one-dimensional convolution over time of the convolution modules",
       ("channels", "int32_t", ""),
       ("in_len", "int32_t", "columns of p0"),
       ("out_len", "int32_t", "T"),
       ("taps", "int32_t", "kernel width"),
       ("border", "int32_t", "zero columns on each side (0: none)"),
       ("scaled_add", "bool", "y = fma(scale[c][t], conv, p1)"),
       ("scratch_bytes", "int64_t", ""),
       ("weights", "tensor:float", "[channels][1][taps]"),
       ("bias", "tensor:float", "[channels]"),
       ("scale", "tensor:float", "[channels][T], or none")),
    _k("conv_activation", "ConvActivationRow", "conv_activation",
       "shifted softplus (offset 1) with channel-major to frame-major transposition",
       ("channels", "int32_t", ""),
       ("frames", "int32_t", "")),
    _k("masked_score", "MaskedScoreRow", "attention_scores",
       "query-key scores plus the relative-position score of their distance; masked keys get a "
       "fixed score",
       ("heads", "int32_t", ""),
       ("frames", "int32_t", "T queries"),
       ("keys", "int32_t", "N"),
       ("positions", "int32_t", "R = N + T - 1"),
       ("masked_score", "float", "the score of an excluded key")),
    _k("batch_matmul", "BatchMatmulRow", "batch_matmul",
       "A times B transposed per batch: 16-lane fused sums added in lane order, tiled, with per-tile "
       "scratch; or, with a built-in B table, 4 rounded products added in order",
       ("batches", "int32_t", ""),
       ("rows", "int32_t", "M, rows of A"),
       ("cols", "int32_t", "rows of B: the output's columns"),
       ("depth", "int32_t", "K, the reduction"),
       ("tile_rows", "int32_t", "rows of a tile (positional: query rows of a unit)"),
       ("tile_cols", "int32_t", "columns of a tile (positional: 1)"),
       ("units", "int32_t", ""),
       ("scratch_bytes", "int64_t", "per unit (0: none)"),
       ("table", "tensor:float", "the built-in B [batches][cols][depth], or none")),
    _k("softmax", "SoftmaxRow", "softmax", "row softmax: maximum, exponentials, sum, true division",
       ("rows", "int32_t", "units"),
       ("width", "int32_t", "N")),
    _k("nonlin_values", "NonlinValuesRow", "nonlinear_attention",
       "the cached value rows, then x * tanh(s) of the new frames (both tanh branches evaluated)",
       ("cache", "int32_t", "L"),
       ("frames", "int32_t", "T"),
       ("width", "int32_t", "values per row"),
       ("s_offset", "int32_t", "column of s in a projection row"),
       ("x_offset", "int32_t", "column of x")),
    _k("nonlin_gate", "NonlinGateRow", "nonlinear_attention", "y times the mixture",
       ("frames", "int32_t", "T"),
       ("width", "int32_t", ""),
       ("y_offset", "int32_t", "column of y in a projection row")),
    _k("epilogue", "EpilogueRow", "epilogue",
       "dequantization of a dense product, bias + float(acc) * (s_x * w) as one fused multiply-add, "
       "with a fused tail",
       ("tail", "EpilogueTail", ""),
       ("rows", "int32_t", "T frames of the product"),
       ("width", "int32_t", "columns of the product"),
       ("cache", "int32_t", "rows (or columns) of cache before the new ones; 0: none"),
       ("step", "tensor:float", "w, the weight step of the dense layer that feeds it"),
       ("bias", "tensor:float", "one per product column"),
       ("bypass", "tensor:float", "the mid-layer bypass weights c, or none")),
    _k("mean_square", "MeanSquareRow", "normalization", "per-frame mean square after a bias",
       ("frames", "int32_t", ""),
       ("bias", "tensor:float", "b [80]")),
    _k("normalize", "NormalizeRow", "normalization",
       "scale by powf(ms, -0.5) * S, with the closing bypass and the combination",
       ("form", "NormForm", ""),
       ("out_rows", "int32_t", "units"),
       ("repeat", "int32_t", "output rows per source row"),
       ("S", "float", "the normalisation constant"),
       ("bypass", "tensor:float", "c [80], or none"),
       ("combine", "tensor:float", "g [80], or none")),
    _k("downsample", "DownsampleRow", "downsample", "fixed weighted sum of K consecutive frames",
       ("group", "int32_t", "K"),
       ("units", "int32_t", "output values"),
       ("weights", "float[4]", "one per frame of a group, earliest first")),
]

KIND_BY_NAME = {k.name: k for k in KINDS}

# Enumerations the rows use, in C++ declaration order.
ENUMS = {
    "ConvTail": ["kNone", "kShiftedSoftplus1", "kShiftedSoftplus4", "kResidual"],
    "ConvPlan": ["kStagedInput", "kDepthwiseTiles"],
    "NormForm": ["kFront", "kStackBypass", "kStackCombine"],
    "EpilogueTail": ["kPlain", "kResidual", "kBypass", "kCacheAppend", "kShiftedSoftplus4", "kGatedCache"],
}
