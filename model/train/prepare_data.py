#!/usr/bin/env python3
"""Prepares the training data: real speech split by speaker, synthetic speech from Debian's
synthesisers, phoneme targets, augmented training copies and the library's own feature rows.

Writes OUT/<split>/shard_NNNN.pt for the splits train, heldout_real and heldout_synth (each a
torch.save of a dict of equal-length lists: features float32 [T, 80], tokens, text, speaker,
source, augment, id) and OUT/summary.json. A shard appears only when complete (written under
another name, then renamed), so training can start on the first shards while the rest are made.
Every utterance's features fill whole encoder chunks (T = 45 + 32k): the audio is padded after
its end with its own noise floor, so no row that carries speech is dropped by the chunking.

Resumable: a shard whose sidecar (shard_NNNN.json) matches the plan is not made again; running
again with the same arguments finishes what an interrupted run left. Failures of single
utterances (decoding, synthesis, no phonemes, units outside the token table, too few encoder
frames for the targets) are skipped and counted, never fatal."""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import random
import re
import shutil
import sys
import time
from concurrent.futures.process import BrokenProcessPool

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import fbank  # noqa: E402
import synth_text  # noqa: E402
import synthesis  # noqa: E402
from shard_worker import is_done, process_shard  # noqa: E402
from targets import keyword_texts, spoken_text  # noqa: E402

SPLITS = ("train", "heldout_real", "heldout_synth")
ENGINE_WEIGHTS = {"espeak": 0.5, "flite": 0.25, "festival": 0.25}
DEFAULT_DATA = os.path.join(fbank.REPO, "..", "shared", "data")
DEFAULT_OUT = os.path.join(HERE, "work", "data")
EXAMPLES_PER_REASON = 20


def log(message):
    print(time.strftime("[%H:%M:%S] ") + message, flush=True)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--data-root", default=DEFAULT_DATA, help="the shared data folder (holds speech/)")
    p.add_argument("--out", default=DEFAULT_OUT)
    p.add_argument("--workers", type=int, default=6, help="worker processes (default 6)")
    p.add_argument("--seed", type=int, default=20260101)
    p.add_argument("--heldout-fraction", type=float, default=0.1,
                   help="share of each held-out source's audio whose speakers are held out")
    p.add_argument("--synth-hours", type=float, default=4.0, help="planned hours of synthetic speech")
    p.add_argument("--synth-engines", default="espeak,flite,festival")
    p.add_argument("--heldout-espeak-variants", type=int, default=2)
    p.add_argument("--heldout-flite-voices", type=int, default=1)
    p.add_argument("--copies", type=int, default=3, help="augmented copies of each training utterance")
    p.add_argument("--shard-items", type=int, default=128, help="utterances per shard (before copies)")
    p.add_argument("--limit", type=int, default=None, help="at most this many utterances per source")
    p.add_argument("--fbank-tool", default=None, help="the zelkor-fbank program (default: build/ of this checkout)")
    args = p.parse_args(argv)
    if args.workers < 1 or args.shard_items < 1 or args.copies < 0 or args.synth_hours < 0:
        p.error("--workers and --shard-items must be positive, --copies and --synth-hours not negative")
    if not 0 <= args.heldout_fraction < 1:
        p.error("--heldout-fraction must be in [0, 1)")
    return args


def held_out_voices(voices, args, rng):
    """A few whole voices kept for evaluation, drawn with the seed: espeak variants (with every
    base voice; the plain numbered male and female ones where there are enough, so the held-out
    voices sound like people) and flite voices whose speaker no other voice shares (flite's kal
    and kal16 and festival's kal_diphone are one speaker; holding out one of them would not hold
    out the speaker)."""
    variants = sorted({v.split("+", 1)[1] for v in voices if v.startswith("espeak:") and "+" in v})
    numbered = [v for v in variants if re.fullmatch(r"[mf]\d+", v)]
    pool = numbered if len(numbered) >= args.heldout_espeak_variants else variants
    held_variants = sorted(rng.sample(pool, min(args.heldout_espeak_variants, len(pool))))
    speakers = {}
    for v in voices:
        if not v.startswith("espeak:"):
            speakers.setdefault(synthesis.speaker_of(v), []).append(v)
    flite = sorted(v for v in voices if v.startswith("flite:"))
    alone = [v for v in flite if len(speakers[synthesis.speaker_of(v)]) == 1]
    pool = alone if len(alone) >= args.heldout_flite_voices else flite
    held_flite = sorted(rng.sample(pool, min(args.heldout_flite_voices, len(pool))))
    held = {v for v in voices if v.startswith("espeak:") and "+" in v and v.split("+", 1)[1] in held_variants}
    held |= {v for f in held_flite for v in speakers[synthesis.speaker_of(f)]}
    return held, {"espeak_variants": held_variants, "flite_voices": held_flite}


