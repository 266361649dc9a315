"""Greedy decoding as the engine's search sees the model: at most one token per encoder frame,
the blank (0) and <unk> (2) both blank-like, the prediction network on the last two tokens (-1, 0
before the first); and the phoneme error rate of decodes against references."""

from typing import List, Sequence

import torch

import paths  # noqa: F401  (makes torch_network importable)
import torch_network as tn

BLANK_LIKE = (0, 2)


@torch.no_grad()
def greedy_decode(frames: torch.Tensor, frame_counts: torch.Tensor,
                  prediction: tn.PredictionNetwork, joiner: tn.JointNetwork) -> List[List[int]]:
    """frames [B, T, 160] -> the token ids of each utterance within its own frame count."""
    B = frames.shape[0]
    context = torch.tensor([[-1, 0]] * B, dtype=torch.int64)
    decoder = prediction(context)
    hyps: List[List[int]] = [[] for _ in range(B)]
    for t in range(int(frame_counts.max())):
        token = joiner(frames[:, t], decoder).argmax(-1)
        emit = (token != BLANK_LIKE[0]) & (token != BLANK_LIKE[1]) & (frame_counts > t)
        if not bool(emit.any()):
            continue
        for b in torch.nonzero(emit).flatten().tolist():
            hyps[b].append(int(token[b]))
        context = torch.where(emit.view(-1, 1), torch.stack([context[:, 1], token], 1), context)
        decoder = torch.where(emit.view(-1, 1), prediction(context), decoder)
    return hyps


def ctc_greedy_decode(log_probs: torch.Tensor, frame_counts: torch.Tensor) -> List[List[int]]:
    """Best token per frame [B, T, V], repeats merged, blanks (0) dropped: what the encoder alone
    says, through the training-only CTC head."""
    best = log_probs.argmax(-1)
    hyps = []
    for b in range(best.shape[0]):
        path = best[b, :int(frame_counts[b])].tolist()
        hyps.append([t for i, t in enumerate(path) if t != 0 and (i == 0 or path[i - 1] != t)])
    return hyps


def edit_distance(a: Sequence[int], b: Sequence[int]) -> int:
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def error_rate(hypotheses: Sequence[Sequence[int]], references: Sequence[Sequence[int]]) -> float:
    """Edits over reference tokens, summed over utterances."""
    edits = sum(edit_distance(h, r) for h, r in zip(hypotheses, references))
    return edits / max(1, sum(len(r) for r in references))
