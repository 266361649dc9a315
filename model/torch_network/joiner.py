"""The joint network: tanh of the summed encoder frame and decoder vector, then an output layer
over the 197 tokens (raw logits)."""

import torch
import torch.nn.functional as F

from .model_data import NamedParameters
from .prediction import TOKENS, WIDTH

NAMES = ("joiner_output_weight", "joiner_output_bias")


class JointNetwork(NamedParameters, torch.nn.Module):
    """`tanh_in_float64` takes the tangent in double precision and rounds it once, as the
    library does; False keeps everything in float32 (less memory for a training lattice)."""

    def __init__(self, tanh_in_float64: bool = True):
        super().__init__()
        self.tanh_in_float64 = tanh_in_float64
        self.weight = torch.nn.Parameter(torch.zeros(TOKENS, WIDTH))
        self.bias = torch.nn.Parameter(torch.zeros(TOKENS))

    def forward(self, encoder_frames: torch.Tensor, decoder_out: torch.Tensor) -> torch.Tensor:
        """encoder_frames [..., 160] and decoder_out [..., 160] (broadcast against each other)
        -> logits [..., 197]."""
        total = encoder_frames + decoder_out
        hidden = torch.tanh(total.double()).float() if self.tanh_in_float64 else torch.tanh(total)
        return F.linear(hidden, self.weight, self.bias)

    def model_parameters(self):
        return zip(NAMES, (self.weight, self.bias))