def plan_synthetic(voices, held, sentences, keywords, args):
    """Synthetic utterances, voice by voice draw, until the estimated hours are reached."""
    rng = random.Random(f"{args.seed}:synthetic")
    engines = sorted({synthesis.engine_of(v) for v in voices})
    by_engine = {e: [v for v in voices if synthesis.engine_of(v) == e] for e in engines}
    weights = [ENGINE_WEIGHTS.get(e, 0.1) for e in engines]
    items = {"train": [], "heldout_synth": []}
    seconds, n = 0.0, 0
    while engines and seconds < args.synth_hours * 3600:
        voice = rng.choice(by_engine[rng.choices(engines, weights)[0]])
        split = "heldout_synth" if voice in held else "train"
        kind, text = synth_text.draw_text(rng, sentences[split], keywords)
        style = synthesis.draw_style(voice, rng)
        items[split].append({"id": f"synth/{n:06d}", "source": synthesis.engine_of(voice), "speaker": voice,
                             "text": text, "voice": voice, "style": style, "text_kind": kind})
        seconds += synth_text.estimated_seconds(text, style["rate"]) + 0.35  # plus the lead-in
        n += 1
    return items


def real_item(u):
    return {"id": f"{u.source}/{u.id}", "source": u.source, "speaker": u.speaker, "text": u.text, "audio": u.path}


def make_plan(args):
    utterances, line_skips = corpus.read_corpus(args.data_root, args.limit)
    held_speakers = corpus.held_out_speakers(utterances, args.heldout_fraction, args.seed)
    held_set = {s for speakers in held_speakers.values() for s in speakers}
    real = {"train": [u for u in utterances if u.speaker not in held_set],
            "heldout_real": [u for u in utterances if u.speaker in held_set]}

    engines = {e.strip() for e in args.synth_engines.split(",") if e.strip()}
    voices = [v for v in synthesis.all_voices() if synthesis.engine_of(v) in engines] if args.synth_hours else []
    vrng = random.Random(f"{args.seed}:voices")
    held_voices, held_rule = held_out_voices(voices, args, vrng)
    sentences = {"train": sorted({spoken_text(u.text) for u in real["train"] if " " in u.text.strip()}),
                 "heldout_synth": sorted({spoken_text(u.text) for u in real["heldout_real"] if " " in u.text.strip()})}
    synthetic = plan_synthetic(voices, held_voices, sentences, [spoken_text(k) for k in keyword_texts()], args)

    items = {"train": [real_item(u) for u in real["train"]] + synthetic["train"],
             "heldout_real": [real_item(u) for u in real["heldout_real"]],
             "heldout_synth": synthetic["heldout_synth"]}
    jobs = []
    for split in SPLITS:
        random.Random(f"{args.seed}:{split}").shuffle(items[split])
        chunks = [items[split][i:i + args.shard_items] for i in range(0, len(items[split]), args.shard_items)]
        for index, chunk in enumerate(chunks):
            jobs.append({"split": split, "index": index, "items": chunk, "seed": args.seed,
                         "copies": args.copies if split == "train" else 0,
                         "path": os.path.join(args.out, split, f"shard_{index:04d}.pt")})
    speakers = {split: {} for split in ("train", "heldout_real")}
    for split, group in real.items():
        for u in group:
            speakers[split].setdefault(u.source, set()).add(u.speaker)
    plan = {
        "speakers": {split: {s: sorted(v) for s, v in sorted(d.items())} for split, d in speakers.items()},
        "heldout_speakers": held_speakers,
        "synthetic_voices": {"train": sorted({i["voice"] for i in synthetic["train"]}),
                             "heldout_synth": sorted({i["voice"] for i in synthetic["heldout_synth"]}),
                             "available": len(voices), "heldout_rule": held_rule},
        "transcript_skips": [{"id": f"{s}/{i}", "source": s, "augment": "", "reason": r, "detail": ""}
                             for s, i, r in line_skips],
    }
    return jobs, plan


