"""Spectral masking of feature rows during training: bands of mel bins and spans of rows replaced
by the utterance's average per bin, so the model cannot lean on any one band or moment."""

from dataclasses import dataclass
from typing import Sequence

import torch


@dataclass(frozen=True)
class MaskingConfig:
    frequency_masks: int = 2
    max_frequency_width: int = 15
    rows_per_time_mask: int = 150   # one time mask per 1.5 s of speech
    max_time_width: int = 20        # 0.2 s: shorter than most phonemes' neighbourhoods
    enabled: bool = True


def _span(limit: int, max_width: int, generator: torch.Generator):
    width = int(torch.randint(0, max_width + 1, (1,), generator=generator))
    width = min(width, limit)
    start = int(torch.randint(0, limit - width + 1, (1,), generator=generator))
    return start, start + width


def mask_batch(x: torch.Tensor, rows: Sequence[int], config: MaskingConfig,
               generator: torch.Generator) -> torch.Tensor:
    """A masked copy of x [B, R, 80]; only each utterance's own `rows` are touched."""
    if not config.enabled:
        return x
    x = x.clone()
    bins = x.shape[2]
    for b, n in enumerate(rows):
        fill = x[b, :n].mean(0)                              # [80]
        for _ in range(config.frequency_masks):
            lo, hi = _span(bins, config.max_frequency_width, generator)
            x[b, :n, lo:hi] = fill[lo:hi]
        for _ in range(n // config.rows_per_time_mask + (n >= 50)):
            lo, hi = _span(n, config.max_time_width, generator)
            x[b, lo:hi] = fill
    return x
