"""The streaming encoder over whole utterances at once, for training.

Chunk by chunk, the encoder runs a few hundred small operations per chunk, and Python's overhead
per operation, not arithmetic, sets the pace of training. Every frame of the encoder depends only
on its own chunk and on what the caches hold of earlier frames, so the same function can be
computed for all chunks together:

- the convolutional front end runs over the whole row sequence: chunks of 45 rows every 32 rows
  overlap by exactly what the carried rows hold, and the first chunk's carried rows are zeros;
- frame-wise work (linear layers, normalisation, activations, bypasses, resampling) is the same;
- attention: each chunk's queries meet a window of the keys (and values) of the cached frames and
  its own frames, made by unfolding the frame axis after L frames of zeros that the key mask of
  the first chunks excludes, exactly as the engine's key mask excludes empty cache slots;
- the causal convolution runs over the whole sequence after P zero frames (the empty cache), the
  chunk convolution over each chunk alone.

Float mode only (the quantized layers quantize per call, that is per chunk; fine-tuning runs
chunk by chunk). The result equals streaming.encode up to the order of float32 sums.
"""

import torch
import torch.nn.functional as F

import paths  # noqa: F401  (makes torch_network importable)
import torch_network as tn
from torch_network.arithmetic import MASKED_SCORE, Arithmetic, bypass_mix, rms_factor, \
    shifted_softplus_1, shifted_softplus_4
from torch_network.embedding import CARRIED_ROWS, FRAME_WIDTH, OUT_FRAMES
from torch_network.encoder import DOWNSAMPLE_2, DOWNSAMPLE_4, DOWNSAMPLE_OUT, STACKS, \
    downsample, key_mask
from torch_network.encoder_layer import CHANNELS, HEADS, KEYS, NONLINEAR_WIDTH, POSITION_WIDTH, \
    QUERY_WIDTH, VALUE_WIDTH, VALUES, Mode, softmax
from streaming import CHUNK_ROWS, CHUNK_SHIFT


def _windows(x: torch.Tensor, history: int, frames: int) -> torch.Tensor:
    """x [B, F, W] -> [B, C, history + frames, W]: per chunk the last `history` frames before it
    (zeros before the start) and its own frames."""
    padded = F.pad(x, (0, 0, history, 0))
    return padded.unfold(1, history + frames, frames).transpose(2, 3)


def _chunk_masks(chunks: int, stride: int) -> torch.Tensor:
    """[C, N] bool, True for a key slot the engine's key mask excludes in chunk c."""
    lens = torch.arange(chunks) * STACKS[0].frames
    return key_mask(lens)[:, ::stride]


