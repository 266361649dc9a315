"""Utterances fed to the encoder as the engine feeds it: chunks of 45 feature rows every 32 rows,
the first once 45 rows exist, each giving 8 encoder frames (4 feature rows per encoder frame),
with the 20 state tensors carried from one chunk to the next."""

from typing import List, Sequence, Tuple

import torch

import paths  # noqa: F401  (makes torch_network importable)
import torch_network as tn

CHUNK_ROWS = 45
CHUNK_SHIFT = 32
FRAMES_PER_CHUNK = 8


def chunk_count(rows: int) -> int:
    """Chunks that cover every row: the engine's chunks, plus one for the rows after the last
    full chunk (they are padded) so that no speech at the end of an utterance is cut off."""
    if rows <= CHUNK_ROWS:
        return 1
    return 1 + -(-(rows - CHUNK_ROWS) // CHUNK_SHIFT)


def padded_rows(chunks: int) -> int:
    return CHUNK_ROWS + CHUNK_SHIFT * (chunks - 1)


def pad_batch(features: Sequence[torch.Tensor]) -> Tuple[torch.Tensor, torch.Tensor]:
    """[B, R, 80] covering the longest utterance's chunks, and each utterance's encoder frame
    count [B] (int32). Rows after an utterance end repeat its quietest value per bin, a stand-in
    for the background that follows speech in a stream."""
    chunks = [chunk_count(f.shape[0]) for f in features]
    rows = padded_rows(max(chunks))
    batch = torch.empty(len(features), rows, features[0].shape[1])
    for b, f in enumerate(features):
        batch[b, :f.shape[0]] = f
        batch[b, f.shape[0]:] = f.amin(0)
    frames = torch.tensor([c * FRAMES_PER_CHUNK for c in chunks], dtype=torch.int32)
    return batch, frames


def encode(encoder: tn.Encoder, x: torch.Tensor, detach_states: bool = False) -> torch.Tensor:
    """x [B, R, 80] (R = 45 + 32 k) -> encoder frames [B, 8 (k + 1), 160]. With detach_states the
    gradient stops at every chunk boundary (truncated back-propagation through the states)."""
    if (x.shape[1] - CHUNK_ROWS) % CHUNK_SHIFT or x.shape[1] < CHUNK_ROWS:
        raise ValueError(f"{x.shape[1]} rows are not 45 + 32 k")
    states: List[torch.Tensor] = tn.initial_states(x.shape[0])
    outputs = []
    for start in range(0, x.shape[1] - CHUNK_ROWS + 1, CHUNK_SHIFT):
        if detach_states:
            states = [s.detach() for s in states]
        out, states = encoder(x[:, start:start + CHUNK_ROWS], states)
        outputs.append(out)
    return torch.cat(outputs, dim=1)
