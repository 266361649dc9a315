#!/usr/bin/env python3
"""Trains the keyword spotter's transducer and exports it as model data.

    train.py float      [options]   float training (resumes from its last checkpoint)
    train.py quantized  [options]   fine-tuning with the quantized layers as the kernels compute
                                    them, starting from the float stage's last checkpoint
    train.py export     [--export-to-repo]
                                    requantizes and writes every model tensor of the manifest,
                                    by default to model/train/work/export/data/
    train.py measure    --ranks-list 1,2,4,6
                                    updates per minute and utterances per second per rank count

Run with /usr/bin/python3 (Debian's python3-torch and python3-torchaudio). Work files (checkpoints,
the placeholder starting point, exports) go to model/train/work/.
"""

import argparse
import os
import sys
import time
from dataclasses import replace

import paths
import checkpoints
import export
import model_setup
import ranks
import trainer
from batching import BatchBudget
from epochs import EpochPlan, parse_weights
from objectives import TRANSDUCER_LOSSES
from spec_augment import MaskingConfig

# One rank a core; by default all but two, which stay for the rest of the machine's work.
MAX_RANKS = os.cpu_count() or 1
DEFAULT_RANKS = max(1, MAX_RANKS - 2)
# The float stage's recipe: rows (10 ms each) per update over all ranks, whatever their number, so
# that a run resumed on a machine with other cores keeps its schedule; the planned length is about
# 20 passes over the 65 h of prepared training rows.
UPDATE_ROWS = 18000
# Each rank takes its share of an update in two batches: one batch's activations (about 0.7 MB a
# row) are what fills the memory.
ACCUMULATE = 2
FLOAT_STEPS = 26000
FLOAT_WARMUP = 1000
# Sources weighed so that the many speakers of Common Voice (1.5 utterances each) and
# speechocean762 come round often and the synthetic voices stay about a tenth of the audio.
SOURCE_WEIGHTS = "common_voice_en=4,speechocean762=1.5,vctk=0.5,espeak=0.5,flite=0.5,festival=0.5"


