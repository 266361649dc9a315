"""What one epoch trains on: the utterances of the rank's share, each source weighted (an
utterance of weight 2.5 comes twice, and a third time in half the epochs), and part of them joined
into streams as the engine meets speech: several utterances one after another, the encoder's
caches carried across the short gaps between them.

The engine zeroes its caches only after 1.52 s without a token and after a detection; between
utterances closer than that it runs on caches carried from the speech before. A joined stream
puts each next utterance on a chunk boundary behind its predecessor's last whole chunk and a gap
of zero to three chunks of that predecessor's own background rows (under 1 s, so the engine would
not have reset there either), and its targets are the utterances' tokens in order. Everything is
drawn from (seed, epoch, rank), so a resumed run rebuilds the same epoch."""

import random
from dataclasses import dataclass
from typing import Dict, List, Sequence

import torch

from shards import Utterance
from streaming import CHUNK_SHIFT

SYNTHETIC_SOURCES = ("espeak", "flite", "festival")
# The rows every prepared utterance ends with that lie after its audio (noise at its own floor).
BACKGROUND_ROWS = 20
MAX_GAP_CHUNKS = 3


@dataclass(frozen=True)
class EpochPlan:
    source_weights: Dict[str, float]   # sources not named weigh 1
    joined_share: float = 0.0          # of the utterances, the share placed in joined streams
    join_max_rows: int = 1200          # longest joined stream (12 s: its lattice stays small)
    join_max_parts: int = 3


def parse_weights(text: str) -> Dict[str, float]:
    """"common_voice_en=2,espeak=0.5" -> {source: weight}; weights are not negative."""
    weights: Dict[str, float] = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        name, sep, value = item.partition("=")
        if not sep or not name.strip():
            raise ValueError(f"source weight '{item}' is not NAME=WEIGHT")
        weight = float(value)
        if not weight >= 0:
            raise ValueError(f"source weight '{item}' is negative")
        weights[name.strip()] = weight
    return weights


class JoinedUtterance:
    """Utterances one after another, each from a chunk boundary (its predecessor's rows up to its
    last whole chunk, then `gaps[i]` chunks of the predecessor's background rows). The rows are
    made when a batch asks for them, so an epoch's streams cost no memory of their own."""

    def __init__(self, parts: Sequence[Utterance], gaps: Sequence[int], seed: int):
        self.parts, self.gaps, self.seed = list(parts), list(gaps), seed
        self.tokens = [t for u in self.parts for t in u.tokens]
        self.source = "+".join(u.source for u in self.parts)
        self.speaker = "+".join(u.speaker for u in self.parts)
        self.text = " | ".join(u.text for u in self.parts)
        self.augment = "joined"
        self.rows = sum(_kept_rows(u) + CHUNK_SHIFT * g for u, g in zip(self.parts[:-1], self.gaps)) \
            + self.parts[-1].rows

    @property
    def features(self) -> torch.Tensor:
        generator = torch.Generator().manual_seed(self.seed)
        pieces = []
        for u, gap in zip(self.parts[:-1], self.gaps):
            pieces.append(u.features[:_kept_rows(u)])
            if gap:
                background = u.features[-BACKGROUND_ROWS:]
                pick = torch.randint(0, background.shape[0], (CHUNK_SHIFT * gap,), generator=generator)
                pieces.append(background[pick])
        pieces.append(self.parts[-1].features)
        return torch.cat(pieces)


def _kept_rows(u: Utterance) -> int:
    """Rows up to the last whole chunk shift: the next part then starts on a chunk boundary."""
    return max(CHUNK_SHIFT, (u.rows // CHUNK_SHIFT) * CHUNK_SHIFT)


def weighted(utterances: Sequence[Utterance], weights: Dict[str, float],
             rng: random.Random) -> List[Utterance]:
    out: List[Utterance] = []
    for u in utterances:
        w = weights.get(u.source, 1.0)
        copies = int(w) + (rng.random() < w - int(w))
        out.extend([u] * copies)
    return out


def epoch_utterances(utterances: Sequence[Utterance], plan: EpochPlan, seed: int,
                     epoch: int, rank: int) -> list:
    """The epoch's training items: weighted utterances, then about joined_share of them grouped
    into joined streams of 2 to join_max_parts that fit join_max_rows."""
    rng = random.Random((seed * 1000003 + epoch) * 1009 + rank)
    items = weighted(utterances, plan.source_weights, rng)
    if plan.joined_share <= 0 or len(items) < 2:
        return items
    rng.shuffle(items)
    out: list = []
    i = 0
    while i < len(items):
        if rng.random() >= plan.joined_share or items[i].rows >= plan.join_max_rows:
            out.append(items[i])
            i += 1
            continue
        parts, gaps = [items[i]], []
        rows = items[i].rows
        want = rng.randint(2, plan.join_max_parts)
        i += 1
        while len(parts) < want and i < len(items):
            gap = rng.randint(0, MAX_GAP_CHUNKS)
            more = _kept_rows(parts[-1]) - parts[-1].rows + CHUNK_SHIFT * gap + items[i].rows
            if rows + more > plan.join_max_rows:
                break
            parts.append(items[i])
            gaps.append(gap)
            rows += more
            i += 1
        out.append(parts[0] if len(parts) == 1 else
                   JoinedUtterance(parts, gaps, rng.randrange(2 ** 62)))
    return out
