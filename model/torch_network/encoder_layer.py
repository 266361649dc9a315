"""One encoder stack's layer: attention weights shared by a nonlinear attention and two value
attentions, three feed-forward modules, two convolution modules, and the closing normalisation
and bypass. Streams are [B, T, 80] (batch, frame, channel); caches are [B, L, W] (attention) and
[B, 80, P] (convolution), oldest frame first."""

from dataclasses import dataclass
from typing import Dict, NamedTuple

import torch
import torch.nn.functional as F

from .arithmetic import (MASKED_SCORE, Arithmetic, bypass_mix, rms_factor, shifted_softplus_1,
                         shifted_softplus_4, tanh)
from .quantized_linear import QuantizedLinear, quantize_activation

CHANNELS = 80
HEADS = 4
QUERY_WIDTH = 32            # per head; keys alike
POSITION_WIDTH = 4          # per head
VALUE_WIDTH = 12            # per head
NONLINEAR_WIDTH = 60        # nonlinear attention values, attended with head 0's weights
KEYS = HEADS * QUERY_WIDTH  # 128 key values per frame
VALUES = HEADS * VALUE_WIDTH  # 48

# The layer's linear layers in the order the layer runs them: (name, in, out). Layer j of stack
# s (j from 1) is the encoder's dense layer 17 s + j.
LINEARS = (
    ("attention", 80, 272), ("ff1_in", 80, 72), ("ff1_out", 72, 80),
    ("nonlinear_in", 80, 180), ("nonlinear_out", 60, 80),
    ("value1_in", 80, 48), ("value1_out", 48, 80), ("conv1_in", 80, 160), ("conv1_out", 80, 80),
    ("ff2_in", 80, 96), ("ff2_out", 96, 80), ("value2_in", 80, 48), ("value2_out", 48, 80),
    ("conv2_in", 80, 160), ("conv2_out", 80, 80), ("ff3_in", 80, 120), ("ff3_out", 120, 80),
)

CACHES = ("key", "nonlin_attn", "val1", "val2", "conv1", "conv2")
CONVOLUTION_TENSORS = ("causal_weight", "causal_bias", "chunk_weight", "chunk_bias", "chunk_scale")


@dataclass(frozen=True)
class StackGeometry:
    index: int
    frames: int       # T, new frames per chunk
    history: int      # L, cached attention frames
    context: int      # P, cached convolution frames (also the chunk convolution's half width)
    norm_scale: str   # S of the closing normalisation

    @property
    def keys(self) -> int:  # N
        return self.history + self.frames

    @property
    def positions(self) -> int:  # R, relative positions
        return self.keys + self.frames - 1


class Mode(NamedTuple):
    quantized: bool
    ar: Arithmetic


class ConvolutionModule(torch.nn.Module):
    """Gated linear unit appended to the cache, a causal depthwise convolution over cache and
    new frames plus a scaled depthwise convolution over the new frames alone, then
    shifted_softplus_1."""

    def __init__(self, frames: int, context: int):
        super().__init__()
        self.context = context
        self.causal_weight = torch.nn.Parameter(torch.zeros(CHANNELS, 1, context + 1))
        self.causal_bias = torch.nn.Parameter(torch.zeros(CHANNELS))
        self.chunk_weight = torch.nn.Parameter(torch.zeros(CHANNELS, 1, 2 * context + 1))
        self.chunk_bias = torch.nn.Parameter(torch.zeros(CHANNELS))
        self.chunk_scale = torch.nn.Parameter(torch.ones(CHANNELS, frames))

    def forward(self, projected: torch.Tensor, cache: torch.Tensor, frame_mask: torch.Tensor,
                ar: Arithmetic):
        """projected [B, T, 160] (value half, gate half), cache [B, 80, P], frame_mask [B, T]
        (True: the frame's input is zeroed) -> (activated [B, T, 80], new cache [B, 80, P])."""
        value, gate = projected[..., :CHANNELS], projected[..., CHANNELS:]
        # The exponent is limited so neither value nor gradient overflows; below -88 the
        # kernels' sigmoid is 0 and this one about 1e-38.
        glu = value * (1.0 / (ar.exp(-gate.clamp(min=-88.0)) + 1.0))
        glu = torch.where(frame_mask.unsqueeze(-1), torch.zeros_like(glu), glu)
        joined = torch.cat([cache, glu.transpose(1, 2)], dim=2)          # [B, 80, P + T]
        causal = F.conv1d(joined, self.causal_weight, self.causal_bias, groups=CHANNELS)
        new_frames = joined[:, :, self.context:]
        chunk = F.conv1d(new_frames, self.chunk_weight, self.chunk_bias, padding=self.context,
                         groups=CHANNELS)
        combined = ar.fma(self.chunk_scale, chunk, causal)
        frames = combined.shape[2]
        return shifted_softplus_1(combined, ar).transpose(1, 2), joined[:, :, frames:]


