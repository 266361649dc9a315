"""The prepared speech data: shards of utterances written by the data preparation.

A split (`train`, `heldout_real`, `heldout_synth`) is a folder of `shard_NNNN.pt` files, each a
`torch.save` of a dict of equal-length lists: `features` (float32 [T, 80], the library's log-mel
rows, one per 10 ms), `tokens` (token ids, no blanks), `text`, `speaker`, `source`, `augment`.
"""

import glob
import os
import zlib
from dataclasses import dataclass
from typing import Iterator, List, Optional

import torch

FIELDS = ("features", "tokens", "text", "speaker", "source", "augment")
FEATURE_BINS = 80
# Ids the recipe never trains as targets: the blank, <sos/eos> and <unk>, which the engine's search
# treats as a second blank.
NON_EMITTING = (0, 1, 2)
TOKENS = 197


@dataclass
class Utterance:
    features: torch.Tensor
    tokens: List[int]
    text: str
    speaker: str
    source: str
    augment: str

    @property
    def rows(self) -> int:
        return int(self.features.shape[0])


class ShardError(ValueError):
    pass


def shard_paths(data_dir: str, split: str) -> List[str]:
    return sorted(glob.glob(os.path.join(data_dir, split, "shard_*.pt")))


def _check_shard(path: str, shard) -> int:
    """Number of utterances of a well-formed shard; ShardError names what is wrong."""
    if not isinstance(shard, dict):
        raise ShardError(f"{path}: not a dict of lists")
    missing = [f for f in FIELDS if f not in shard]
    if missing:
        raise ShardError(f"{path}: missing {', '.join(missing)}")
    lengths = {f: len(shard[f]) for f in FIELDS}
    if len(set(lengths.values())) != 1:
        raise ShardError(f"{path}: lists of unequal length {lengths}")
    return lengths["features"]


def _utterance(path: str, shard, i: int) -> Utterance:
    features = shard["features"][i]
    if not (isinstance(features, torch.Tensor) and features.dim() == 2
            and features.shape[1] == FEATURE_BINS):
        raise ShardError(f"{path}: item {i}: features must be a [T, {FEATURE_BINS}] tensor")
    tokens = [int(t) for t in shard["tokens"][i]]
    bad = [t for t in tokens if t < 0 or t >= TOKENS or t in NON_EMITTING]
    if bad:
        raise ShardError(f"{path}: item {i}: token ids {bad} cannot be targets")
    return Utterance(features.float().contiguous(), tokens, str(shard["text"][i]),
                     str(shard["speaker"][i]), str(shard["source"][i]), str(shard["augment"][i]))


def read_shard(path: str) -> List[Utterance]:
    try:
        shard = torch.load(path, map_location="cpu")
    except Exception as error:  # a truncated or foreign file
        raise ShardError(f"{path}: cannot be read: {error}") from None
    return [_utterance(path, shard, i) for i in range(_check_shard(path, shard))]


def iterate_split(data_dir: str, split: str) -> Iterator[Utterance]:
    paths = shard_paths(data_dir, split)
    if not paths:
        raise ShardError(f"no shards in {os.path.join(data_dir, split)}")
    for path in paths:
        yield from read_shard(path)


def load_split(data_dir: str, split: str, part: int = 0, parts: int = 1,
               limit: Optional[int] = None, min_tokens: int = 1,
               dtype: Optional[torch.dtype] = None) -> List[Utterance]:
    """One rank's share of a split (`part` of `parts`, so no rank holds the whole split), at
    most `limit` utterances; utterances with fewer than `min_tokens` targets are left out.

    The share goes by a checksum of speaker and text, so an utterance's clean and augmented
    copies stay together and every rank gets its share of each kind (the shards list each
    utterance's copies one after the other, which a share by running index would split by kind).
    With dtype the kept features are converted as they are read, so the float32 rows of a shard
    never outlive it (converted afterwards, their freed space stays behind as heap fragments)."""
    kept: List[Utterance] = []
    for utterance in iterate_split(data_dir, split):
        if len(utterance.tokens) < min_tokens:
            continue
        if share_of(utterance, parts) == part:
            if dtype is not None:
                utterance.features = utterance.features.to(dtype)
            kept.append(utterance)
            if limit is not None and len(kept) >= limit:
                break
    return kept


def share_of(utterance: Utterance, parts: int) -> int:
    key = f"{utterance.speaker}\t{utterance.text}".encode("utf-8")
    return zlib.crc32(key) % parts


def write_shard(path: str, utterances: List[Utterance]) -> None:
    """Writes utterances as one shard (temporary file, then rename)."""
    shard = {f: [getattr(u, f) for u in utterances] for f in FIELDS}
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temporary = path + ".tmp"
    torch.save(shard, temporary)
    os.replace(temporary, path)
