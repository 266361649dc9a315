"""Batches of utterances of similar length, so little of a batch is padding: sorted by length
(ties broken differently each epoch; utterances too long for any batch left out), cut where a
batch would exceed a budget, then shuffled (or, for a first epoch, kept shortest first: short
utterances have few alignments, so the encoder learns where sounds are before long ones). The budgets: padded feature rows (the encoder's
memory), transducer lattice cells, frames x (targets + 1) (the loss's memory), and an estimate of
the update's compute. The budgets alone leave batches of one long utterance beside batches of
many short ones, and every update waits for its slowest rank; `aligned_by_cost` gives every rank a
batch of the same rank in cost at each update. The same (seed, epoch) always gives the same batches, so a resumed
run continues exactly where it stopped."""

import random
from dataclasses import dataclass
from typing import List, Sequence

from shards import Utterance
from streaming import FRAMES_PER_CHUNK, chunk_count, padded_rows


LONE_UTTERANCE_FACTOR = 2


@dataclass(frozen=True)
class BatchBudget:
    max_rows: int = 2000          # padded feature rows per rank and batch (20 s of audio)
    max_cells: int = 80000        # transducer lattice cells per batch
    max_utterances: int = 64
    max_cost: float = 4.0         # estimated seconds of one update on one core (see _cost)

    def fits_alone(self, utterance: Utterance) -> bool:
        """Longer utterances are left out: their lattice alone would take several batches'
        memory."""
        chunks = chunk_count(utterance.rows)
        return _cost(chunks, len(utterance.tokens), 1)[1] <= LONE_UTTERANCE_FACTOR * self.max_cells


# Forward and backward on one core, measured on this recipe's batches: about 35 chunks (one
# utterance's chunk each) of the encoder per second, and 30000 lattice cells of the joint network
# and the loss per second.
CHUNKS_PER_SECOND = 35.0
CELLS_PER_SECOND = 30000.0


def _cost(chunks: int, longest_targets: int, size: int):
    """(padded rows, lattice cells, estimated seconds) of a batch of `size` utterances."""
    frames = chunks * FRAMES_PER_CHUNK
    cells = frames * (longest_targets + 1) * size
    return (padded_rows(chunks) * size, cells,
            chunks * size / CHUNKS_PER_SECOND + cells / CELLS_PER_SECOND)


def make_batches(utterances: Sequence[Utterance], budget: BatchBudget, seed: int,
                 epoch: int, shortest_first: bool = False) -> List[List[int]]:
    """shortest_first keeps the batches in order of length instead of shuffling them."""
    rng = random.Random(seed * 1000003 + epoch)
    order = sorted((i for i in range(len(utterances)) if budget.fits_alone(utterances[i])),
                   key=lambda i: (chunk_count(utterances[i].rows), rng.random()))
    batches: List[List[int]] = []
    current: List[int] = []
    chunks = targets = 0
    for i in order:
        c = max(chunks, chunk_count(utterances[i].rows))
        u = max(targets, len(utterances[i].tokens))
        rows, cells, seconds = _cost(c, u, len(current) + 1)
        if current and (rows > budget.max_rows or cells > budget.max_cells
                        or seconds > budget.max_cost or len(current) >= budget.max_utterances):
            batches.append(current)
            current, c, u = [], chunk_count(utterances[i].rows), len(utterances[i].tokens)
        current.append(i)
        chunks, targets = c, u
    if current:
        batches.append(current)
    if not shortest_first:
        rng.shuffle(batches)
    return batches


def batch_cost(utterances: Sequence[Utterance], batch: Sequence[int]) -> float:
    """The estimated seconds of one batch's forward and backward."""
    chunks = max(chunk_count(utterances[i].rows) for i in batch)
    targets = max(len(utterances[i].tokens) for i in batch)
    return _cost(chunks, targets, len(batch))[2]


def aligned_by_cost(batches: List[List[int]], costs: Sequence[float], seed: int,
                    epoch: int) -> List[List[int]]:
    """The batches reordered so that the k-th batch of every rank is of the same rank in cost
    among that rank's batches: sorted by cost, then put in an order drawn from (seed, epoch) alone,
    the same on every rank (give each rank as many batches). The ranks' shares are alike, so the
    batches an update runs side by side take about as long."""
    by_cost = sorted(range(len(batches)), key=lambda b: (costs[b], b))
    positions = list(range(len(batches)))
    random.Random(seed * 1000003 + epoch).shuffle(positions)
    return [batches[by_cost[p]] for p in positions]
