#!/usr/bin/env python3
"""Writes the reference dumps of the front-end check harness: an independent float re-computation of
the encoder's convolutional front end, step by step, with the harness's own weights (the model data
tensors harness_*), on a fixed pseudo-random input chunk.

  make_reference_dumps.py OUT_DIR      writes input_x.raw (float32 [1,1,45,80]) and one raw float32
                                       file per step under the names the harness compares with
  ... --perturb NAME INDEX DELTA       the same with one weight changed (harness_NAME, flat index),
                                       so that a check against these dumps must fail

Elementwise steps are computed in float32 as the tensor operators define them; the convolutions and
the projection are summed in float64 and rounded once, so the dumps do not share the library's order
of float32 sums (they agree to the tolerance of the comparison). Needs python3-numpy.
"""
import os
import sys

import numpy as np

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "model"))
from manifest import read_manifest  # noqa: E402

SEED = 20261226
F = np.float32


def tensor(manifest, name):
    t = manifest[name]
    data = np.fromfile(os.path.join(ROOT, "model", "data", name + ".bin"), dtype="<f4")
    return data.reshape(t.shape)


def conv2d(x, w, b, stride=(1, 1), pad=(0, 0), groups=1):
    """NCHW convolution in float64, one rounding to float32."""
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    xp = np.zeros((n, c, h + 2 * pad[0], wd + 2 * pad[1]))
    xp[:, :, pad[0]:pad[0] + h, pad[1]:pad[1] + wd] = x
    ho = (h + 2 * pad[0] - kh) // stride[0] + 1
    wo = (wd + 2 * pad[1] - kw) // stride[1] + 1
    out = np.zeros((n, o, ho, wo))
    per_group = o // groups
    for oc in range(o):
        g = oc // per_group
        src = xp[:, g * cg:(g + 1) * cg]
        for r in range(kh):
            for s in range(kw):
                patch = src[:, :, r:r + stride[0] * ho:stride[0], s:s + stride[1] * wo:stride[1]]
                out[:, oc] += np.einsum("nchw,c->nhw", patch, w[oc, :, r, s].astype(np.float64))
        out[:, oc] += b[oc]
    return out.astype(F)


def softplus_part(t):
    """log(exp(-|0 - t|) + 1): |.| in float32, exp and log in float64 rounded to float32."""
    a = np.abs(F(0) - t).astype(F)
    e = np.exp(-a.astype(np.float64)).astype(F)
    return np.log((e + F(1)).astype(F).astype(np.float64)).astype(F)


def activation(x, offset, slope):
    """softplus(x - offset) - slope * x, operator by operator."""
    t = (x - F(offset)).astype(F)
    p = np.maximum(t, F(0))
    u = (p + softplus_part(t)).astype(F)
    return (u - (x * F(slope)).astype(F)).astype(F)


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 5) or (len(args) == 5 and args[1] != "--perturb"):
        sys.exit("usage: make_reference_dumps.py OUT_DIR [--perturb NAME INDEX DELTA]")
    out_dir = args[0]
    os.makedirs(out_dir, exist_ok=True)
    manifest = {t.name: t for t in read_manifest(os.path.join(ROOT, "model", "manifest.txt"))}
    w = {n[len("harness_"):]: tensor(manifest, n) for n in manifest if n.startswith("harness_")}
    if len(args) == 5:
        changed = w[args[2]].reshape(-1)
        changed[int(args[3])] += F(float(args[4]))
    x = np.random.default_rng(SEED).uniform(-6.0, 2.0, (1, 1, 45, 80)).astype(F)

    def dump(name, value):
        value.astype("<f4").tofile(os.path.join(out_dir, name))

    dump("input_x.raw", x)
    y = x
    for conv, stride, pad, prefix in (("conv0", (1, 1), (0, 1), "conv_conv.0"), ("conv4", (2, 2), (0, 0), "conv_conv.4"),
                                      ("conv7", (1, 2), (0, 0), "conv_conv.7")):
        c = conv2d(y, w[conv + "_weight"], w[conv + "_bias"], stride, pad)
        dump(prefix + "_Conv_output_0.raw", c)
        if conv == "conv7":
            y = activation(c, 1.0, 0.08)
            dump("conv_conv.9_Sub_2_output_0.raw", y)
            y = (y - F(0.3132617)).astype(F)
            dump("conv_conv.9_Sub_3_output_0.raw", y)
            break
        act = "conv_conv.3" if conv == "conv0" else "conv_conv.6"
        a = (c - F(1.0)).astype(F)
        dump(act + "_Sub_output_0.raw", a)
        b = np.maximum(F(0), a)
        dump(act + "_Max_output_0.raw", b)
        l = softplus_part(a)
        dump(act + "_Log_output_0.raw", l)
        b = (b + l).astype(F)
        dump(act + "_Add_1_output_0.raw", b)
        k = (c * F(0.08)).astype(F)
        dump(act + "_Mul_output_0.raw", k)
        e = (b - k).astype(F)
        dump(act + "_Sub_2_output_0.raw", e)
        y = (e - F(0.3132617)).astype(F)
        dump(act + "_Sub_3_output_0.raw", y)

    h = int(F(19.0) - F(3.0))
    r = y[:, :, 0:16]
    dump("Slice_output_0.raw", r)
    joined = np.concatenate([w["embed_states"], y], axis=2)
    dump("Concat_output_0.raw", joined)
    dump("new_embed_states.raw", joined[:, :, h:19])
    d = conv2d(joined, w["depthwise_weight"], w["depthwise_bias"], (1, 1), (0, 3), groups=128)
    dump("Conv_output_0.raw", d)

    p = conv2d(d, w["pointwise_conv1_weight"], w["pointwise_conv1_bias"])
    dump("pointwise_conv1_Conv_output_0.raw", p)
    a = (p - F(4.0)).astype(F)
    dump("activation_Sub_output_0.raw", a)
    b = np.maximum(a, F(0))
    dump("activation_Max_output_0.raw", b)
    l = softplus_part(a)
    dump("activation_Log_output_0.raw", l)
    u = (b + l).astype(F)
    dump("activation_Add_1_output_0.raw", u)
    k = (p * F(0.08)).astype(F)
    dump("activation_Mul_output_0.raw", k)
    u = (u - k).astype(F)
    dump("activation_Sub_2_output_0.raw", u)
    u = (u - F(0.035)).astype(F)
    dump("activation_Sub_3_output_0.raw", u)
    q = conv2d(u, w["pointwise_conv2_weight"], w["pointwise_conv2_bias"])
    dump("pointwise_conv2_Conv_output_0.raw", q)

    s = (r + q).astype(F)
    dump("Add_1_output_0.raw", s)
    t = np.ascontiguousarray(s.transpose(0, 2, 1, 3))
    dump("Transpose_output_0.raw", t)
    o = (t.reshape(1, 16, 2432).astype(np.float64) @ w["projection_weight"].astype(np.float64)).astype(F)
    dump("out_MatMul_output_0.raw", o)
    return 0


if __name__ == "__main__":
    sys.exit(main())