def _embed(embed, x: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    """x [B, R, 80] (R = 45 + 32 k) -> frames [B, 16 (k + 1), 2432]."""
    rows = embed.new_rows(x, ar)                                   # [B, 128, 19 + 16 k, 19]
    joined = F.pad(rows, (0, 0, CARRIED_ROWS, 0))                  # the first chunk's zero rows
    h = shifted_softplus_4(embed.pointwise1(embed.depthwise(joined)), ar)
    count = h.shape[2]
    h = embed.pointwise2(h) + rows[:, :, :count]
    return h.permute(0, 2, 1, 3).reshape(x.shape[0], count, FRAME_WIDTH)


def _attention_weights(layer, a, masks, mode: Mode):
    """Softmax weights [B, C, 4, T, N] and each chunk's window of keys."""
    g = layer.geometry
    B, Fr = a.shape[0], a.shape[1]
    T, N = g.frames, g.keys
    C = Fr // T
    projected = layer.dense("attention", a, mode)                   # [B, F, 272]
    queries = projected[..., :KEYS].reshape(B, C, T, HEADS, QUERY_WIDTH).transpose(2, 3)
    keys = _windows(projected[..., KEYS:2 * KEYS], g.history, T)    # [B, C, N, 128]
    key_heads = keys.reshape(B, C, N, HEADS, QUERY_WIDTH).transpose(2, 3)  # [B, C, 4, N, 32]
    position_queries = projected[..., 2 * KEYS:].reshape(B, C, T, HEADS, POSITION_WIDTH)
    scores = torch.matmul(queries, key_heads.transpose(3, 4))       # [B, C, 4, T, N]
    position_scores = torch.matmul(position_queries.transpose(2, 3),
                                   layer.positional_keys.transpose(1, 2))  # [B, C, 4, T, R]
    index = layer.position_index.expand(B, C, HEADS, -1, -1)
    scores = scores + torch.gather(position_scores, 4, index)
    scores = torch.where(masks.view(1, C, 1, 1, N), torch.full_like(scores, MASKED_SCORE), scores)
    return softmax(scores, mode.ar)


def _nonlinear_attention(layer, x, weights, mode: Mode):
    g = layer.geometry
    B, Fr = x.shape[0], x.shape[1]
    projected = layer.dense("nonlinear_in", x, mode)
    s, v, y = torch.split(projected, NONLINEAR_WIDTH, dim=-1)
    values = _windows(v * torch.tanh(s), g.history, g.frames)      # [B, C, N, 60]
    mixed = torch.matmul(weights[:, :, 0], values).reshape(B, Fr, NONLINEAR_WIDTH)
    return layer.dense("nonlinear_out", y * mixed, mode)


def _value_attention(layer, which: str, x, weights, mode: Mode):
    g = layer.geometry
    B, Fr = x.shape[0], x.shape[1]
    T, N = g.frames, g.keys
    C = Fr // T
    values = _windows(layer.dense(f"value{which}_in", x, mode), g.history, T)  # [B, C, N, 48]
    heads = values.reshape(B, C, N, HEADS, VALUE_WIDTH).transpose(2, 3)
    attended = torch.matmul(weights, heads)                          # [B, C, 4, T, 12]
    merged = attended.transpose(2, 3).reshape(B, Fr, VALUES)
    return layer.dense(f"value{which}_out", merged, mode)


def _convolution(layer, which: str, x, mode: Mode):
    module = getattr(layer, f"conv{which}")
    g = layer.geometry
    B, Fr = x.shape[0], x.shape[1]
    T, P = g.frames, g.context
    C = Fr // T
    projected = layer.dense(f"conv{which}_in", x, mode)
    value, gate = projected[..., :CHANNELS], projected[..., CHANNELS:]
    glu = (value * torch.sigmoid(gate)).transpose(1, 2)              # [B, 80, F]
    causal = F.conv1d(F.pad(glu, (P, 0)), module.causal_weight, module.causal_bias,
                      groups=CHANNELS)
    per_chunk = glu.reshape(B, CHANNELS, C, T).permute(0, 2, 1, 3).reshape(B * C, CHANNELS, T)
    chunk = F.conv1d(per_chunk, module.chunk_weight, module.chunk_bias, padding=P,
                     groups=CHANNELS) * module.chunk_scale
    chunk = chunk.reshape(B, C, CHANNELS, T).permute(0, 2, 1, 3).reshape(B, CHANNELS, Fr)
    activated = shifted_softplus_1(causal + chunk, mode.ar).transpose(1, 2)
    return layer.dense(f"conv{which}_out", activated, mode)


def _layer(layer, a: torch.Tensor, masks: torch.Tensor, mode: Mode) -> torch.Tensor:
    """The layer of encoder_layer.EncoderLayer.forward over all chunks."""
    ar = mode.ar
    weights = _attention_weights(layer, a, masks, mode)
    r = a + layer.feed_forward("1", a, mode)
    r = r + _nonlinear_attention(layer, r, weights, mode)
    r = r + _value_attention(layer, "1", r, weights, mode)
    r = r + _convolution(layer, "1", r, mode)
    r = bypass_mix(a, r + layer.feed_forward("2", r, mode), layer.mid_bypass_weight, ar)
    r = r + _value_attention(layer, "2", r, weights, mode)
    r = r + _convolution(layer, "2", r, mode)
    r = r + layer.feed_forward("3", r, mode)
    return layer.close(r, a, ar)


def encode(encoder: tn.Encoder, x: torch.Tensor) -> torch.Tensor:
    """x [B, R, 80] (R = 45 + 32 k) -> encoder frames [B, 8 (k + 1), 160], as streaming.encode."""
    if (x.shape[1] - CHUNK_ROWS) % CHUNK_SHIFT or x.shape[1] < CHUNK_ROWS:
        raise ValueError(f"{x.shape[1]} rows are not 45 + 32 k")
    if encoder.quantized:
        raise ValueError("the whole-utterance encoder runs the float layers only")
    mode = Mode(False, Arithmetic(False))
    chunks = (x.shape[1] - CHUNK_ROWS) // CHUNK_SHIFT + 1
    frames = _embed(encoder.embed, x, mode.ar)
    assert frames.shape[1] == chunks * OUT_FRAMES
    y = encoder.front(frames, False)
    stream = y * rms_factor(y, encoder.front_norm_bias, tn.encoder.FRONT_NORM_SCALE, mode.ar)
    layer_input = stream
    for g, layer in zip(STACKS, encoder.layers):
        stride = STACKS[0].frames // g.frames
        u = _layer(layer, layer_input, _chunk_masks(chunks, stride), mode)
        if g.index == 0:
            stream = u
        else:
            repeated = u.repeat_interleave(stride, dim=1)
            stream = encoder.mix(stream, repeated, encoder.combine_weight[g.index - 1], mode.ar)
        if g.index + 1 < len(STACKS):
            weights = DOWNSAMPLE_2 if g.index == 0 else DOWNSAMPLE_4
            layer_input = downsample(stream, weights, mode.ar)
    return encoder.output(downsample(stream, DOWNSAMPLE_OUT, mode.ar), False)