def _budget(args) -> BatchBudget:
    """Each rank's share of the update's rows, its lattice cells and compute in proportion."""
    rows = args.batch_rows or -(-args.update_rows // (args.ranks * args.accumulate))
    base = BatchBudget()
    scale = rows / base.max_rows
    return BatchBudget(rows, args.batch_cells or int(base.max_cells * scale),
                       args.batch_utterances, base.max_cost * scale)


def _config(args) -> trainer.TrainConfig:
    return trainer.TrainConfig(
        stage=args.command if args.command in (trainer.FLOAT, trainer.QUANTIZED) else trainer.FLOAT,
        data_dir=args.data, work_dir=args.work, steps=args.steps, lr=args.lr, warmup=args.warmup,
        schedule_steps=args.schedule_steps, final_lr=args.final_lr,
        average_from=args.average_from, average_every=args.average_every,
        plan=EpochPlan(parse_weights(args.source_weights), args.joined_share),
        loss=args.loss, ctc_weight=args.ctc_weight, transducer_warmup=args.transducer_warmup,
        clean_until=args.clean_until,
        shortest_first_epoch=not args.shuffle_first_epoch,
        detach_states=args.detach_states, chunked=args.chunked, seed=args.seed,
        budget=_budget(args), accumulate=args.accumulate,
        masking=MaskingConfig(enabled=not args.no_masking), limit_train=args.limit_train,
        train_split=args.train_split, eval_split=args.eval_split,
        eval_utterances=args.eval_utterances, eval_every=args.eval_every,
        checkpoint_every=args.checkpoint_every, log_every=args.log_every,
        init_model_dir=args.init_model_dir)


def _add_training_options(p: argparse.ArgumentParser, steps: int, lr: float, warmup: int,
                          transducer_warmup: int = 0, clean_until: int = 0,
                          average_from: int = 0, source_weights: str = "",
                          joined_share: float = 0.0) -> None:
    p.add_argument("--data", default=paths.DATA_DIR, help="folder of the split folders")
    p.add_argument("--work", default=paths.WORK_DIR, help="checkpoints and other work files")
    p.add_argument("--ranks", type=int, default=DEFAULT_RANKS,
                   help=f"processes (default {DEFAULT_RANKS}, at most {MAX_RANKS}: the cores)")
    p.add_argument("--steps", type=int, default=steps, help="the stage ends at this update")
    p.add_argument("--lr", type=float, default=lr, help="the peak learning rate")
    p.add_argument("--warmup", type=int, default=warmup)
    p.add_argument("--schedule-steps", type=int, default=0,
                   help="the cosine anneals to --final-lr at this update (default: --steps)")
    p.add_argument("--final-lr", type=float, default=0.01,
                   help="the last learning rate, a fraction of --lr")
    p.add_argument("--average-from", type=int, default=average_from,
                   help="export the average of snapshots from this update on (0: the last weights)")
    p.add_argument("--average-every", type=int, default=200)
    p.add_argument("--source-weights", default=source_weights,
                   help="after the clean epochs: SOURCE=WEIGHT,... (others weigh 1)")
    p.add_argument("--joined-share", type=float, default=joined_share,
                   help="after the clean epochs: the chance that an item starts a joined stream "
                   "of 2 or 3 utterances with the encoder's caches carried across")
    p.add_argument("--loss", choices=sorted(TRANSDUCER_LOSSES), default="one-per-frame",
                   help="transducer lattice: one token per encoder frame (the engine's search) "
                   "or torchaudio's RNN-T (any number per frame)")
    p.add_argument("--ctc-weight", type=float, default=0.3)
    p.add_argument("--transducer-warmup", type=int, default=transducer_warmup,
                   help="updates on the CTC loss alone, then as many with the transducer loss "
                   "ramping in")
    p.add_argument("--clean-until", type=int, default=clean_until,
                   help="epochs starting before this update train on the unaugmented copies only")
    p.add_argument("--detach-states", action="store_true",
                   help="stop the gradient at chunk boundaries")
    p.add_argument("--chunked", action="store_true",
                   help="float stage: run the encoder chunk by chunk as the engine does (the "
                   "default runs whole utterances at once, the same function)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--update-rows", type=int, default=UPDATE_ROWS,
                   help="padded feature rows per update over all ranks")
    p.add_argument("--accumulate", type=int, default=ACCUMULATE,
                   help="batches per rank and update (gradients summed): less memory, same update")
    p.add_argument("--batch-rows", type=int, default=0,
                   help="padded feature rows per rank and batch (default: --update-rows shared)")
    p.add_argument("--batch-cells", type=int, default=0,
                   help="transducer lattice cells per rank and batch (default: in proportion)")
    p.add_argument("--batch-utterances", type=int, default=BatchBudget.max_utterances)
    p.add_argument("--no-masking", action="store_true")
    p.add_argument("--shuffle-first-epoch", action="store_true",
                   help="shuffle the first float epoch too (default: shortest batches first)")
    p.add_argument("--limit-train", type=int, help="train on the first N utterances only")
    p.add_argument("--train-split", default="train")
    p.add_argument("--eval-split", default="heldout_real",
                   help="split of the progress PER ('' for none)")
    p.add_argument("--eval-utterances", type=int, default=300)
    p.add_argument("--eval-every", type=int, default=500)
    p.add_argument("--checkpoint-every", type=int, default=100)
    p.add_argument("--log-every", type=int, default=10)
    p.add_argument("--init-model-dir", help="float start without a checkpoint: this model "
                   "folder (manifest.txt and data/) instead of the seeded placeholder")


def _export(args) -> int:
    stage = args.stage or next((s for s in (trainer.QUANTIZED, trainer.FLOAT) if os.path.exists(
        trainer.TrainConfig(work_dir=args.work).checkpoint_path(s))), None)
    if stage is None:
        sys.exit(f"no checkpoint under {os.path.join(args.work, 'checkpoints')}")
    path = args.checkpoint or trainer.TrainConfig(work_dir=args.work).checkpoint_path(stage)
    saved = checkpoints.load(path)
    if saved is None:
        sys.exit(f"{path}: no such checkpoint")
    networks = model_setup.load(model_setup.placeholder_model_dir(args.work))
    networks.load_state_dict(trainer.exported_weights(saved))
    if saved.get("average_count"):
        print(f"the average of {saved['average_count']} snapshots", flush=True)
    if saved["stage"] == trainer.FLOAT:
        model_setup.to_weight_codes_(networks)
    if args.export_to_repo:
        target = os.path.join(paths.MODEL_DIR, "data")
    else:
        target = os.path.join(args.work, "export", "data")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        checkpoints.copy_atomic(os.path.join(paths.MODEL_DIR, "manifest.txt"),
                                os.path.join(os.path.dirname(target), "manifest.txt"))
    names = export.export_networks(networks.exported(), target)
    print(f"exported {len(names)} tensors of {path} (step {saved['step']}, {saved['stage']}) "
          f"to {target}")
    if not export.differs_from_placeholder(target):
        sys.exit(f"{target} still holds the placeholder")
    print("generate_placeholder.py --check: the trained model differs from the placeholder")
    return 0


# The run's current checkpoint and its record, committed so that a run continues on any machine.
REPO_CHECKPOINT = os.path.join(paths.TRAIN_DIR, "checkpoint.pt")
REPO_LOG = os.path.join(paths.TRAIN_DIR, "training_log.tsv")
STAGE_ORDER = (trainer.FLOAT, trainer.QUANTIZED)


def _progress(saved) -> tuple:
    return (STAGE_ORDER.index(saved["stage"]), saved["step"])


def _latest_work_checkpoint(work: str):
    """(path, checkpoint) of the furthest stage that has one, or (None, None)."""
    for stage in reversed(STAGE_ORDER):
        path = trainer.TrainConfig(work_dir=work).checkpoint_path(stage)
        saved = checkpoints.load(path)
        if saved is not None:
            return path, saved
    return None, None


def compact(saved: dict) -> dict:
    """The checkpoint with Adam's moments in bfloat16 (float32's range, a quarter of its bits are
    enough for moments), so the committed copy stays small; loading casts them back."""
    import torch
    optimizer = dict(saved["optimizer"])
    optimizer["state"] = {k: {name: (v.bfloat16() if torch.is_tensor(v) and v.is_floating_point()
                                     and v.dim() > 0 else v) for name, v in state.items()}
                          for k, state in optimizer["state"].items()}
    return dict(saved, optimizer=optimizer)


def _keep(args) -> int:
    """Copies the work folder's furthest checkpoint into the repository and writes the log."""
    path, saved = _latest_work_checkpoint(args.work)
    if saved is None:
        sys.exit(f"no checkpoint under {os.path.join(args.work, 'checkpoints')}")
    checkpoints.save_atomic(compact(saved), REPO_CHECKPOINT)
    entries = list(saved.get("log", []))
    if saved["stage"] == trainer.QUANTIZED:
        float_saved = checkpoints.load(trainer.TrainConfig(work_dir=args.work).checkpoint_path(
            trainer.FLOAT))
        entries = list(float_saved.get("log", []) if float_saved else []) + entries
    columns = ("stage", "step", "epoch", "lr", "rnnt", "ctc", "per", "ctc_per", "time")
    with open(REPO_LOG + ".tmp", "w", encoding="utf-8") as f:
        f.write("# Held-out progress of the training run (model/train/README.md): losses in nats "
                "per token over the updates since the previous line, greedy PER of the transducer "
                "and of the CTC head\n")
        f.write("\t".join(columns) + "\n")
        for e in entries:
            f.write("\t".join(f"{e[c]:.4g}" if isinstance(e[c], float) else str(e[c])
                              for c in columns) + "\n")
    os.replace(REPO_LOG + ".tmp", REPO_LOG)
    print(f"kept {saved['stage']} step {saved['step']} as {REPO_CHECKPOINT} "
          f"({os.path.getsize(REPO_CHECKPOINT) >> 20} MiB), {len(entries)} log lines in {REPO_LOG}")
    return 0


def _restore(args) -> int:
    """Puts the repository's checkpoint into the work folder unless the work folder is as far."""
    repo = checkpoints.load(REPO_CHECKPOINT)
    if repo is None:
        print(f"no {REPO_CHECKPOINT}: the run starts anew")
        return 0
    _, work = _latest_work_checkpoint(args.work)
    if work is not None and _progress(work) >= _progress(repo):
        print(f"the work folder is at {work['stage']} step {work['step']}, as far as "
              f"{REPO_CHECKPOINT} ({repo['stage']} step {repo['step']}): kept")
        return 0
    target = trainer.TrainConfig(work_dir=args.work).checkpoint_path(repo["stage"])
    os.makedirs(os.path.dirname(target), exist_ok=True)
    checkpoints.copy_atomic(REPO_CHECKPOINT, target)
    print(f"resuming from {REPO_CHECKPOINT}: {repo['stage']} step {repo['step']}")
    return 0


def _measure(args) -> int:
    for world in (int(w) for w in args.ranks_list.split(",")):
        if not 1 <= world <= MAX_RANKS:
            sys.exit(f"rank counts must lie in 1..{MAX_RANKS}")
        model_setup.placeholder_model_dir(args.work)
        config = replace(_config(args), measure_steps=args.measure_steps,
                         steps=args.measure_steps + 2, eval_split="")
        ranks.run_ranks(world, trainer.train_rank, config)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    _add_training_options(commands.add_parser("float", help="float training"),
                          steps=FLOAT_STEPS, lr=1.5e-3, warmup=FLOAT_WARMUP,
                          transducer_warmup=400, clean_until=2000,
                          average_from=FLOAT_STEPS * 9 // 10, source_weights=SOURCE_WEIGHTS,
                          joined_share=0.35)
    _add_training_options(commands.add_parser("quantized", help="quantized fine-tuning"),
                          steps=150, lr=2e-4, warmup=50)
    measure = commands.add_parser("measure", help="updates per minute per rank count")
    _add_training_options(measure, steps=0, lr=2e-3, warmup=500)
    measure.add_argument("--ranks-list", default="1,2,4,6")
    measure.add_argument("--measure-steps", type=int, default=10)
    p = commands.add_parser("export", help="write the model data")
    p.add_argument("--work", default=paths.WORK_DIR)
    p.add_argument("--stage", choices=(trainer.FLOAT, trainer.QUANTIZED),
                   help="default: the quantized stage when it has a checkpoint")
    p.add_argument("--checkpoint", help="a checkpoint file instead of the stage's last")
    p.add_argument("--export-to-repo", action="store_true",
                   help="replace model/data/ (default: model/train/work/export/data/)")
    for name, text in (("keep", "copy the furthest checkpoint and the log into model/train/"),
                       ("restore", "continue from model/train/checkpoint.pt")):
        commands.add_parser(name, help=text).add_argument("--work", default=paths.WORK_DIR)
    args = parser.parse_args()
    if args.command == "export":
        return _export(args)
    if args.command == "keep":
        return _keep(args)
    if args.command == "restore":
        return _restore(args)
    if args.command == "measure":
        return _measure(args)
    if not 1 <= args.ranks <= MAX_RANKS:
        sys.exit(f"--ranks must lie in 1..{MAX_RANKS}")
    start = time.time()
    model_setup.placeholder_model_dir(args.work)  # once, before the ranks start
    ranks.run_ranks(args.ranks, trainer.train_rank, _config(args))
    print(f"{args.command}: done in {time.time() - start:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
