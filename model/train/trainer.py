"""The training loop of one rank: float training or quantized fine-tuning of the transducer on
whole utterances fed chunk by chunk, gradients summed over the ranks, checkpoints and resumption,
progress lines and the held-out phoneme error rate."""

import math
import os
import resource
import time
from dataclasses import asdict, dataclass, field
from typing import List, Optional

import torch

import checkpoints
import model_setup
import paths
import ranks
import shards
import token_table  # model/token_table.py (paths puts model/ on the path)
from batching import BatchBudget, aligned_by_cost, batch_cost, make_batches
from epochs import EpochPlan, epoch_utterances
from greedy_decode import ctc_greedy_decode, edit_distance, greedy_decode
from input_normalisation import feature_moments, mean_and_scale
from objectives import TRANSDUCER_LOSSES, ctc_loss, make_targets
from spec_augment import MaskingConfig, mask_batch
import parallel_encoder
import streaming
from streaming import pad_batch

FLOAT, QUANTIZED = "float", "quantized"
AVERAGE = "average"  # log entries of the averaged weights: "float average"


@dataclass
class TrainConfig:
    stage: str = FLOAT
    data_dir: str = paths.DATA_DIR
    work_dir: str = paths.WORK_DIR
    steps: int = 20000              # the stage ends at this update count
    lr: float = 2e-3
    warmup: int = 500
    schedule_steps: int = 0         # the learning rate anneals to final_lr over this many (0: steps)
    final_lr: float = 0.01          # the last update's learning rate, a fraction of lr
    average_from: int = 0           # > 0: the export averages snapshots taken from this update on
    average_every: int = 200
    loss: str = "one-per-frame"       # or "rnnt" (objectives.TRANSDUCER_LOSSES)
    ctc_weight: float = 0.3
    transducer_warmup: int = 0      # updates on the CTC loss alone, then as many ramping it in
    clean_until: int = 0            # epochs that start before this update use unaugmented copies only
    shortest_first_epoch: bool = False  # the first float epoch's batches by length, not shuffled
    clip_norm: float = 5.0
    detach_states: bool = False     # truncate the gradient at chunk boundaries
    chunked: bool = False           # float stage: run chunk by chunk, not whole utterances
    seed: int = 1
    budget: BatchBudget = field(default_factory=BatchBudget)
    accumulate: int = 1             # batches per rank and update, their gradients summed
    plan: EpochPlan = field(default_factory=lambda: EpochPlan({}))  # once the clean epochs end
    masking: MaskingConfig = field(default_factory=MaskingConfig)
    limit_train: Optional[int] = None
    train_split: str = "train"
    eval_split: str = "heldout_real"
    eval_utterances: int = 300
    eval_every: int = 500
    checkpoint_every: int = 100
    log_every: int = 10
    show_decodes: int = 2
    init_model_dir: Optional[str] = None   # float stage without a checkpoint: the placeholder
    measure_steps: int = 0                 # > 0: time this many updates, nothing saved

    def checkpoint_path(self, stage: str) -> str:
        return os.path.join(self.work_dir, "checkpoints", stage, "last.pt")


def learning_rate_factor(step: int, warmup: int, total: int, final: float) -> float:
    """Linear warm-up to 1 over `warmup` updates, then a half cosine from 1 down to `final` at
    update `total` (and `final` after it)."""
    step = max(step, 1)
    if step < warmup:
        return step / warmup
    if total <= warmup:
        return 1.0
    done = min(1.0, (step - warmup) / (total - warmup))
    return final + (1.0 - final) * 0.5 * (1.0 + math.cos(math.pi * done))


class Symbols:
    def __init__(self):
        self.names = token_table.symbol_names(os.path.join(paths.MODEL_DIR, "tokens.txt"))

    def text(self, ids: List[int]) -> str:
        return " ".join(self.names.get(i, "?") for i in ids)