def work_order(jobs):
    """Training shards first, with the first held-out shards right after the first training one
    and the rest spread among the training shards: every split has data as early as possible."""
    per_split = {s: sum(1 for j in jobs if j["split"] == s) for s in SPLITS}
    train = max(per_split["train"], 1)

    def key(job):
        count = per_split[job["split"]]
        if job["split"] == "train":
            return (job["index"], 0)
        return (1 + job["index"] * train / count, 1 if job["split"] == "heldout_real" else 2)
    return sorted(jobs, key=key)


def remove_stale(args, jobs):
    """Shards left by an earlier plan with more shards would be read as data: remove them."""
    planned = {j["path"] for j in jobs}
    for split in SPLITS:
        folder = os.path.join(args.out, split)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            shard = re.match(r"^(shard_\d{4})\.(pt|json)$", name)
            unfinished = name.endswith(".tmp")
            if unfinished or (shard and os.path.join(folder, shard.group(1) + ".pt") not in planned):
                os.remove(os.path.join(folder, name))
                log(f"removed {split}/{name} ({'unfinished' if unfinished else 'not in the current plan'})")


class Summary:
    """summary.json, rewritten after every shard: counts per split and source, hours, skips."""

    def __init__(self, args, jobs, plan, started):
        self.args, self.jobs, self.plan, self.started = args, jobs, plan, started
        self.sides = {}
        self.failed = {}

    def add(self, job, side):
        self.sides[(job["split"], job["index"])] = side

    def fail(self, job, message):
        self.failed[(job["split"], job["index"])] = message

    def build(self, complete):
        splits = {}
        skipped = {}
        examples = {}
        outside_units = {}
        all_skips = list(self.plan["transcript_skips"])
        for (split, _), side in sorted(self.sides.items()):
            s = splits.setdefault(split, {"shards_done": 0, "entries": 0, "utterances": 0, "hours": 0.0,
                                          "clean_hours": 0.0, "source_audio_hours_clean": 0.0, "by_source": {}})
            s["shards_done"] += 1
            s["entries"] += side["entries"]
            s["utterances"] += side["utterances"]
            for row in side["by_source"]:
                hours = row["feature_seconds"] / 3600
                src = s["by_source"].setdefault(row["source"], {"entries": 0, "clean_entries": 0, "hours": 0.0,
                                                                "clean_hours": 0.0})
                src["entries"] += row["entries"]
                src["hours"] += hours
                s["hours"] += hours
                if row["copy"] == "clean":
                    src["clean_entries"] += row["entries"]
                    src["clean_hours"] += hours
                    s["clean_hours"] += hours
                    s["source_audio_hours_clean"] += row["source_audio_seconds"] / 3600
            all_skips += [dict(k, split=split) for k in side["skipped"]]
        for k in all_skips:
            split = k.get("split", "transcripts")
            by_reason = skipped.setdefault(split, {}).setdefault(k["reason"], {})
            by_reason[k["source"]] = by_reason.get(k["source"], 0) + 1
            ex = examples.setdefault(k["reason"], [])
            if len(ex) < EXAMPLES_PER_REASON:
                ex.append({x: k[x] for x in ("id", "augment", "detail") if k.get(x)})
            if k["reason"] == "units_outside_table":
                for unit in k["detail"].split():
                    outside_units[unit] = outside_units.get(unit, 0) + 1
        for s in splits.values():
            for key in ("hours", "clean_hours", "source_audio_hours_clean"):
                s[key] = round(s[key], 3)
            for src in s["by_source"].values():
                src["hours"], src["clean_hours"] = round(src["hours"], 3), round(src["clean_hours"], 3)
        totals = {}
        for by_reason in skipped.values():
            for reason, by_source in by_reason.items():
                totals[reason] = totals.get(reason, 0) + sum(by_source.values())
        planned = {s: sum(1 for j in self.jobs if j["split"] == s) for s in SPLITS}
        return {
            "complete": complete and not self.failed,
            "elapsed_seconds": round(time.time() - self.started, 1),
            "arguments": {k: v for k, v in vars(self.args).items()},
            "shards_planned": planned,
            "splits": splits,
            "skipped": skipped,
            "skipped_total": totals,
            "skipped_examples": examples,
            "units_outside_table": outside_units,
            "failed_shards": [{"split": s, "index": i, "error": m} for (s, i), m in sorted(self.failed.items())],
            "speakers": self.plan["speakers"],
            "heldout_speakers": self.plan["heldout_speakers"],
            "synthetic_voices": self.plan["synthetic_voices"],
            "notes": "entries count every copy; utterances count distinct utterances; hours are feature rows "
                     "(10 ms each) including the padding to whole chunks; skips of utterances (no_phonemes, "
                     "units_outside_table, decode_failed, synthesis_failed) count once per utterance, skips of "
                     "copies (augment_failed, features_failed, too_short) once per copy",
        }

    def write(self, complete=False):
        path = os.path.join(self.args.out, "summary.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(self.build(complete), f, ensure_ascii=False, indent=1)
        os.replace(path + ".tmp", path)


def _init_worker():
    os.environ["OMP_NUM_THREADS"] = "1"


def run_jobs(jobs, options, summary, workers):
    """Runs the jobs in a pool; a pool whose worker died is started again for what is left."""
    pending = list(jobs)
    for attempt in range(3):
        if not pending:
            return
        context = multiprocessing.get_context("fork")
        try:
            with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_init_worker) as pool:
                futures = {pool.submit(process_shard, job, options): job for job in pending}
                for future in concurrent.futures.as_completed(futures):
                    job = futures[future]
                    name = f"{job['split']}/shard_{job['index']:04d}"
                    try:
                        side = future.result()
                    except BrokenProcessPool:
                        raise
                    except Exception as failure:  # one bad shard must not end the run
                        summary.fail(job, repr(failure))
                        log(f"{name} failed: {failure!r}")
                    else:
                        summary.add(job, side)
                        hours = sum(r["feature_seconds"] for r in side["by_source"]) / 3600
                        log(f"{name}: {side['entries']} entries, {hours:.2f} h, {len(side['skipped'])} skipped, "
                            f"{side['seconds_taken']} s ({len(summary.sides)}/{len(summary.jobs)} shards)")
                    pending.remove(job)
                    summary.write()
        except BrokenProcessPool:
            log(f"a worker process died; starting the pool again for {len(pending)} shards")
    for job in pending:
        summary.fail(job, "worker process died three times")