class EncoderLayer(torch.nn.Module):
    def __init__(self, geometry: StackGeometry):
        super().__init__()
        g = self.geometry = geometry
        self.linear = torch.nn.ModuleDict(
            {name: QuantizedLinear(k, n) for name, k, n in LINEARS})
        self.positional_keys = torch.nn.Parameter(torch.zeros(HEADS, g.positions, POSITION_WIDTH))
        self.conv1 = ConvolutionModule(g.frames, g.context)
        self.conv2 = ConvolutionModule(g.frames, g.context)
        self.norm_bias = torch.nn.Parameter(torch.zeros(CHANNELS))
        self.bypass_weight = torch.nn.Parameter(torch.full((CHANNELS,), 0.5))
        self.mid_bypass_weight = torch.nn.Parameter(torch.full((CHANNELS,), 0.5))
        # Relative position r of query t and key j is (T - 1 - t) + j.
        t = torch.arange(g.frames).view(-1, 1)
        j = torch.arange(g.keys).view(1, -1)
        self.register_buffer("position_index", (g.frames - 1 - t) + j, persistent=False)

    def dense(self, name: str, x: torch.Tensor, mode: Mode, activation=None) -> torch.Tensor:
        return self.linear[name](x, mode.quantized, activation)

    def attention_weights(self, a, key_cache, key_mask, mode: Mode, activation):
        """Softmax weights [B, 4, T, N] over the cached keys and the new frames' keys, with
        query . key plus relative-position scores (no 1/sqrt scaling), masked keys at -1000."""
        B, T = a.shape[0], self.geometry.frames
        projected = self.dense("attention", a, mode, activation)          # [B, T, 272]
        queries = projected[..., :KEYS].reshape(B, T, HEADS, QUERY_WIDTH).transpose(1, 2)
        keys = torch.cat([key_cache, projected[..., KEYS:2 * KEYS]], dim=1)  # [B, N, 128]
        key_heads = keys.reshape(B, -1, HEADS, QUERY_WIDTH).transpose(1, 2)
        position_queries = projected[..., 2 * KEYS:].reshape(B, T, HEADS, POSITION_WIDTH)
        scores = torch.matmul(queries, key_heads.transpose(2, 3))        # [B, 4, T, N]
        position_scores = torch.matmul(position_queries.transpose(1, 2),
                                       self.positional_keys.transpose(1, 2))  # [B, 4, T, R]
        index = self.position_index.expand(B, HEADS, -1, -1)
        scores = scores + torch.gather(position_scores, 3, index)
        scores = torch.where(key_mask.view(B, 1, 1, -1),
                             torch.full_like(scores, MASKED_SCORE), scores)
        return softmax(scores, mode.ar), keys[:, T:]

    def nonlinear_attention(self, x, cache, weights, mode: Mode):
        projected = self.dense("nonlinear_in", x, mode)                  # [B, T, 180]
        s, v, y = torch.split(projected, NONLINEAR_WIDTH, dim=-1)
        values = torch.cat([cache, v * tanh(s, mode.ar)], dim=1)         # [B, N, 60]
        mixed = torch.matmul(weights[:, 0], values)                      # head 0: [B, T, 60]
        return self.dense("nonlinear_out", y * mixed, mode), values[:, self.geometry.frames:]

    def value_attention(self, which: str, x, cache, weights, mode: Mode):
        B, T = x.shape[0], self.geometry.frames
        values = torch.cat([cache, self.dense(f"value{which}_in", x, mode)], dim=1)  # [B, N, 48]
        heads = values.reshape(B, -1, HEADS, VALUE_WIDTH).transpose(1, 2)
        attended = torch.matmul(weights, heads)                          # [B, 4, T, 12]
        merged = attended.transpose(1, 2).reshape(B, T, VALUES)
        return self.dense(f"value{which}_out", merged, mode), values[:, T:]

    def feed_forward(self, which: str, x, mode: Mode, activation=None):
        hidden = shifted_softplus_4(self.dense(f"ff{which}_in", x, mode, activation), mode.ar)
        return self.dense(f"ff{which}_out", hidden, mode)

    def convolution(self, which: str, x, cache, frame_mask, mode: Mode):
        module = getattr(self, f"conv{which}")
        projected = self.dense(f"conv{which}_in", x, mode)
        activated, new_cache = module(projected, cache, frame_mask, mode.ar)
        return self.dense(f"conv{which}_out", activated, mode), new_cache

    def forward(self, a: torch.Tensor, caches: Dict[str, torch.Tensor], key_mask: torch.Tensor,
                mode: Mode):
        """a [B, T, 80], caches by CACHES name, key_mask [B, N] (True: excluded) ->
        (the layer's normalised output after the closing bypass [B, T, 80], new caches)."""
        ar = mode.ar
        # The layer input feeds two products; quantize it once.
        q = quantize_activation(a) if mode.quantized else None
        frame_mask = key_mask[:, self.geometry.history:]
        new = {}
        weights, new["key"] = self.attention_weights(a, caches["key"], key_mask, mode, q)
        r = a + self.feed_forward("1", a, mode, q)
        y, new["nonlin_attn"] = self.nonlinear_attention(r, caches["nonlin_attn"], weights, mode)
        r = r + y
        y, new["val1"] = self.value_attention("1", r, caches["val1"], weights, mode)
        r = r + y
        y, new["conv1"] = self.convolution("1", r, caches["conv1"], frame_mask, mode)
        r = r + y
        r = bypass_mix(a, r + self.feed_forward("2", r, mode), self.mid_bypass_weight, ar)
        y, new["val2"] = self.value_attention("2", r, caches["val2"], weights, mode)
        r = r + y
        y, new["conv2"] = self.convolution("2", r, caches["conv2"], frame_mask, mode)
        r = r + y
        r = r + self.feed_forward("3", r, mode)
        return self.close(r, a, ar), new

    def close(self, x: torch.Tensor, a: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
        """Normalisation, then the closing bypass with the layer input. Stack 0 keeps x * m
        unrounded inside a fused multiply-add; the slower stacks round it first."""
        m = rms_factor(x, self.norm_bias, self.geometry.norm_scale, ar)
        if self.geometry.index == 0:
            return ar.fma(self.bypass_weight, ar.fma(m, x, -a), a)
        return bypass_mix(a, x * m, self.bypass_weight, ar)

    def model_parameters(self):
        """(manifest name, parameter) of every trained tensor but the linear layers'."""
        s = f"encoder_stack{self.geometry.index}"
        yield f"{s}_positional_keys", self.positional_keys
        yield f"{s}_norm_bias", self.norm_bias
        yield f"{s}_bypass_weight", self.bypass_weight
        yield f"{s}_mid_bypass_weight", self.mid_bypass_weight
        for which in ("conv1", "conv2"):
            module = getattr(self, which)
            for field in CONVOLUTION_TENSORS:
                yield f"{s}_{which}_{field}", getattr(module, field)

    def dense_layers(self, first_index: int):
        """(dense index, layer) in the order the layer runs them."""
        return [(first_index + j, self.linear[name]) for j, (name, _, _) in enumerate(LINEARS)]


def softmax(scores: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    """exp(x - max) / sum over the last axis, a true division per element."""
    e = ar.exp(scores - scores.amax(-1, keepdim=True))
    return e / e.sum(-1, keepdim=True)