def _initial_networks(config: TrainConfig) -> model_setup.Networks:
    """Networks of a stage that has no checkpoint yet, in that stage's parametrisation."""
    if config.stage == FLOAT:
        if config.init_model_dir:
            networks = model_setup.load(config.init_model_dir)
        else:
            networks = model_setup.load(model_setup.placeholder_model_dir(config.work_dir))
            model_setup.initialise_front_end_(networks, config.seed)
        model_setup.to_real_weights_(networks)
        return networks
    # The float stage's last checkpoint: choosing one by its held-out error would tune on the
    # held-out speakers.
    source = config.checkpoint_path(FLOAT)
    if not os.path.exists(source):
        raise SystemExit(f"quantized fine-tuning needs a float checkpoint ({source})")
    networks = model_setup.load(model_setup.placeholder_model_dir(config.work_dir))
    networks.load_state_dict(exported_weights(checkpoints.load(source)))
    model_setup.to_weight_codes_(networks)
    return networks


def exported_weights(saved: dict) -> dict:
    """The weights a checkpoint hands on to fine-tuning and export: the average of its snapshots
    when it took any, else its last weights."""
    count = int(saved.get("average_count", 0))
    if not count:
        return saved["networks"]
    return {k: (v / count).to(saved["networks"][k].dtype) for k, v in saved["average_sum"].items()}


