"""The prediction network: the last two tokens of a hypothesis to a 160-value decoder vector.

A token embedding (a negative id, which marks a position before the hypothesis starts, gives a
zero row), a grouped convolution of width 2 across the two positions (40 groups of 4 channels, no
bias), a rectifier and a 160 x 160 projection with bias."""

import torch
import torch.nn.functional as F

from .model_data import NamedParameters

TOKENS = 197
WIDTH = 160
CONTEXT = 2
GROUP_CHANNELS = 4

NAMES = ("decoder_embedding_weight", "decoder_conv_weight", "decoder_projection_weight",
         "decoder_projection_bias")


class PredictionNetwork(NamedParameters, torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = torch.nn.Parameter(torch.zeros(TOKENS, WIDTH))
        self.conv_weight = torch.nn.Parameter(torch.zeros(WIDTH, GROUP_CHANNELS, CONTEXT))
        self.projection_weight = torch.nn.Parameter(torch.zeros(WIDTH, WIDTH))
        self.projection_bias = torch.nn.Parameter(torch.zeros(WIDTH))

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        """ids [..., 2] int64 (second-to-last token, last token; negative: none) -> [..., 160]."""
        if ids.shape[-1] != CONTEXT:
            raise ValueError(f"ids must end in an axis of {CONTEXT}, got {tuple(ids.shape)}")
        if ids.numel() and int(ids.max()) >= TOKENS:
            raise ValueError(f"token id {int(ids.max())} is not below {TOKENS}")
        lead = ids.shape[:-1]
        ids = ids.reshape(-1, CONTEXT)
        present = (ids >= 0).unsqueeze(-1).to(self.embedding.dtype)
        rows = F.embedding(ids.clamp(min=0), self.embedding) * present    # [M, 2, 160]
        conv = F.conv1d(rows.transpose(1, 2), self.conv_weight,
                        groups=WIDTH // GROUP_CHANNELS)                     # [M, 160, 1]
        out = F.linear(torch.relu(conv.squeeze(-1)), self.projection_weight, self.projection_bias)
        return out.reshape(*lead, WIDTH)

    def model_parameters(self):
        return zip(NAMES, (self.embedding, self.conv_weight, self.projection_weight,
                           self.projection_bias))
