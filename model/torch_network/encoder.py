"""The streaming encoder: one chunk of 45 feature frames and the 20 state tensors in, 8 encoder
frames of 160 values and the 20 new state tensors out, batched over B independent streams.

State tensors, in order, with the batch on the axis that holds 1 in the single-stream engine
(so B = 1 gives exactly the engine's shapes):

    for each stack s = 0, 1, 2 (history L = 128, 64, 32; convolution context P = 15, 15, 7):
      cached_key_s          [L, B, 128]
      cached_nonlin_attn_s  [1, B, L, 60]
      cached_val1_s         [L, B, 48]
      cached_val2_s         [L, B, 48]
      cached_conv1_s        [B, 80, P]
      cached_conv2_s        [B, 80, P]
    embed_states            [B, 128, 3, 19]
    processed_lens          [B] int64 (stack-0 frames processed before this chunk)

Each new state is the input of the same name for the next chunk. Inputs: x [B, 45, 80];
outputs: encoder_out [B, 8, 160].
"""

from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

import encoder_network as net  # encoder/network/: the network description, the geometry's one place

from .arithmetic import Arithmetic, f32, rms_factor
from .embedding import CARRIED_ROWS, CHANNELS as EMBED_CHANNELS, FRAME_WIDTH, FREQUENCIES, \
    OUT_FRAMES, ConvEmbedding
from .encoder_layer import CACHES, CHANNELS, KEYS, NONLINEAR_WIDTH, VALUES, EncoderLayer, Mode, \
    StackGeometry
from .model_data import NamedParameters
from .quantized_linear import QuantizedLinear

STACKS = tuple(StackGeometry(st.index, frames=st.T, history=st.L, context=st.P, norm_scale=st.norm_scale)
               for st in net.STACKS)
FRONT_NORM_SCALE = net.FRONT_NORM_SCALE
OUTPUT_WIDTH = 160
FRAMES_PER_CHUNK = OUT_FRAMES  # processed_lens counts stack-0 frames

# Weighted sums of consecutive frames, first weight to the earliest frame.
DOWNSAMPLE_2, DOWNSAMPLE_4, DOWNSAMPLE_OUT = net.DOWNSAMPLE_2, net.DOWNSAMPLE_4, net.DOWNSAMPLE_OUT

LAYER_LINEARS = 17
OUTPUT_DENSE = 1 + LAYER_LINEARS * len(STACKS)  # 52; the front projection is 0


def state_names() -> List[str]:
    names = [f"cached_{cache}_{g.index}" for g in STACKS for cache in CACHES]
    return names + ["embed_states", "processed_lens"]


STATE_NAMES = state_names()


def _cache_width(cache: str) -> int:
    return {"key": KEYS, "nonlin_attn": NONLINEAR_WIDTH, "val1": VALUES, "val2": VALUES}[cache]


def state_shapes(batch: int) -> Dict[str, Tuple[int, ...]]:
    shapes = {}
    for g in STACKS:
        for cache in CACHES:
            name = f"cached_{cache}_{g.index}"
            if cache.startswith("conv"):
                shapes[name] = (batch, CHANNELS, g.context)
            elif cache == "nonlin_attn":
                shapes[name] = (1, batch, g.history, NONLINEAR_WIDTH)
            else:
                shapes[name] = (g.history, batch, _cache_width(cache))
    shapes["embed_states"] = (batch, EMBED_CHANNELS, CARRIED_ROWS, FREQUENCIES)
    shapes["processed_lens"] = (batch,)
    return shapes


def initial_states(batch: int = 1) -> List[torch.Tensor]:
    """The states of a fresh stream: zeros, processed_lens 0."""
    shapes = state_shapes(batch)
    return [torch.zeros(shapes[n], dtype=torch.int64 if n == "processed_lens" else torch.float32)
            for n in STATE_NAMES]


def _to_batch_major(name: str, state: torch.Tensor) -> torch.Tensor:
    """A cache in the layers' layout: [B, L, W] for attention caches, [B, 80, P] as given."""
    if "conv" in name:
        return state
    if "nonlin_attn" in name:
        return state[0]
    return state.transpose(0, 1)


def _from_batch_major(name: str, state: torch.Tensor) -> torch.Tensor:
    if "conv" in name:
        return state.contiguous()
    if "nonlin_attn" in name:
        return state.unsqueeze(0).contiguous()
    return state.transpose(0, 1).contiguous()


def key_mask(processed_lens: torch.Tensor) -> torch.Tensor:
    """[B, 144] bool, True for an excluded key: of stack 0's 128 cache slots (oldest first) only
    the newest processed_lens are admitted; the 16 new frames always are."""
    slot = torch.arange(STACKS[0].keys)
    newest_first = STACKS[0].history - 1 - slot
    return (slot < STACKS[0].history) & (processed_lens.view(-1, 1) <= newest_first)


