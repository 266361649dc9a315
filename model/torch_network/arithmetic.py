"""Single-precision arithmetic of the encoder: fused multiply-adds, the library functions, the
shifted softplus activations, tanh, the per-frame normalisation factor and the bypass mix.

Two flavours share one code path. Plain (`exact=False`) is ordinary float32 torch arithmetic, for
training. Exact (`exact=True`) follows the compiled kernels more closely: a fused multiply-add is
formed in float64 and rounded to float32 once (the product of two float32 values is exact in
float64), and exp, log and pow are evaluated in float64 and rounded once, which lands on the
correctly rounded float32 result that the C library's functions return in nearly every case.
Both flavours are differentiable. Sums (matrix products, convolutions, softmax and mean-square
sums) keep torch's own order in both; only the rounding of their last bits can differ from the
kernels.
"""

import struct

import torch


def f32(value) -> torch.Tensor:
    """The float32 nearest to `value` (a number or its decimal text), as a 0-d tensor."""
    return torch.tensor(float(value), dtype=torch.float32)


def f32_bits(bits: int) -> torch.Tensor:
    return torch.tensor(struct.unpack("<f", struct.pack("<I", bits))[0], dtype=torch.float32)


# The activation scale multiplies by the float32 nearest to 1/255 rather than dividing by 255.
INV_255 = f32_bits(0x3B808081)

SLOPE = f32("0.08")
MEAN_OF_80 = f32("0.0125")  # the mean square multiplies by this instead of dividing by 80
MASKED_SCORE = -1000.0


class Arithmetic:
    """fma, exp, log and pow in the plain or the exact flavour (see the module text)."""

    def __init__(self, exact: bool):
        self.exact = exact

    def fma(self, a, b, c):
        """a * b + c with one rounding when exact."""
        if self.exact:
            return (_f64(a) * _f64(b) + _f64(c)).float()
        return a * b + c

    def exp(self, x: torch.Tensor) -> torch.Tensor:
        return torch.exp(x.double()).float() if self.exact else torch.exp(x)

    def log(self, x: torch.Tensor) -> torch.Tensor:
        return torch.log(x.double()).float() if self.exact else torch.log(x)

    def pow(self, x: torch.Tensor, exponent: float) -> torch.Tensor:
        return torch.pow(x.double(), exponent).float() if self.exact else torch.pow(x, exponent)


def _f64(v):
    return v.double() if isinstance(v, torch.Tensor) else torch.tensor(v, dtype=torch.float64)


def shifted_softplus(x: torch.Tensor, offset: float, constant: str, ar: Arithmetic) -> torch.Tensor:
    """ln(1 + e^(x - offset)) - 0.08 x - constant.

    The softplus is taken in its overflow-free form max(z, 0) + ln(e^-|z| + 1), z = x - offset,
    which also keeps the gradient finite for large |z|; the slope term uses x itself and is fused
    with the softplus, the constant is added last. max(z, 0) is relu's value for every z, but its
    gradient at z = 0 exactly is the true 1/2 (relu's is 0): there the value is half of a clamp,
    whose gradient at its bound is 1."""
    z = x - offset
    positive = torch.where(z > 0, z, z.clamp(min=0) * 0.5)
    softplus = positive + ar.log(ar.exp(-z.abs()) + 1.0)
    return ar.fma(x, -SLOPE, softplus) + (-f32(constant))


def shifted_softplus_1(x: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    return shifted_softplus(x, 1.0, "0.3132617", ar)


def shifted_softplus_4(x: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    return shifted_softplus(x, 4.0, "0.035", ar)


def tanh(s: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    """tanh as (1 - e)/(e + 1) with e = exp(-2|s|), negated for s < 0 (the branch that is not
    taken is evaluated on a clamped argument, so neither the value nor its gradient overflows)."""

    def branch(a):
        e = ar.exp(a * -2.0)
        return (1.0 - e) / (e + 1.0)

    return torch.where(s >= 0, branch(s.clamp(min=0)), -branch((-s).clamp(min=0)))


def rms_factor(x: torch.Tensor, bias: torch.Tensor, scale: str, ar: Arithmetic) -> torch.Tensor:
    """Per frame (last axis the 80 channels): powf(mean((x - b)^2), -0.5) * S, shape [..., 1].
    No epsilon: a frame equal to the bias gives an infinite factor."""
    d = x - bias
    mean_square = (d * d).sum(-1, keepdim=True) * MEAN_OF_80
    return ar.pow(mean_square, -0.5) * f32(scale)


def bypass_mix(a: torch.Tensor, z: torch.Tensor, c: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
    """a + c * (z - a) per channel: the difference rounded, then one fused multiply-add."""
    return ar.fma(c, z - a, a)
