"""Training objectives: a transducer loss over the (encoder frame x target position) lattice, and
a CTC loss on the encoder output through a small linear
head that only training uses (it gives the encoder a direct signal from the start, so the
prediction network cannot learn the targets alone while the audio is ignored).

Two transducer losses: torchaudio's RNN-T loss, whose lattice lets any number of tokens share one
encoder frame, and the one-token-per-frame loss, whose lattice is the one the engine's search
walks (every frame takes either a blank or one token). A model trained with the first on little
data learns to emit bursts of tokens in single frames, which the engine's search cannot follow;
the second trains exactly the alignments the search can take."""

from typing import List, NamedTuple, Sequence

import torch
import torch.nn.functional as F
import torchaudio.functional as AF

import paths  # noqa: F401  (makes torch_network importable)
import torch_network as tn

BLANK = 0
# The prediction network's context before any token: no token, then the blank.
START_CONTEXT = (-1, BLANK)


class Targets(NamedTuple):
    padded: torch.Tensor    # [B, U] int32, padding with an emitting id (never read)
    lengths: torch.Tensor   # [B] int32
    contexts: torch.Tensor  # [B, U + 1, 2] int64: the last two tokens before position u

    @property
    def count(self) -> int:
        return int(self.lengths.sum())


def make_targets(tokens: Sequence[List[int]]) -> Targets:
    longest = max(len(t) for t in tokens)
    padded = torch.full((len(tokens), longest), 3, dtype=torch.int32)
    contexts = torch.empty(len(tokens), longest + 1, 2, dtype=torch.int64)
    for b, t in enumerate(tokens):
        padded[b, :len(t)] = torch.tensor(t, dtype=torch.int32)
        history = list(START_CONTEXT) + list(t) + [t[-1] if t else BLANK] * (longest - len(t))
        h = torch.tensor(history, dtype=torch.int64)
        contexts[b] = torch.stack([h[:longest + 1], h[1:longest + 2]], dim=1)
    lengths = torch.tensor([len(t) for t in tokens], dtype=torch.int32)
    return Targets(padded, lengths, contexts)


class CtcHead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(tn.encoder.OUTPUT_WIDTH, tn.prediction.TOKENS)

    def forward(self, frames: torch.Tensor) -> torch.Tensor:
        return F.log_softmax(self.linear(frames), dim=-1)


def transducer_loss(frames: torch.Tensor, frame_counts: torch.Tensor, targets: Targets,
                    prediction: tn.PredictionNetwork, joiner: tn.JointNetwork) -> torch.Tensor:
    """Summed (not averaged) negative log-likelihood over the batch, in nats."""
    T = int(frame_counts.max())
    decoder = prediction(targets.contexts)                              # [B, U + 1, 160]
    logits = joiner(frames[:, :T, None, :], decoder[:, None, :, :])     # [B, T, U + 1, 197]
    return AF.rnnt_loss(logits, targets.padded, frame_counts, targets.lengths, blank=BLANK,
                        reduction="sum")


IMPOSSIBLE = -1.0e30  # log of 0, finite so that log-add-exp keeps finite gradients


def lattice_log_probs(frames, frame_counts, targets, prediction, joiner):
    """Log-probabilities of the blank [B, T, U + 1] and of the next target [B, T, U] in every
    lattice cell."""
    T = int(frame_counts.max())
    U = targets.padded.shape[1]
    decoder = prediction(targets.contexts)                              # [B, U + 1, 160]
    logits = joiner(frames[:, :T, None, :], decoder[:, None, :, :])     # [B, T, U + 1, 197]
    normaliser = logits.logsumexp(-1)
    blank = logits[..., BLANK] - normaliser
    index = targets.padded.long().view(-1, 1, U, 1).expand(-1, T, U, 1)
    emit = logits[:, :, :U].gather(-1, index).squeeze(-1) - normaliser[:, :, :U]
    return blank, emit


def one_token_per_frame_loss(frames: torch.Tensor, frame_counts: torch.Tensor, targets: Targets,
                             prediction: tn.PredictionNetwork,
                             joiner: tn.JointNetwork) -> torch.Tensor:
    """Summed negative log-likelihood over the batch, in nats, of the alignments in which every
    encoder frame takes a blank or exactly one token. An utterance with more tokens than frames
    has no such alignment and contributes nothing."""
    blank, emit = lattice_log_probs(frames, frame_counts, targets, prediction, joiner)
    B, T, _ = blank.shape
    alpha = torch.full((B, blank.shape[2]), IMPOSSIBLE)
    alpha[:, 0] = 0.0
    start = torch.full((B, 1), IMPOSSIBLE)
    history = []
    for t in range(T):
        stay = alpha + blank[:, t]
        advance = torch.cat([start, alpha[:, :-1] + emit[:, t]], dim=1)
        alpha = torch.logaddexp(stay, advance)
        history.append(alpha)
    ends = torch.stack(history)                                         # [T, B, U + 1]
    b = torch.arange(B)
    final = ends[frame_counts.long() - 1, b, targets.lengths.long()]
    possible = targets.lengths <= frame_counts
    return -(final * possible).sum()


TRANSDUCER_LOSSES = {"rnnt": transducer_loss, "one-per-frame": one_token_per_frame_loss}


def ctc_loss(frames: torch.Tensor, frame_counts: torch.Tensor, targets: Targets,
             head: CtcHead) -> torch.Tensor:
    log_probs = head(frames).transpose(0, 1)                            # [T, B, 197]
    return F.ctc_loss(log_probs, targets.padded.long(), frame_counts.long(),
                      targets.lengths.long(), blank=BLANK, reduction="sum", zero_infinity=True)
