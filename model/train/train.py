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
from objectives import TRANSDUCER_LOSSES
from spec_augment import MaskingConfig

MAX_RANKS = 6


def _config(args) -> trainer.TrainConfig:
    return trainer.TrainConfig(
        stage=args.command if args.command in (trainer.FLOAT, trainer.QUANTIZED) else trainer.FLOAT,
        data_dir=args.data, work_dir=args.work, steps=args.steps, lr=args.lr, warmup=args.warmup,
        loss=args.loss, ctc_weight=args.ctc_weight, transducer_warmup=args.transducer_warmup,
        clean_until=args.clean_until,
        shortest_first_epoch=not args.shuffle_first_epoch,
        detach_states=args.detach_states, chunked=args.chunked, seed=args.seed,
        budget=BatchBudget(args.batch_rows, args.batch_cells, args.batch_utterances),
        masking=MaskingConfig(enabled=not args.no_masking), limit_train=args.limit_train,
        train_split=args.train_split, eval_split=args.eval_split,
        eval_utterances=args.eval_utterances, eval_every=args.eval_every,
        checkpoint_every=args.checkpoint_every, log_every=args.log_every,
        init_model_dir=args.init_model_dir)


def _add_training_options(p: argparse.ArgumentParser, steps: int, lr: float, warmup: int,
                          transducer_warmup: int = 0, clean_until: int = 0) -> None:
    p.add_argument("--data", default=paths.DATA_DIR, help="folder of the split folders")
    p.add_argument("--work", default=paths.WORK_DIR, help="checkpoints and other work files")
    p.add_argument("--ranks", type=int, default=MAX_RANKS, help=f"processes (at most {MAX_RANKS})")
    p.add_argument("--steps", type=int, default=steps, help="the stage ends at this update")
    p.add_argument("--lr", type=float, default=lr)
    p.add_argument("--warmup", type=int, default=warmup)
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
    p.add_argument("--batch-rows", type=int, default=BatchBudget.max_rows,
                   help="padded feature rows per rank and batch")
    p.add_argument("--batch-cells", type=int, default=BatchBudget.max_cells,
                   help="transducer lattice cells per rank and batch")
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
    networks.load_state_dict(saved["networks"])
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
                          steps=3750, lr=2e-3, warmup=300, transducer_warmup=400,
                          clean_until=2000)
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
    args = parser.parse_args()
    if args.command == "export":
        return _export(args)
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
