"""The convolutional front end: 45 feature frames of 80 bins to 16 frames of 2432 values, with three
rows of its own carried from chunk to chunk."""

import torch

from .arithmetic import Arithmetic, shifted_softplus_1, shifted_softplus_4

CHUNK_FRAMES = 45
FEATURE_BINS = 80
CHANNELS = 128
CARRIED_ROWS = 3
OUT_FRAMES = 16
FREQUENCIES = 19
FRAME_WIDTH = CHANNELS * FREQUENCIES  # 2432

# The rows carried to the next chunk: it starts 32 feature frames (16 rows at this rate) later,
# so these are the three rows before its first new row.
NEXT_CHUNK_ROWS = slice(OUT_FRAMES, OUT_FRAMES + CARRIED_ROWS)

CONVOLUTIONS = ("conv0", "conv1", "conv2", "depthwise", "pointwise1", "pointwise2")


class ConvEmbedding(torch.nn.Module):
    def __init__(self):
        super().__init__()
        Conv = torch.nn.Conv2d
        # Time on the rows, frequency on the columns; only conv0 has a (frequency) zero border.
        self.conv0 = Conv(1, 8, 3, padding=(0, 1))                   # 45x80 -> 43x80
        self.conv1 = Conv(8, 32, 3, stride=2)                        # -> 21x39
        self.conv2 = Conv(32, CHANNELS, 3, stride=(1, 2))            # -> 19x19
        # 22 -> 16 rows
        self.depthwise = Conv(CHANNELS, CHANNELS, 7, padding=(0, 3), groups=CHANNELS)
        self.pointwise1 = Conv(CHANNELS, 3 * CHANNELS, 1)
        self.pointwise2 = Conv(3 * CHANNELS, CHANNELS, 1)

    def new_rows(self, x: torch.Tensor, ar: Arithmetic) -> torch.Tensor:
        """x [B, 45, 80] -> the chunk's 19 rows [B, 128, 19, 19]."""
        h = shifted_softplus_1(self.conv0(x.unsqueeze(1)), ar)
        h = shifted_softplus_1(self.conv1(h), ar)
        return shifted_softplus_1(self.conv2(h), ar)

    def forward(self, x: torch.Tensor, embed_states: torch.Tensor, ar: Arithmetic):
        """x [B, 45, 80], embed_states [B, 128, 3, 19] -> (frames [B, 16, 2432],
        new embed_states [B, 128, 3, 19]). Output frame t is centred on new row t."""
        rows = self.new_rows(x, ar)
        joined = torch.cat([embed_states, rows], dim=2)               # [B, 128, 22, 19]
        h = shifted_softplus_4(self.pointwise1(self.depthwise(joined)), ar)
        h = self.pointwise2(h) + rows[:, :, :OUT_FRAMES]
        # Frame t lists channel 0's 19 positions, then channel 1's, ...
        frames = h.permute(0, 2, 1, 3).reshape(x.shape[0], OUT_FRAMES, FRAME_WIDTH)
        return frames, joined[:, :, NEXT_CHUNK_ROWS]

    def model_parameters(self):
        """(manifest name, parameter) of every trained tensor."""
        for conv in CONVOLUTIONS:
            module = getattr(self, conv)
            yield f"encoder_embed_{conv}_weight", module.weight
            yield f"encoder_embed_{conv}_bias", module.bias
