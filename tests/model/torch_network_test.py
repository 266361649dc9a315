#!/usr/bin/env python3
"""Checks of the PyTorch networks (model/torch_network): shapes of the encoder's 21 outputs, state
carried from chunk to chunk, float against quantized linear layers, the quantizer's and the
dequantization's arithmetic against plain references and worked values, one stack layer against a
plain numpy reference, the export round trip, gradients, the first chunk's key mask and batch
independence. Runs under CTest; exits 77 (skipped) without python3-torch."""

import os
import sys
import tempfile
import unittest
from decimal import ROUND_HALF_UP, Decimal
from fractions import Fraction

sys.dont_write_bytecode = True
try:
    import numpy as np
    import torch
except ImportError as missing:
    print(f"TorchNetwork skipped: {missing.name} is not installed (python3-torch, python3-numpy)")
    sys.exit(77)

import torch_network as tn  # noqa: E402
from torch_network import arithmetic as ar_mod  # noqa: E402
from torch_network import quantized_linear as ql  # noqa: E402
from torch_network.arithmetic import Arithmetic  # noqa: E402
from torch_network.encoder import downsample, key_mask  # noqa: E402

torch.set_num_threads(1)
EXACT, PLAIN = Arithmetic(True), Arithmetic(False)
INV_255 = np.frombuffer(np.uint32(0x3B808081).tobytes(), np.float32)[0]


def f32(v):
    return np.float32(v)


def bits(v) -> int:
    return int(np.asarray(v, dtype=np.float32).view(np.uint32))


