"""One shard of prepared data, made in a worker process: targets, audio (decoded or synthesised),
the clean copy and, for training, augmented copies, feature rows from zelkor-fbank, then one
torch.save written atomically with a JSON sidecar of what went in and what was skipped."""

import hashlib
import json
import os
import shutil
import time

import numpy as np

import fbank
from audio import AudioError, RATE, decode_opus, encoder_frames
from augment import NoiseBank, augment, clean_copy
from synthesis import synthesize
from targets import TokenTable, spoken_text

FIELDS = ("features", "tokens", "text", "speaker", "source", "augment", "id")
_cache = {}


def _token_table():
    if "tokens" not in _cache:
        _cache["tokens"] = TokenTable()
    return _cache["tokens"]


def _noise_bank(data_root):
    if data_root not in _cache:
        _cache[data_root] = NoiseBank(data_root)
    return _cache[data_root]


def item_seed(seed, item_id):
    """A seed of its own for each utterance, so a shard gives the same data whatever ran before."""
    digest = hashlib.sha256(f"{seed}:{item_id}".encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "little")


def job_hash(job):
    """What a finished shard was made from; a shard whose sidecar holds another hash is remade."""
    keys = ("split", "index", "items", "copies", "seed")
    return hashlib.sha256(json.dumps({k: job[k] for k in keys}, sort_keys=True).encode("utf-8")).hexdigest()


def sidecar_path(shard_path):
    return shard_path[:-3] + ".json"


def is_done(job):
    side = sidecar_path(job["path"])
    if not (os.path.exists(job["path"]) and os.path.exists(side)):
        return False
    try:
        with open(side, encoding="utf-8") as f:
            return json.load(f).get("hash") == job_hash(job)
    except (OSError, ValueError):
        return False


def _write_atomically(path, write):
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def _load_audio(item, scratch):
    if "voice" in item:
        return synthesize(item["voice"], item["style"], spoken_text(item["text"]), scratch)
    return decode_opus(item["audio"])


def process_shard(job, options):
    """Makes job["path"] and its sidecar; returns the sidecar's content. Every failure of one
    utterance is counted in the sidecar and costs that utterance only."""
    import torch  # only the workers need it

    torch.set_num_threads(1)
    started = time.time()
    table = _token_table()
    scratch = os.path.join(options["scratch"], f"{job['split']}_{job['index']:04d}")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    skipped = []

    def skip(item, reason, detail="", augment_text=""):
        skipped.append({"id": item["id"], "source": item["source"], "augment": augment_text, "reason": reason,
                        "detail": str(detail)[:300]})

    base = []
    for item in job["items"]:
        tokens, reason, detail = table.targets(item["text"])
        if reason:
            skip(item, reason, " ".join(detail))
            continue
        try:
            samples = _load_audio(item, scratch)
        except AudioError as failure:
            skip(item, "synthesis_failed" if "voice" in item else "decode_failed", failure)
            continue
        rng = np.random.default_rng(item_seed(job["seed"], item["id"]))
        lead = int(RATE * rng.uniform(0.1, 0.6)) if "voice" in item else 0
        base.append((item, tokens, samples, rng, lead))

    variants = []
    bank = _noise_bank(options["data_root"]) if job["copies"] else None
    for b, (item, tokens, samples, rng, lead) in enumerate(base):
        variants.append((b, "", clean_copy(samples, rng, lead)))
        others = [other[2] for other in base if other[0]["speaker"] != item["speaker"]]
        for _ in range(job["copies"]):
            try:
                copy, text = augment(samples, rng, bank, others, lead)
                variants.append((b, text, copy))
            except AudioError as failure:
                skip(item, "augment_failed", failure)

    rows = fbank.compute_rows(options["fbank_tool"], [v[2] for v in variants], scratch) if variants else []
    shard = {field: [] for field in FIELDS}
    seconds = {}
    for (b, augment_text, audio), features in zip(variants, rows):
        item, tokens = base[b][0], base[b][1]
        if isinstance(features, Exception):
            skip(item, "features_failed", features, augment_text)
            continue
        if encoder_frames(features.shape[0]) < len(tokens):
            skip(item, "too_short", f"{encoder_frames(features.shape[0])} encoder frames, {len(tokens)} tokens",
                 augment_text)
            continue
        shard["features"].append(torch.from_numpy(np.ascontiguousarray(features, dtype=np.float32)))
        shard["tokens"].append([int(t) for t in tokens])
        shard["text"].append(spoken_text(item["text"]))
        shard["speaker"].append(item["speaker"])
        shard["source"].append(item["source"])
        shard["augment"].append(augment_text)
        shard["id"].append(item["id"])
        key = (item["source"], "clean" if not augment_text else "augmented")
        entry = seconds.setdefault(key, [0, 0.0, 0.0])
        entry[0] += 1
        entry[1] += features.shape[0] / 100.0
        entry[2] += base[b][2].size / RATE

    _write_atomically(job["path"], lambda tmp: torch.save(shard, tmp))
    side = {
        "hash": job_hash(job),
        "split": job["split"],
        "index": job["index"],
        "entries": len(shard["features"]),
        "utterances": len(set(shard["id"])),
        "planned_utterances": len(job["items"]),
        "by_source": [{"source": s, "copy": c, "entries": n, "feature_seconds": round(fs, 2),
                       "source_audio_seconds": round(a, 2)} for (s, c), (n, fs, a) in sorted(seconds.items())],
        "skipped": skipped,
        "seconds_taken": round(time.time() - started, 1),
    }

    def write_side(tmp):
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(side, f, ensure_ascii=False, indent=1)

    _write_atomically(sidecar_path(job["path"]), write_side)
    shutil.rmtree(scratch, ignore_errors=True)
    return side