def downsample(x: torch.Tensor, weights: Sequence[str], ar: Arithmetic) -> torch.Tensor:
    """[B, K*F, C] -> [B, F, C]: per group of K frames acc = fma(frame_j, w_j, acc) from +0."""
    B, frames, C = x.shape
    groups = x.reshape(B, frames // len(weights), len(weights), C)
    acc = torch.zeros_like(groups[:, :, 0])
    for j, w in enumerate(weights):
        acc = ar.fma(groups[:, :, j], f32(w), acc)
    return acc


class Encoder(NamedParameters, torch.nn.Module):
    """The encoder. `quantized` selects the linear layers' mode; `exact` (default: as quantized)
    the arithmetic flavour of the rest (see arithmetic.py)."""

    def __init__(self, quantized: bool = False, exact: Optional[bool] = None):
        super().__init__()
        self.embed = ConvEmbedding()
        self.front = QuantizedLinear(FRAME_WIDTH, CHANNELS)
        self.front_norm_bias = torch.nn.Parameter(torch.zeros(CHANNELS))
        self.layers = torch.nn.ModuleList(EncoderLayer(g) for g in STACKS)
        self.combine_weight = torch.nn.ParameterList(
            torch.nn.Parameter(torch.full((CHANNELS,), 0.5)) for _ in STACKS[1:])
        self.output = QuantizedLinear(CHANNELS, OUTPUT_WIDTH)
        self.configure(quantized, exact)

    def configure(self, quantized: bool, exact: Optional[bool] = None) -> "Encoder":
        self.quantized = quantized
        self.exact = quantized if exact is None else exact
        return self

    def forward(self, x: torch.Tensor, states: Sequence[torch.Tensor]):
        """x [B, 45, 80] and the 20 states (STATE_NAMES order) -> (encoder_out [B, 8, 160],
        the 20 new states in the same order)."""
        if len(states) != len(STATE_NAMES):
            raise ValueError(f"expected {len(STATE_NAMES)} state tensors, got {len(states)}")
        named = dict(zip(STATE_NAMES, states))
        mode = Mode(self.quantized, Arithmetic(self.exact))
        lens = named["processed_lens"]
        masks = key_mask(lens)
        new_states = {}

        frames, new_states["embed_states"] = self.embed(x, named["embed_states"], mode.ar)
        y = self.front(frames, mode.quantized)
        stream = y * rms_factor(y, self.front_norm_bias, FRONT_NORM_SCALE, mode.ar)

        layer_input = stream
        for g, layer in zip(STACKS, self.layers):
            caches = {c: _to_batch_major(c, named[f"cached_{c}_{g.index}"]) for c in CACHES}
            stride = STACKS[0].frames // g.frames
            u, new_caches = layer(layer_input, caches, masks[:, ::stride], mode)
            if g.index == 0:
                stream = u
            else:
                # Each slower frame repeated to the 16-frame rate, mixed per channel into it.
                repeated = u.repeat_interleave(stride, dim=1)
                stream = self.mix(stream, repeated, self.combine_weight[g.index - 1], mode.ar)
            for c in CACHES:
                new_states[f"cached_{c}_{g.index}"] = _from_batch_major(c, new_caches[c])
            if g.index + 1 < len(STACKS):
                weights = DOWNSAMPLE_2 if g.index == 0 else DOWNSAMPLE_4
                layer_input = downsample(stream, weights, mode.ar)

        out = self.output(downsample(stream, DOWNSAMPLE_OUT, mode.ar), mode.quantized)
        new_states["processed_lens"] = lens + FRAMES_PER_CHUNK
        new_states["embed_states"] = new_states["embed_states"].contiguous()
        return out, [new_states[n] for n in STATE_NAMES]

    @staticmethod
    def mix(e: torch.Tensor, u: torch.Tensor, g: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
        return ar.fma(g, u - e, e)

    # Model data

    def dense_layers(self) -> List[Tuple[int, QuantizedLinear]]:
        """(dense index, layer): the front projection 0, stack s's layers 17 s + 1 ... 17 s + 17
        in the order the layer runs them, the output projection 52."""
        dense = [(0, self.front)]
        for g, layer in zip(STACKS, self.layers):
            dense += layer.dense_layers(1 + LAYER_LINEARS * g.index)
        return dense + [(OUTPUT_DENSE, self.output)]

    def model_parameters(self):
        """(manifest name, parameter) of every encoder tensor of the model data."""
        yield from self.embed.model_parameters()
        yield "encoder_front_norm_bias", self.front_norm_bias
        for layer in self.layers:
            yield from layer.model_parameters()
        for g in STACKS[1:]:
            yield f"encoder_stack{g.index}_combine_weight", self.combine_weight[g.index - 1]
        for j, layer in self.dense_layers():
            yield f"encoder_dense_weight_{j}", layer.weight
            yield f"encoder_dense_step_{j}", layer.step
            yield f"encoder_dense_bias_{j}", layer.bias

    def model_tensors(self) -> Dict[str, np.ndarray]:
        """Every encoder tensor as a numpy array, the linear layers' weights as their integer
        codes (rounded, limited to [-127, 127])."""
        tensors = super().model_tensors()
        for j, layer in self.dense_layers():
            tensors[f"encoder_dense_weight_{j}"] = layer.weight_codes().numpy()
        return tensors