class RankTrainer:
    def __init__(self, rank: int, world: int, config: TrainConfig):
        self.rank, self.world, self.config = rank, world, config
        self.main = rank == 0
        torch.manual_seed(config.seed)  # the same CTC head on every rank
        self.symbols = Symbols()
        saved = None if config.measure_steps else checkpoints.load(
            config.checkpoint_path(config.stage))
        self.networks = _initial_networks(config) if saved is None else None
        if saved is not None:
            self.networks = model_setup.load(model_setup.placeholder_model_dir(config.work_dir))
            self.networks.load_state_dict(saved["networks"])
        quantized = config.stage == QUANTIZED
        model_setup.configure(self.networks, quantized)
        self.parameters = model_setup.trained_parameters(self.networks)
        self.optimizer = torch.optim.Adam(
            model_setup.parameter_groups(self.networks, config.lr, quantized),
            betas=(0.9, 0.98), eps=1e-9)
        self.base_lrs = [g["lr"] for g in self.optimizer.param_groups]
        self.step, self.epoch, self.batch_index = 0, 0, 0
        self.history: List[tuple] = []  # (step, rnnt, ctc) per update, nats per token
        # The run's record, carried in its checkpoint: one entry per held-out evaluation.
        self.log_entries: List[dict] = []
        # The sum of the snapshots taken for the exported average, and their number.
        self.average_sum: Optional[dict] = None
        self.average_count = 0
        if saved is not None:
            self.optimizer.load_state_dict(saved["optimizer"])
            self.step, self.epoch = saved["step"], saved["epoch"]
            self.batch_index = saved["batch_index"]
            self.log_entries = list(saved.get("log", []))
            self.average_sum = saved.get("average_sum")
            self.average_count = int(saved.get("average_count", 0))
        self.log(f"{config.stage}: {'resumed at step ' + str(self.step) if saved else 'new run'}, "
                 f"{world} ranks, parameters {model_setup.parameter_count(self.networks)}")
        # float16: half the memory, so that a rank a core fits the machine; the rows spread about
        # 4 around -6, which float16 keeps to about 0.005, and batches are float32 (pad_batch).
        self.train_set = shards.load_split(config.data_dir, config.train_split, rank, world,
                                           limit=config.limit_train and
                                           -(-config.limit_train // world), dtype=torch.float16)
        self.eval_set = [] if config.measure_steps or not config.eval_split else \
            shards.load_split(config.data_dir, config.eval_split, rank, world,
                              limit=-(-config.eval_utterances // world))
        if saved is None:  # a new stage: the normalisation of this training set
            mean, scale = mean_and_scale(ranks.all_sum(
                feature_moments(u.features for u in self.train_set)))
            if config.stage == FLOAT:
                self.networks.set_input_normalisation(mean, scale)
            self.log(f"feature rows: mean {mean:.3f}, spread {scale:.3f}")
        too_long = sum(not config.budget.fits_alone(u) for u in self.train_set)
        counts = ranks.all_sum([len(self.train_set), len(self.eval_set), too_long])
        self.log(f"train {int(counts[0])} utterances ({config.train_split}, {int(counts[2])} too "
                 f"long for a batch left out), evaluation {int(counts[1])} ({config.eval_split})")

    def log(self, text: str) -> None:
        if self.main:
            print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)

    # One update

    def transducer_weight(self) -> float:
        """0 during the CTC warm-up (the encoder has to carry the audio before a prediction
        network can make the transducer loss fall without it), then rising linearly to 1."""
        warmup = self.config.transducer_warmup
        if warmup <= 0:
            return 1.0
        return min(1.0, max(0.0, (self.step - warmup) / warmup))

    def encode(self, x: torch.Tensor) -> torch.Tensor:
        """The encoder frames of a padded batch: whole utterances at once where the float layers
        allow it (the same function, many times faster), else chunk by chunk."""
        c = self.config
        if c.stage == FLOAT and not c.chunked and not c.detach_states:
            return parallel_encoder.encode(self.networks.encoder, x)
        return streaming.encode(self.networks.encoder, x, c.detach_states)

    def batch_loss(self, batch: List[shards.Utterance], generator: torch.Generator):
        x, frame_counts = pad_batch([u.features for u in batch])
        x = mask_batch(x, [u.rows for u in batch], self.config.masking, generator)
        targets = make_targets([u.tokens for u in batch])
        n = self.networks
        frames = self.encode(x)
        weight = self.transducer_weight()
        rnnt = TRANSDUCER_LOSSES[self.config.loss](
            frames, frame_counts, targets, n.prediction, n.joiner) if weight > 0 else \
            torch.zeros(())
        ctc = ctc_loss(frames, frame_counts, targets, n.ctc_head)
        return rnnt, ctc, targets.count, weight

    def update(self, batches: List[List[shards.Utterance]], generator: torch.Generator) -> List[float]:
        """One synchronised update over this rank's batches (their gradients summed, one batch's
        activations in memory at a time); returns the summed [tokens, rnnt, ctc, utterances,
        ranks ok, seconds of audio]."""
        self.optimizer.zero_grad(set_to_none=True)
        tokens = rnnt_sum = ctc_sum = 0.0
        ok = True
        for batch in batches:
            rnnt, ctc, count, weight = self.batch_loss(batch, generator)
            loss = weight * rnnt + self.config.ctc_weight * ctc
            ok = ok and bool(torch.isfinite(loss))
            if not ok:
                break
            loss.backward()
            tokens, rnnt_sum, ctc_sum = tokens + count, rnnt_sum + float(rnnt), ctc_sum + float(ctc)
        utterances = [u for batch in batches for u in batch]
        sums = ranks.sum_gradients(self.parameters, [tokens, rnnt_sum if ok else 0.0,
                                                     ctc_sum if ok else 0.0, len(utterances),
                                                     float(ok), sum(u.rows for u in utterances) / 100])
        if sums[4] < self.world:  # a rank's loss was not finite: nobody moves
            self.log(f"step {self.step}: non-finite loss on {self.world - int(sums[4])} rank(s), "
                     "update skipped")
            return sums
        for p in self.parameters:
            p.grad.div_(sums[0])
        torch.nn.utils.clip_grad_norm_(self.parameters, self.config.clip_norm)
        factor = self.lr_factor(self.step + 1)
        for group, base in zip(self.optimizer.param_groups, self.base_lrs):
            group["lr"] = base * factor
        self.optimizer.step()
        if self.config.stage == QUANTIZED:
            model_setup.limit_weight_codes_(self.networks)
        return sums

    def lr_factor(self, step: int) -> float:
        c = self.config
        return learning_rate_factor(step, c.warmup, c.schedule_steps or c.steps, c.final_lr)

    @torch.no_grad()
    def take_snapshot(self) -> None:
        """Adds the networks' weights to the running sum the export averages."""
        state = {k: v.detach().float().clone() for k, v in self.networks.state_dict().items()}
        if self.average_sum is None:
            self.average_sum = state
        else:
            for k, v in state.items():
                self.average_sum[k].add_(v)
        self.average_count += 1

    # Evaluation

    @torch.no_grad()
    def evaluate(self):
        """Greedy-decode phoneme error rates (transducer, and CTC head) on this rank's share of
        the evaluation set, summed over the ranks."""
        n = self.networks
        edits = ctc_edits = references = 0
        shown = []
        budget = BatchBudget(max_rows=self.config.budget.max_rows, max_cells=10 ** 12,
                             max_cost=float("inf"))
        for indices in make_batches(self.eval_set, budget, 0, 0):
            batch = [self.eval_set[i] for i in indices]
            x, frame_counts = pad_batch([u.features for u in batch])
            frames = self.encode(x)
            hyps = greedy_decode(frames, frame_counts, n.prediction, n.joiner)
            ctc_hyps = ctc_greedy_decode(n.ctc_head(frames), frame_counts)
            for u, h, c in zip(batch, hyps, ctc_hyps):
                edits += edit_distance(h, u.tokens)
                ctc_edits += edit_distance(c, u.tokens)
                references += len(u.tokens)
                if len(shown) < self.config.show_decodes:
                    shown.append((u, h))
        total = ranks.all_sum([edits, ctc_edits, references])
        for u, h in shown:
            self.log(f"  ref {self.symbols.text(u.tokens)}\n             hyp {self.symbols.text(h)}")
        return total[0] / max(1.0, total[2]), total[1] / max(1.0, total[2])

    # Checkpoints

    def save(self, per: Optional[float] = None) -> None:
        """The stage's last checkpoint, with the held-out error of this step when it was just
        measured (for the record only)."""
        if not self.main:
            return
        state = {"networks": self.networks.state_dict(), "optimizer": self.optimizer.state_dict(),
                 "step": self.step, "epoch": self.epoch, "batch_index": self.batch_index,
                 "per": per, "stage": self.config.stage, "config": asdict(self.config),
                 "log": self.log_entries, "average_sum": self.average_sum,
                 "average_count": self.average_count}
        checkpoints.save_atomic(state, self.config.checkpoint_path(self.config.stage))

    # The loop

    def run(self) -> None:
        config = self.config
        window = [0.0] * 6
        window_start = time.time()
        window_steps = 0
        timed_start, timed_steps = None, 0
        while self.step < config.steps:
            # Without noise, reverberation and mixing the encoder finds the sounds sooner; the
            # augmented copies come in once it has.
            clean = self.step < config.clean_until
            if clean:
                epoch_set = [u for u in self.train_set if not u.augment]
                self.log(f"epoch {self.epoch}: unaugmented utterances only (until update "
                         f"{config.clean_until})")
            else:
                epoch_set = epoch_utterances(self.train_set, config.plan, config.seed,
                                             self.epoch, self.rank)
                joined = sum(len(getattr(u, "parts", ())) for u in epoch_set)
                counts = ranks.all_sum([len(epoch_set), joined,
                                        sum(len(u.tokens) for u in epoch_set)])
                self.log(f"epoch {self.epoch}: {int(counts[0])} items, {int(counts[1])} "
                         f"utterances of them in joined streams")
            shortest_first = config.stage == FLOAT and config.shortest_first_epoch and \
                self.epoch == 0
            batches = make_batches(epoch_set, config.budget, config.seed + self.rank,
                                   self.epoch, shortest_first=shortest_first)
            per_update = max(1, config.accumulate)
            count = ranks.all_min(len(batches)) // per_update * per_update
            if count == 0:
                raise SystemExit("a rank has no training batch")
            if not shortest_first:
                batches = aligned_by_cost(batches[:count],
                                          [batch_cost(epoch_set, b) for b in batches[:count]],
                                          config.seed, self.epoch)
            while self.batch_index < count and self.step < config.steps:
                generator = torch.Generator().manual_seed(
                    hash((config.seed, self.epoch, self.batch_index, self.rank)) % 2 ** 62)
                taken = batches[self.batch_index:self.batch_index + per_update]
                sums = self.update([[epoch_set[i] for i in b] for b in taken], generator)
                self.batch_index += per_update
                self.step += 1
                self.history.append((self.step, sums[1] / max(1.0, sums[0]),
                                     sums[2] / max(1.0, sums[0])))
                window = [a + b for a, b in zip(window, sums)]
                window_steps += 1
                if config.measure_steps:
                    if self.step == 2:
                        timed_start, timed_steps, timed_utterances, timed_audio = time.time(), 0, 0.0, 0.0
                    elif self.step > 2:
                        timed_steps += 1
                        timed_utterances += sums[3]
                        timed_audio += sums[5]
                    if self.step >= config.measure_steps + 2:
                        elapsed = time.time() - timed_start
                        self.log(f"ranks {self.world}: {60 * timed_steps / elapsed:.1f} updates/min, "
                                 f"{timed_utterances / elapsed:.2f} utterances/s, "
                                 f"{timed_audio / elapsed:.1f} s audio/s, rank 0 peak "
                                 f"memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10} MiB")
                        return
                    continue
                if self.step % config.log_every == 0:
                    elapsed = time.time() - window_start
                    tokens = max(1.0, window[0])
                    self.log(f"step {self.step} epoch {self.epoch} rnnt {window[1] / tokens:.4f} "
                             f"ctc {window[2] / tokens:.4f} nats/token, "
                             f"{window[3] / elapsed:.2f} utt/s, {window[5] / elapsed:.1f} s audio/s, "
                             f"{60 * window_steps / elapsed:.1f} updates/min, lr "
                             f"{config.lr * self.lr_factor(self.step):.2e}")
                    window, window_start, window_steps = [0.0] * 6, time.time(), 0
                if config.average_from and self.step >= config.average_from and \
                        (self.step - config.average_from) % config.average_every == 0:
                    self.take_snapshot()
                per = None
                if self.eval_set and config.eval_every and self.step % config.eval_every == 0:
                    per = self.report_evaluation()
                if per is not None or self.step % config.checkpoint_every == 0:
                    self.save(per)
            if self.batch_index >= count:
                self.epoch += 1
                self.batch_index = 0
        if not config.measure_steps and not self.evaluated_last_step():
            self.save(self.report_evaluation() if self.eval_set else None)
        averaged = any(e["stage"].endswith(AVERAGE) and e["step"] == self.step
                       for e in self.log_entries)
        if not config.measure_steps and self.eval_set and self.average_count and not averaged:
            self.report_average()
            self.save()

    @torch.no_grad()
    def report_average(self) -> None:
        """The held-out error of the averaged weights that fine-tuning and export take, logged
        beside the last weights' at the same update."""
        last = {k: v.clone() for k, v in self.networks.state_dict().items()}
        self.networks.load_state_dict(exported_weights(
            {"networks": last, "average_sum": self.average_sum,
             "average_count": self.average_count}))
        try:
            self.report_evaluation(f"{self.config.stage} {AVERAGE}")
        finally:
            self.networks.load_state_dict(last)

    def report_evaluation(self, stage: str = "") -> float:
        """Logs and records the held-out error; `stage` names weights other than the last."""
        per, ctc_per = self.evaluate()
        stage = stage or self.config.stage
        self.log(f"step {self.step} {stage} {self.config.eval_split} PER {100 * per:.2f}% "
                 f"(CTC head {100 * ctc_per:.2f}%)")
        recent = self.history[-self.config.eval_every:] or [(self.step, 0.0, 0.0)]
        self.log_entries.append({
            "stage": stage, "step": self.step, "epoch": self.epoch,
            "lr": self.config.lr * self.lr_factor(self.step),
            "rnnt": sum(h[1] for h in recent) / len(recent),
            "ctc": sum(h[2] for h in recent) / len(recent),
            "per": per, "ctc_per": ctc_per, "time": time.strftime("%Y-%m-%d %H:%M")})
        return per

    def evaluated_last_step(self) -> bool:
        every = self.config.eval_every
        return bool(self.eval_set and every and self.step % every == 0 and self.history)


def train_rank(rank: int, world: int, config: TrainConfig) -> None:
    RankTrainer(rank, world, config).run()
