"""Training on normalised features without changing what the engine computes.

The engine feeds the encoder raw log-mel rows (around -12 with a spread of about 4). Trained on
those directly, the first convolution sees mostly a constant offset, its activations sit where
the gradient is small, and the encoder output barely changes over time, so the transducer learns
the prediction network alone. Here the first convolution's parameters live in the domain of
(x - mean) / scale, with one mean and one scale for all bins, and the convolution actually applied
to the raw rows uses the folded weights W / scale and bias b - mean / scale * sum(W). Scalars
fold exactly, also at the frequency borders, where the zero padding of the raw rows is the same
in both forms, because the fold is applied to the raw rows themselves. Export writes the folded
convolution."""

from typing import Sequence

import torch
import torch.nn.functional as F



class InputNormalisedConv(torch.nn.Conv2d):
    """A Conv2d whose weight and bias apply to (x - input_mean) / input_scale."""

    def __init__(self, conv: torch.nn.Conv2d):
        super().__init__(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride,
                         conv.padding)
        with torch.no_grad():
            self.weight.copy_(conv.weight)
            self.bias.copy_(conv.bias)
        self.register_buffer("input_mean", torch.zeros(()))
        self.register_buffer("input_scale", torch.ones(()))

    def folded_parameters(self):
        weight = self.weight / self.input_scale
        bias = self.bias - (self.input_mean / self.input_scale) * self.weight.sum((1, 2, 3))
        return weight, bias

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        weight, bias = self.folded_parameters()
        return F.conv2d(x, weight, bias, self.stride, self.padding)

    def folded(self) -> torch.nn.Conv2d:
        """The plain convolution on raw rows that computes the same."""
        plain = torch.nn.Conv2d(self.in_channels, self.out_channels, self.kernel_size,
                                self.stride, self.padding)
        weight, bias = self.folded_parameters()
        with torch.no_grad():
            plain.weight.copy_(weight)
            plain.bias.copy_(bias)
        return plain


def feature_moments(features: Sequence[torch.Tensor]):
    """[sum, sum of squares, count] of every value, in float64, for summing over ranks."""
    total = squares = count = 0.0
    for f in features:
        d = f.double()
        total += float(d.sum())
        squares += float((d * d).sum())
        count += d.numel()
    return [total, squares, count]


def mean_and_scale(moments):
    total, squares, count = moments
    mean = total / count
    return mean, max(squares / count - mean * mean, 1e-12) ** 0.5