def fma_reference(a, b, c) -> np.float32:
    """a * b + c rounded once to float32 (nearest, ties to even), in exact rational arithmetic."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    near = np.float32(float(exact))
    candidates = [near, np.nextafter(near, np.float32(-np.inf)),
                  np.nextafter(near, np.float32(np.inf))]
    return min(candidates, key=lambda v: (abs(Fraction(float(v)) - exact), bits(v) & 1))


def round_half_away_reference(v):
    if not np.isfinite(v):
        return v
    return int(Decimal(float(v)).quantize(Decimal(1), rounding=ROUND_HALF_UP))


def limit_code(v):
    """[0, 255] with NaN at 255, as minNum then maxNum."""
    return f32(255) if np.isnan(v) else min(max(v, f32(0)), f32(255))


def quantized_linear_reference(x, weight, step, bias):
    """The quantized layer for x [B, R, K] with plain numpy float32 steps, decimal rounding,
    int64 products and an exact fma."""
    out = np.empty(x.shape[:2] + (weight.shape[0],), np.float32)
    for b, sample in enumerate(x):
        maximum, minimum = sample.max(), sample.min()
        scale = (max(maximum, f32(0)) - min(minimum, f32(0))) * INV_255
        with np.errstate(divide="ignore", invalid="ignore"):
            zero_point = round_half_away_reference(limit_code(f32(0) - minimum / scale))
        codes = np.empty(sample.shape, np.int64)
        for index, value in np.ndenumerate(sample):
            with np.errstate(divide="ignore", invalid="ignore"):
                s = f32(round_half_away_reference(value / scale)) + f32(zero_point)
            codes[index] = int(limit_code(s)) - zero_point
        acc = (codes @ weight.astype(np.int64).T).astype(np.int32)
        factor = f32(scale * step)
        for index, a in np.ndenumerate(acc):
            out[(b,) + index] = fma_reference(f32(a), factor, bias[index[1]])
    return out


ATTENTION_CACHES = ("cached_key", "cached_nonlin", "cached_val")


def random_states(batch, generator, lens):
    """States with random caches and the given processed_lens."""
    states = []
    for name, s in zip(tn.STATE_NAMES, tn.initial_states(batch)):
        if name == "processed_lens":
            states.append(torch.tensor(lens, dtype=torch.int64))
        else:
            states.append(torch.randn(s.shape, generator=generator) * 0.5)
    return states


def select_stream(states, b):
    """Stream b of batched states (the batch axis is 1 for attention caches, else 0)."""
    out = []
    for name, s in zip(tn.STATE_NAMES, states):
        attention = name.startswith(ATTENTION_CACHES)
        out.append(s[:, b:b + 1] if attention else s[b:b + 1])
    return out


_NETWORKS = None


def networks():
    global _NETWORKS
    if _NETWORKS is None:
        _NETWORKS = tn.load_networks()
    return _NETWORKS


def run(encoder, x, states, quantized):
    encoder.configure(quantized)
    with torch.no_grad():
        return encoder(x, states)


def relative(a, b):
    return float((a - b).norm() / b.norm())


class EncoderOutputs(unittest.TestCase):
    def test_shapes_and_types_of_all_outputs(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(1)
        batch = 2
        x = torch.randn(batch, 45, 80, generator=g)
        shapes = tn.state_shapes(batch)
        expected_engine = {"cached_key_0": (128, 1, 128), "cached_nonlin_attn_1": (1, 1, 64, 60),
                           "cached_val2_2": (32, 1, 48), "cached_conv1_2": (1, 80, 7),
                           "embed_states": (1, 128, 3, 19), "processed_lens": (1,)}
        for name, shape in expected_engine.items():
            self.assertEqual(tn.state_shapes(1)[name], shape, name)
        for quantized in (False, True):
            out, new = run(encoder, x, tn.initial_states(batch), quantized)
            self.assertEqual(tuple(out.shape), (batch, 8, 160))
            self.assertEqual(out.dtype, torch.float32)
            self.assertEqual(len(new), 20)
            for name, state in zip(tn.STATE_NAMES, new):
                self.assertEqual(tuple(state.shape), shapes[name], name)
                self.assertEqual(state.dtype,
                                 torch.int64 if name == "processed_lens" else torch.float32, name)
                self.assertTrue(state.is_contiguous(), name)
            self.assertTrue(torch.isfinite(out).all())
            self.assertEqual(new[-1].tolist(), [16, 16])


class CarriedState(unittest.TestCase):
    def test_new_caches_are_the_newest_rows_of_old_and_new(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(2)
        x = torch.randn(1, 45, 80, generator=g)
        states = random_states(1, g, [40])
        _, new = run(encoder, x, states, False)
        old, new = dict(zip(tn.STATE_NAMES, states)), dict(zip(tn.STATE_NAMES, new))
        for s, (T, L, P) in enumerate([(16, 128, 15), (8, 64, 15), (4, 32, 7)]):
            for cache in ("key", "val1", "val2"):
                name = f"cached_{cache}_{s}"
                self.assertTrue(torch.equal(new[name][:L - T], old[name][T:]), name)
            name = f"cached_nonlin_attn_{s}"
            self.assertTrue(torch.equal(new[name][:, :, :L - T], old[name][:, :, T:]), name)
            for cache in ("conv1", "conv2"):
                name = f"cached_{cache}_{s}"
                kept = max(P - T, 0)
                self.assertTrue(torch.equal(new[name][..., :kept], old[name][..., P - kept:]), name)
        self.assertEqual(new["processed_lens"].tolist(), [56])

    def test_carried_front_end_rows_are_those_before_the_next_chunk(self):
        # The next chunk starts 32 feature frames later; its three carried rows are the rows a
        # chunk starting 6 frames earlier computes first.
        embed = networks()[0].embed
        g = torch.Generator().manual_seed(3)
        features = torch.randn(1, 77, 80, generator=g)
        with torch.no_grad():
            _, carried = embed(features[:, :45], torch.zeros(1, 128, 3, 19), PLAIN)
            rows = embed.new_rows(features[:, 26:71], PLAIN)
        torch.testing.assert_close(carried, rows[:, :, :3], rtol=1e-5, atol=1e-6)

    def test_fed_back_state_changes_the_next_chunk(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(4)
        chunks = [torch.randn(1, 45, 80, generator=g) for _ in range(2)]
        for quantized in (False, True):
            _, states = run(encoder, chunks[0], tn.initial_states(1), quantized)
            carried, _ = run(encoder, chunks[1], states, quantized)
            fresh = tn.initial_states(1)
            fresh[-1] = states[-1]
            forgotten, _ = run(encoder, chunks[1], fresh, quantized)
            self.assertGreater(relative(forgotten, carried), 1e-3)


class FloatAndQuantized(unittest.TestCase):
    def test_quantized_encoder_stays_near_the_float_encoder_over_chunks(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(5)
        outs = {}
        for quantized in (False, True):
            states, outs[quantized] = tn.initial_states(2), []
            g.manual_seed(5)
            for _ in range(3):
                x = torch.randn(2, 45, 80, generator=g) * 2
                out, states = run(encoder, x, states, quantized)
                outs[quantized].append(out)
        difference = relative(torch.stack(outs[True]), torch.stack(outs[False]))
        self.assertLess(difference, 0.03)
        self.assertGreater(difference, 1e-5)  # the modes do differ

    def test_quantized_layer_against_a_plain_reference(self):
        g = torch.Generator().manual_seed(6)
        layer = tn.QuantizedLinear(80, 16)
        with torch.no_grad():
            layer.weight.copy_(torch.randint(-127, 128, (16, 80), generator=g).float())
            layer.step.fill_(0.0017)
            layer.bias.copy_(torch.randn(16, generator=g) * 0.1)
        x = torch.randn(3, 4, 80, generator=g)
        x[1] = torch.rand(4, 80, generator=g) + 0.5     # all positive: the zero point is 0
        x[2] = 0.0                                        # scale 0: bias only
        with torch.no_grad():
            y = layer(x, quantized=True)
        expected = quantized_linear_reference(
            x.numpy(), layer.weight.detach().numpy().astype(np.int64), f32(layer.step.item()),
            layer.bias.detach().numpy())
        self.assertTrue(np.array_equal(y.numpy().view(np.uint32), expected.view(np.uint32)))
        torch.testing.assert_close(y[2], layer.bias.detach().expand(4, 16), rtol=0, atol=0)
        with torch.no_grad():
            self.assertLess(relative(y[:2], layer(x[:2])), 0.02)


class QuantizerArithmetic(unittest.TestCase):
    def test_scale_worked_values(self):
        cases = [  # (maximum, minimum, bits of the scale)
            (5.0, -2.0, 0x3CE0E0E2), (3.0, 0.0, 0x3C40C0C2), (-1.0, 2.0, 0x00000000),
            (0.0, -7.0, bits(f32(7.0) * INV_255)), (0.0, 0.0, 0)]
        for maximum, minimum, expected in cases:
            scale = ql.range_scale(torch.tensor(maximum), torch.tensor(minimum))
            self.assertEqual(bits(scale.numpy()), expected, (maximum, minimum))

    def test_code_worked_values(self):
        cases = [  # (scale, minimum, values, codes)
            (0.5, -10.25, [0.25, -0.25, -10.25, 0.75, 117.25, 200.0, float("nan"), float("inf"),
                           -float("inf"), 0.0], [1, -1, -21, 2, 234, 234, 234, 234, -21, 0]),
            (float(np.frombuffer(np.uint32(0x3CE0E0E2).tobytes(), np.float32)[0]), -2.0,
             [1.0, -2.0, 5.0, 5.0], [36, -73, 182, 182]),
            (0.0, 0.0, [0.0, 0.0], [0, 0]),
        ]
        for scale, minimum, values, codes in cases:
            got = ql.quantize_codes(torch.tensor(values), torch.tensor(scale),
                                    torch.tensor(minimum))
            self.assertEqual(got.tolist(), codes, (scale, minimum))

    def test_activation_of_the_worked_example(self):
        q = ql.quantize_activation(torch.tensor([[[1.0, -2.0, 5.0, 5.0]]]))
        self.assertEqual(q.codes.tolist(), [[[36, -73, 182, 182]]])
        self.assertEqual(bits(q.scale.numpy()[0]), 0x3CE0E0E2)

    def test_rounding_halves_away_from_zero(self):
        values = [20.5, -20.5, 2.5, -0.5, 0.49999997, -0.49999997, 1.5, 8388607.5, 0.0]
        got = ql.round_half_away(torch.tensor(values)).tolist()
        self.assertEqual(got, [round_half_away_reference(f32(v)) for v in values])

    def test_dequantization_is_one_fused_multiply_add_after_converting_the_sum(self):
        g = np.random.default_rng(7)
        acc = g.integers(-3_000_000, 3_000_000, 2000)
        factor = (g.uniform(1e-6, 1e-3, 2000)).astype(np.float32)
        bias = g.uniform(-0.2, 0.2, 2000).astype(np.float32)
        got = ql.dequantize(torch.from_numpy(acc), torch.from_numpy(factor), torch.from_numpy(bias))
        expected = np.array([fma_reference(f32(a), f, b) for a, f, b in zip(acc, factor, bias)])
        self.assertTrue(np.array_equal(got.numpy().view(np.uint32), expected.view(np.uint32)))
        unfused = f32(acc) * factor + bias
        self.assertFalse(np.array_equal(unfused, expected))  # the cases tell fma apart
        # Above 2^24 the sum is rounded to float32 before the fused multiply-add.
        one = ql.dequantize(torch.tensor([16777217]), torch.tensor(1.0), torch.tensor(0.5))
        self.assertEqual(one.item(), 16777216.0)

    def test_integer_product_is_exact_and_wraps_to_int32(self):
        codes = torch.full((1, 2432), -255.0)
        weights = torch.full((3, 2432), -127.0)
        self.assertEqual(ql.integer_product(codes, weights).tolist(), [[78_760_320] * 3])
        big = torch.tensor([[255.0] * 2]), torch.tensor([[2.0 ** 31 / 255] * 2]).round()
        wrapped = ql.integer_product(*big).item()
        self.assertTrue(-2 ** 31 <= wrapped < 2 ** 31)


class LayerArithmetic(unittest.TestCase):
    def test_activation_worked_values(self):
        one, four = ar_mod.shifted_softplus_1, ar_mod.shifted_softplus_4
        cases = [  # (function, x, expected, tolerance)
            (one, 0.0, 0.0, 3e-8), (four, 0.0, -0.0168500, 1e-7), (one, -10.0, 0.4867550, 1e-6),
            (one, 1.0, 0.2998855, 1e-6), (one, 100.0, 90.686737, 0), (one, -200.0, 15.686738, 0),
            (four, 4.0, 0.3381472, 1e-6), (four, 100.0, 87.965, 0), (four, -200.0, 15.965, 0),
        ]
        for flavour in (EXACT, PLAIN):
            for function, x, expected, tolerance in cases:
                got = function(torch.tensor([x]), flavour).item()
                self.assertLessEqual(abs(got - float(f32(expected))), tolerance,
                                     (function.__name__, x))

    def test_activation_gradient_is_the_logistic_less_the_slope(self):
        # At the offset itself too: there a max(z, 0) taken as relu once gave half the gradient.
        for function, offset in ((ar_mod.shifted_softplus_1, 1.0), (ar_mod.shifted_softplus_4, 4.0)):
            x = torch.tensor([offset, offset - 1e-3, offset + 1e-3, offset - 30.0, offset + 30.0,
                              -200.0, 100.0], requires_grad=True)
            for flavour in (EXACT, PLAIN):
                grad, = torch.autograd.grad(function(x, flavour).sum(), x)
                expected = torch.sigmoid(x.detach() - offset) - float(ar_mod.SLOPE)
                torch.testing.assert_close(grad, expected, rtol=0, atol=1e-6)

    def test_tanh_worked_values(self):
        values = [0.0, -0.0, 1e-8, -1e-8, 9.0, -9.0, 50.0, -50.0, 0.5]
        got = ar_mod.tanh(torch.tensor(values), EXACT)
        self.assertEqual(got[:8].tolist(), [0.0, 0.0, 0.0, -0.0, 1.0, -1.0, 1.0, -1.0])
        self.assertEqual(bits(got[0].numpy()), 0)     # +0.0 for -0.0 too
        self.assertEqual(bits(got[1].numpy()), 0)
        self.assertAlmostEqual(got[8].item(), np.tanh(0.5), places=6)
        self.assertTrue(torch.isnan(ar_mod.tanh(torch.tensor([float("nan")]), EXACT)).all())

    def test_downsampling_worked_values(self):
        ones = torch.ones(1, 16, 80)
        weights = [(tn.encoder.DOWNSAMPLE_2, 1 - 2 ** -24), (tn.encoder.DOWNSAMPLE_4, 1 - 2 ** -23),
                   (tn.encoder.DOWNSAMPLE_OUT, 1.0)]
        for w, expected in weights:
            got = downsample(ones, w, EXACT)
            self.assertTrue((got == expected).all(), w)
        negative_zero = downsample(torch.full((1, 16, 80), -0.0), tn.encoder.DOWNSAMPLE_2, EXACT)
        self.assertTrue((negative_zero.numpy().view(np.uint32) == 0).all())

    def test_normalisation_factor(self):
        bias = torch.linspace(-1, 1, 80)
        factor = ar_mod.rms_factor((bias + 1.0).view(1, 80), bias, "0.34161383", EXACT)
        self.assertEqual(factor.item(), float(f32("0.34161383")))
        self.assertTrue(torch.isinf(ar_mod.rms_factor(bias.view(1, 80), bias, "0.5", EXACT)).all())

    def test_key_mask_worked_values(self):
        cases = [(0, 128, 64, 32), (16, 112, 56, 28), (127, 1, 1, 1), (128, 0, 0, 0),
                 (500, 0, 0, 0), (-3, 128, 64, 32)]
        mask = key_mask(torch.tensor([c[0] for c in cases]))
        for row, (lens, stack0, stack1, stack2) in zip(mask, cases):
            for stride, masked in ((1, stack0), (2, stack1), (4, stack2)):
                m = row[::stride]
                self.assertEqual(m.tolist(), [True] * masked + [False] * (len(m) - masked), lens)


def stack_layer_reference(layer, a, caches, mask):
    """One stack layer in float mode, plain numpy float64 loops over heads, frames and keys."""
    g = layer.geometry
    T, L, P = g.frames, g.history, g.context
    p = {name: t.detach().double().numpy() for name, t in layer.named_parameters()}

    def lin(name, x):
        weight = p[f"linear.{name}.weight"] * p[f"linear.{name}.step"]
        return x @ weight.T + p[f"linear.{name}.bias"]

    def ssp(x, offset, constant):
        return np.logaddexp(0.0, x - offset) - 0.08 * x - constant

    projected = lin("attention", a)
    keys = np.vstack([caches["key"], projected[:, 128:256]])
    weights = np.zeros((4, T, L + T))
    for h in range(4):
        for t in range(T):
            for j in range(L + T):
                score = projected[t, 32 * h:32 * h + 32] @ keys[j, 32 * h:32 * h + 32]
                position_query = projected[t, 256 + 4 * h:260 + 4 * h]
                score += position_query @ p["positional_keys"][h, T - 1 - t + j]
                weights[h, t, j] = -1000.0 if mask[j] else score
            e = np.exp(weights[h, t] - weights[h, t].max())
            weights[h, t] = e / e.sum()
    new = {"key": keys[T:]}
    r = a + lin("ff1_out", ssp(lin("ff1_in", a), 4.0, 0.035))
    nl = lin("nonlinear_in", r)
    values = np.vstack([caches["nonlin_attn"], nl[:, 60:120] * np.tanh(nl[:, :60])])
    r = r + lin("nonlinear_out", nl[:, 120:] * (weights[0] @ values))
    new["nonlin_attn"] = values[T:]

    def value_attention(which, r):
        values = np.vstack([caches[f"val{which}"], lin(f"value{which}_in", r)])
        merged = np.zeros((T, 48))
        for h in range(4):
            merged[:, 12 * h:12 * h + 12] = weights[h] @ values[:, 12 * h:12 * h + 12]
        new[f"val{which}"] = values[T:]
        return r + lin(f"value{which}_out", merged)

    def convolution(which, r):
        c = f"conv{which}"
        projected = lin(f"{c}_in", r)
        glu = projected[:, :80] / (1.0 + np.exp(-projected[:, 80:]))
        joined = np.hstack([caches[c], glu.T])                      # [80, P + T]
        padded = np.pad(joined[:, P:], ((0, 0), (P, P)))
        out = np.zeros((80, T))
        for ch in range(80):
            for t in range(T):
                causal = joined[ch, t:t + P + 1] @ p[f"{c}.causal_weight"][ch, 0]
                chunk = padded[ch, t:t + 2 * P + 1] @ p[f"{c}.chunk_weight"][ch, 0]
                causal += p[f"{c}.causal_bias"][ch]
                chunk += p[f"{c}.chunk_bias"][ch]
                out[ch, t] = causal + p[f"{c}.chunk_scale"][ch, t] * chunk
        new[c] = joined[:, T:]
        return r + lin(f"{c}_out", ssp(out.T, 1.0, 0.3132617))

    r = value_attention("1", r)
    r = convolution("1", r)
    z = r + lin("ff2_out", ssp(lin("ff2_in", r), 4.0, 0.035))
    r = a + p["mid_bypass_weight"] * (z - a)
    r = value_attention("2", r)
    r = convolution("2", r)
    r = r + lin("ff3_out", ssp(lin("ff3_in", r), 4.0, 0.035))
    d = r - p["norm_bias"]
    m = (d * d).mean(-1, keepdims=True) ** -0.5 * float(g.norm_scale)
    return a + p["bypass_weight"] * (r * m - a), new


def front_end_reference(embed, x, carried):
    """The convolutional front end of one stream in numpy float64: x [45, 80], carried
    [128, 3, 19] -> (frames [16, 2432], new carried rows)."""
    p = {name: t.detach().double().numpy() for name, t in embed.named_parameters()}
    windows = np.lib.stride_tricks.sliding_window_view

    def conv(h, name, stride, pad_columns=0, groups=False):
        h = np.pad(h, ((0, 0), (0, 0), (pad_columns, pad_columns)))
        w = p[f"{name}.weight"]
        win = windows(h, w.shape[2:], axis=(1, 2))[:, ::stride[0], ::stride[1]]  # [C, H, W, kh, kw]
        if groups:
            return np.einsum("chwij,cij->chw", win, w[:, 0]) + p[f"{name}.bias"][:, None, None]
        return np.einsum("chwij,ocij->ohw", win, w) + p[f"{name}.bias"][:, None, None]

    def ssp(v, offset, constant):
        return np.logaddexp(0.0, v - offset) - 0.08 * v - constant

    h = ssp(conv(x[None], "conv0", (1, 1), 1), 1.0, 0.3132617)
    h = ssp(conv(h, "conv1", (2, 2)), 1.0, 0.3132617)
    rows = ssp(conv(h, "conv2", (1, 2)), 1.0, 0.3132617)            # [128, 19, 19]
    joined = np.concatenate([carried, rows], axis=1)                 # [128, 22, 19]
    h = conv(joined, "depthwise", (1, 1), 3, groups=True)
    h = ssp(np.einsum("oc,chw->ohw", p["pointwise1.weight"][:, :, 0, 0], h)
            + p["pointwise1.bias"][:, None, None], 4.0, 0.035)
    h = np.einsum("oc,chw->ohw", p["pointwise2.weight"][:, :, 0, 0], h) \
        + p["pointwise2.bias"][:, None, None] + rows[:, :16]
    frames = np.array([[h[n // 19, t, n % 19] for n in range(2432)] for t in range(16)])
    return frames, joined[:, 16:19]


def encoder_reference(encoder, x, states):
    """The float encoder for one stream (B = 1) in numpy float64."""
    named = {n: s.double().numpy() for n, s in zip(tn.STATE_NAMES, states)}
    p = {name: t.detach().double().numpy() for name, t in encoder.named_parameters()}
    frames, new = front_end_reference(encoder.embed, x[0].double().numpy(),
                                      named["embed_states"][0])
    new = {"embed_states": new[None]}
    y = frames @ (p["front.weight"] * p["front.step"]).T + p["front.bias"]
    d = y - p["front_norm_bias"]
    stream = y * ((d * d).mean(-1, keepdims=True) ** -0.5 * 0.22316794)
    lens = int(named["processed_lens"][0])
    mask = np.array([j < 128 and lens <= 127 - j for j in range(144)])

    def downsample(v, weights):
        k = len(weights)
        return sum(float(w) * v[j::k] for j, w in enumerate(weights))

    layer_input = stream
    for s, layer in enumerate(encoder.layers):
        caches = {c: named[f"cached_{c}_{s}"] for c in ("conv1", "conv2")}
        caches.update({c: named[f"cached_{c}_{s}"][:, 0] for c in ("key", "val1", "val2")})
        caches["nonlin_attn"] = named[f"cached_nonlin_attn_{s}"][0, 0]
        caches["conv1"], caches["conv2"] = caches["conv1"][0], caches["conv2"][0]
        u, new_caches = stack_layer_reference(layer, layer_input, caches, mask[::2 ** s])
        if s == 0:
            stream = u
        else:
            repeated = np.repeat(u, 2 ** s, axis=0)
            stream = stream + p[f"combine_weight.{s - 1}"] * (repeated - stream)
        for c, v in new_caches.items():
            new[f"cached_{c}_{s}"] = v
        if s < 2:
            weights = tn.encoder.DOWNSAMPLE_2 if s == 0 else tn.encoder.DOWNSAMPLE_4
            layer_input = downsample(stream, weights)
    output_weight = p["output.weight"] * p["output.step"]
    out = downsample(stream, tn.encoder.DOWNSAMPLE_OUT) @ output_weight.T + p["output.bias"]
    return out, new


class WholeEncoder(unittest.TestCase):
    def test_float_encoder_against_a_plain_reference(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(8)
        x = torch.randn(1, 45, 80, generator=g)
        states = random_states(1, g, [40])   # some cached keys admitted, older ones masked
        encoder.configure(False)
        with torch.no_grad():
            out, new = encoder(x, states)
        expected_out, expected_new = encoder_reference(encoder, x, states)
        np.testing.assert_allclose(out[0].numpy(), expected_out, rtol=1e-4, atol=2e-5)
        def attention(v):
            return v[:, 0]

        def channels(v):
            return v[0]

        layouts = {"key": attention, "val1": attention, "val2": attention, "conv1": channels,
                   "conv2": channels, "nonlin_attn": lambda v: v[0, 0], "embed_states": lambda v: v}
        for name, state in zip(tn.STATE_NAMES[:-1], new[:-1]):
            kind = name[len("cached_"):-2] if name.startswith("cached_") else name
            np.testing.assert_allclose(layouts[kind](state.numpy()), expected_new[name],
                                       rtol=1e-4, atol=2e-5, err_msg=name)


class ModelDataRoundTrip(unittest.TestCase):
    def test_export_writes_the_shipped_data_back_bit_for_bit(self):
        data = tn.ModelData()
        with tempfile.TemporaryDirectory() as directory:
            written = tn.export_model_data(networks(), directory)
            # Every tensor of the networks; the front-end check harness's own weights are not theirs.
            network_tensors = [n for n in data.manifest if not n.startswith("harness_")]
            self.assertEqual(sorted(written), sorted(network_tensors))
            for name in network_tensors:
                with open(data.path(name), "rb") as shipped:
                    with open(data.path(name, directory), "rb") as out:
                        self.assertEqual(shipped.read(), out.read(), name)

    def test_export_rounds_and_limits_the_weight_codes(self):
        encoder = tn.Encoder()
        layer = encoder.output
        with torch.no_grad():
            layer.weight[0, :5] = torch.tensor([3.6, -2.5, 2.5, 200.0, -130.2])
        codes = encoder.model_tensors()["encoder_dense_weight_52"]
        self.assertEqual(codes.dtype, np.float64)
        self.assertEqual(codes[0, :5].tolist(), [4, -3, 3, 127, -127])
        with tempfile.TemporaryDirectory() as directory:
            tn.export_model_data([encoder], directory)
            stored = np.fromfile(os.path.join(directory, "encoder_dense_weight_52.bin"), "<i2")
            self.assertEqual(stored[:5].tolist(), [4, -3, 3, 127, -127])

    def test_requantize_uses_the_full_code_range_and_keeps_the_real_weights(self):
        layer = tn.QuantizedLinear(4, 2)
        with torch.no_grad():
            layer.weight.copy_(torch.tensor([[0.5, -3.25, 1.0, 2.0], [0.0, 0.1, -0.2, 6.5]]))
            layer.step.fill_(0.01)
        real = layer.weight.detach() * layer.step.detach()
        layer.requantize_()
        self.assertAlmostEqual(layer.weight.abs().max().item(), 127.0, places=4)
        torch.testing.assert_close(layer.weight.detach() * layer.step.detach(), real)


class Gradients(unittest.TestCase):
    def test_every_parameter_gets_a_finite_gradient(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(9)
        x = torch.randn(2, 45, 80, generator=g)
        for quantized in (False, True):  # quantized: straight through the float layers
            encoder.configure(quantized)
            encoder.zero_grad(set_to_none=True)
            states = random_states(2, g, [0, 64])
            out, new = encoder(x, states)
            (out.square().sum() + sum(s.square().sum() for s in new[:-1])).backward()
            for name, parameter in encoder.named_parameters():
                self.assertIsNotNone(parameter.grad, name)
                self.assertTrue(torch.isfinite(parameter.grad).all(), name)
                self.assertGreater(parameter.grad.abs().max().item(), 0.0, name)
        encoder.zero_grad(set_to_none=True)

    def test_gradient_reaches_the_input_and_the_carried_state(self):
        encoder = networks()[0].configure(False)
        g = torch.Generator().manual_seed(10)
        x = torch.randn(1, 45, 80, generator=g, requires_grad=True)
        states = random_states(1, g, [200])
        for s in states[:-1]:
            s.requires_grad_(True)
        out, _ = encoder(x, states)
        out.sum().backward()
        self.assertGreater(x.grad.abs().max().item(), 0)
        for name, s in zip(tn.STATE_NAMES[:-1], states[:-1]):
            self.assertGreater(s.grad.abs().max().item(), 0, name)
        encoder.zero_grad(set_to_none=True)


class FirstChunk(unittest.TestCase):
    def test_with_processed_lens_0_the_attention_caches_change_nothing(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(11)
        x = torch.randn(1, 45, 80, generator=g)
        attention = [n.startswith(ATTENTION_CACHES) for n in tn.STATE_NAMES]
        for quantized in (False, True):
            zero = tn.initial_states(1)
            noisy = [torch.randn(s.shape, generator=g) if a else s for s, a in zip(zero, attention)]
            self.assertTrue(torch.equal(run(encoder, x, zero, quantized)[0],
                                        run(encoder, x, noisy, quantized)[0]))
            # Once the stream has history the same caches are read.
            for s in (zero, noisy):
                s[-1] = torch.tensor([128])
            self.assertFalse(torch.equal(run(encoder, x, zero, quantized)[0],
                                         run(encoder, x, noisy, quantized)[0]))


class BatchIndependence(unittest.TestCase):
    def test_a_stream_gives_the_same_result_alone_and_in_a_batch(self):
        encoder = networks()[0]
        g = torch.Generator().manual_seed(12)
        x = torch.randn(3, 45, 80, generator=g)
        x[0] *= 20  # a neighbour with a much wider range: a shared scale would show
        states = random_states(3, g, [0, 16, 300])
        # Quantized: batched and single products may differ in their last bits and flip a code,
        # which moves the result by about 1 %; a scale shared across the batch moves it by 30 %.
        for quantized, tolerance in ((False, 1e-5), (True, 0.05)):
            batched, new_batched = run(encoder, x, states, quantized)
            for b in range(3):
                alone, new_alone = run(encoder, x[b:b + 1], select_stream(states, b), quantized)
                self.assertLess(relative(batched[b:b + 1], alone), tolerance, (quantized, b))
                for name, s, t in zip(tn.STATE_NAMES, select_stream(new_batched, b), new_alone):
                    if name == "processed_lens":
                        self.assertTrue(torch.equal(s, t))
                    else:
                        self.assertLess(relative(s, t), tolerance, (quantized, b, name))

    def test_each_sample_is_quantized_with_its_own_scale(self):
        g = torch.Generator().manual_seed(13)
        x = torch.randn(3, 4, 80, generator=g) * torch.tensor([1.0, 10.0, 0.1]).view(3, 1, 1)
        together = ql.quantize_activation(x)
        for b in range(3):
            alone = ql.quantize_activation(x[b:b + 1])
            self.assertTrue(torch.equal(together.codes[b], alone.codes[0]))
            self.assertEqual(together.scale[b].item(), alone.scale[0].item())


class PredictionAndJoint(unittest.TestCase):
    def test_prediction_network_against_a_plain_reference(self):
        prediction = networks()[1]
        ids = torch.tensor([[-1, 5], [0, 5], [-1, -1], [196, 3], [7, 7]])
        with torch.no_grad():
            out = prediction(ids).double().numpy()
        table = prediction.embedding.detach().double().numpy()
        conv = prediction.conv_weight.detach().double().numpy()
        weight = prediction.projection_weight.detach().double().numpy()
        bias = prediction.projection_bias.detach().double().numpy()
        for n, row in enumerate(ids.tolist()):
            x = [table[i] if i >= 0 else np.zeros(160) for i in row]
            hidden = np.array([max(0.0, sum(conv[o, i, pos] * x[pos][4 * (o // 4) + i]
                                            for i in range(4) for pos in range(2)))
                               for o in range(160)])
            np.testing.assert_allclose(out[n], weight @ hidden + bias, rtol=1e-5, atol=1e-5)
        self.assertTrue(np.array_equal(out[2], bias.astype(np.float32)))  # no token: the bias
        self.assertEqual(tuple(prediction(ids.view(5, 1, 2)).shape), (5, 1, 160))
        with self.assertRaises(ValueError):
            prediction(torch.tensor([[0, 197]]))

    def test_joint_network_against_a_plain_reference(self):
        joiner = networks()[2]
        g = torch.Generator().manual_seed(14)
        encoder_frames = torch.randn(3, 160, generator=g)
        decoder_out = torch.randn(3, 160, generator=g)
        decoder_out[0] = -encoder_frames[0]                # sum 0: the bias
        decoder_out[1] = 10.0 - encoder_frames[1] + 1.0    # sum >= 10: tanh exactly 1
        with torch.no_grad():
            logits = joiner(encoder_frames, decoder_out)
        w, b = joiner.weight.detach().double().numpy(), joiner.bias.detach().double().numpy()
        total = (encoder_frames + decoder_out).double().numpy()
        np.testing.assert_allclose(logits.numpy(), np.tanh(total) @ w.T + b, rtol=1e-5, atol=1e-5)
        torch.testing.assert_close(logits[0], joiner.bias.detach(), rtol=0, atol=0)
        lattice = joiner(encoder_frames.view(3, 1, 160), decoder_out.view(1, 3, 160))
        self.assertEqual(tuple(lattice.shape), (3, 3, 197))


if __name__ == "__main__":
    unittest.main(verbosity=1)