def main(argv=None):
    args = parse_args(argv)
    started = time.time()
    args.out = os.path.abspath(args.out)
    args.fbank_tool = fbank.find_tool(args.fbank_tool)
    if not os.path.isdir(os.path.join(args.data_root, "speech")):
        sys.exit(f"prepare_data: no speech/ folder under {args.data_root} (see --data-root)")
    for split in SPLITS:
        os.makedirs(os.path.join(args.out, split), exist_ok=True)
    log(f"planning from {args.data_root}")
    jobs, plan = make_plan(args)
    remove_stale(args, jobs)
    with open(os.path.join(args.out, "plan.json"), "w", encoding="utf-8") as f:
        json.dump({"arguments": vars(args), "jobs": jobs}, f, ensure_ascii=False)
    summary = Summary(args, jobs, plan, started)
    todo = []
    for job in work_order(jobs):
        if is_done(job):
            with open(job["path"][:-3] + ".json", encoding="utf-8") as f:
                summary.add(job, json.load(f))
        else:
            todo.append(job)
    counts = {s: sum(1 for j in jobs if j["split"] == s) for s in SPLITS}
    log(f"plan: {counts} shards; {len(jobs) - len(todo)} already done; "
        f"{len(plan['synthetic_voices']['train'])} training and {len(plan['synthetic_voices']['heldout_synth'])} "
        f"held-out synthetic voices")
    summary.write()
    scratch = os.path.join(args.out, "scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    options = {"data_root": args.data_root, "fbank_tool": args.fbank_tool, "scratch": scratch}
    run_jobs(todo, options, summary, args.workers)
    shutil.rmtree(scratch, ignore_errors=True)
    summary.write(complete=True)
    result = summary.build(True)
    for split, s in sorted(result["splits"].items()):
        log(f"{split}: {s['entries']} entries ({s['utterances']} utterances), {s['hours']:.2f} h")
    log(f"skipped: {result['skipped_total']}; failed shards: {len(result['failed_shards'])}; "
        f"{result['elapsed_seconds']:.0f} s")
    return 0 if not result["failed_shards"] else 1


if __name__ == "__main__":
    sys.exit(main())
