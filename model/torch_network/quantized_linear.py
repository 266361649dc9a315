"""The encoder's linear layers: integer weight codes with a weight step, and an activation that is
quantized per tensor and per call.

A layer holds `weight` (float32 [N, K], the weight codes: a weight's real value is code * step),
`step` (float32 [1]) and `bias` (float32 [N]). It runs in one of two modes:

- float: y = x @ (weight * step)^T + bias in float32, differentiable in every parameter;
- quantized: what the range, scale, quantizer, packed product and dequantizing kernels compute.
  Per sample of the batch (each sample is one call of the compiled encoder) the activation's
  maximum and minimum give the scale s = (max(maximum, 0) - min(minimum, 0)) * fl(1/255) and the
  zero point z; each element becomes the 8-bit code minus z; the codes times the integer weights
  are summed exactly (int64, wrapped to int32); the sum is dequantized with f = s * step as
  fma(float(acc), f, bias) with one rounding. The gradient is that of the float mode (a straight-
  through estimate), so the quantized mode can be fine-tuned.

The epilogues' further work (residuals, activations, gates, bypass) happens on the dequantized
float32 result, outside this layer.
"""

from typing import NamedTuple, Optional

import torch
import torch.nn.functional as F

from .arithmetic import INV_255

CODE_MAX = 255.0
WEIGHT_LIMIT = 127.0


def round_half_away(v: torch.Tensor) -> torch.Tensor:
    """Round to an integral value, halves away from zero; NaN and infinities stay as they are."""
    whole = torch.trunc(v)
    fraction = v - whole  # exact in floating point
    return whole + torch.where(fraction.abs() >= 0.5, torch.sign(v), torch.zeros_like(v))


def clamp_code(v: torch.Tensor) -> torch.Tensor:
    """min(v, 255) then max(., 0) with IEEE minNum/maxNum semantics: NaN becomes 255."""
    v = torch.where(torch.isnan(v), torch.full_like(v, CODE_MAX), v)
    return v.clamp(0.0, CODE_MAX)


class QuantizedActivation(NamedTuple):
    """An activation [B, R, K] as integer codes minus the zero point (float32 holding integers in
    [-255, 255]) with one scale per sample ([B], float32)."""
    codes: torch.Tensor
    scale: torch.Tensor


def range_scale(maximum: torch.Tensor, minimum: torch.Tensor) -> torch.Tensor:
    """(max(maximum, 0) - min(minimum, 0)) * fl(1/255): the range always contains 0."""
    zero = torch.zeros_like(maximum)
    hi = torch.where(maximum < 0, zero, maximum)
    lo = torch.where(minimum > 0, zero, minimum)
    return (hi - lo) * INV_255


def quantize_codes(x: torch.Tensor, scale: torch.Tensor, minimum: torch.Tensor) -> torch.Tensor:
    """8-bit codes minus the zero point, z = round(clamp(-(minimum / scale))); scale and minimum
    broadcast against x. A zero element gets 0; a zero scale gives z = 255 and all codes 0."""
    zero_point = round_half_away(clamp_code(0.0 - minimum / scale))
    u = clamp_code(round_half_away(x / scale) + zero_point)
    return u - zero_point


def quantize_activation(x: torch.Tensor) -> QuantizedActivation:
    """Codes of x [B, R, K] under its own scale and zero point, per sample."""
    flat = x.detach().reshape(x.shape[0], -1)
    minimum = flat.amin(1)
    scale = range_scale(flat.amax(1), minimum)
    codes = quantize_codes(x.detach(), scale.view(-1, 1, 1), minimum.view(-1, 1, 1))
    return QuantizedActivation(codes, scale)


def integer_product(codes: torch.Tensor, weight_codes: torch.Tensor) -> torch.Tensor:
    """codes [..., K] times weight_codes [N, K]^T, summed exactly (the float64 sums of integers
    stay below 2^53) and wrapped to int32 as the kernels' int32 accumulators; int64 result."""
    acc = torch.matmul(codes.double(), weight_codes.double().t()).round().long()
    return torch.remainder(acc + 2 ** 31, 2 ** 32) - 2 ** 31


def dequantize(acc: torch.Tensor, factor: torch.Tensor, bias: torch.Tensor) -> torch.Tensor:
    """fma(float(acc), factor, bias) with one rounding: acc goes to the nearest float32 first
    (not exact above 2^24), then the product and sum are exact in float64 and rounded once."""
    a = acc.double().float()
    return (a.double() * factor.double() + bias.double()).float()


class QuantizedLinear(torch.nn.Module):
    def __init__(self, in_features: int, out_features: int):
        super().__init__()
        self.in_features = in_features
        self.out_features = out_features
        self.weight = torch.nn.Parameter(torch.zeros(out_features, in_features))
        self.step = torch.nn.Parameter(torch.ones(1))
        self.bias = torch.nn.Parameter(torch.zeros(out_features))

    def extra_repr(self) -> str:
        return f"in_features={self.in_features}, out_features={self.out_features}"

    def weight_codes(self) -> torch.Tensor:
        """The integer weights the kernels hold: weight rounded (halves away from zero) and
        limited to [-127, 127], as float64."""
        return round_half_away(self.weight.detach().double()).clamp(-WEIGHT_LIMIT, WEIGHT_LIMIT)

    @torch.no_grad()
    def requantize_(self) -> None:
        """Rescales so the largest weight code is 127 while weight * step stays the same (up to
        rounding): call before exporting weights that training has moved off the integer grid."""
        real = self.weight.double() * self.step.double()
        largest = real.abs().max()
        if largest > 0:
            step = (largest / WEIGHT_LIMIT).float()
            self.weight.copy_((real / step.double()).float())
            self.step.copy_(step.view(1))

    def float_forward(self, x: torch.Tensor) -> torch.Tensor:
        return F.linear(x, self.weight * self.step, self.bias)

    def quantized_product(self, q: QuantizedActivation) -> torch.Tensor:
        """The kernels' result for every sample, row and output, float32."""
        acc = integer_product(q.codes, self.weight_codes())
        factor = (q.scale * self.step.detach()).view(-1, 1, 1)  # s * step, rounded once
        return dequantize(acc, factor, self.bias.detach())

    def forward(self, x: torch.Tensor, quantized: bool = False,
                activation: Optional[QuantizedActivation] = None) -> torch.Tensor:
        """x [B, R, K] -> [B, R, N]. In quantized mode `activation` may carry x's codes when
        they are already made (one quantized activation feeds two layers)."""
        if not quantized:
            return self.float_forward(x)
        y = self.quantized_product(activation if activation is not None else quantize_activation(x))
        if torch.is_grad_enabled():
            # Forward value of the quantized product, gradient of the float layer.
            y_float = self.float_forward(x)
            y = y + (y_float - y_float.detach())
        return y
