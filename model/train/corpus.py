"""The real speech under speech/ of the data folder: utterances from the transcripts, and the split
that holds out whole speakers for evaluation."""

import csv
import os
import random
from dataclasses import dataclass

# Sources that give held-out speakers; the others (one speaker each) stay in training.
HELD_OUT_SOURCES = ("librispeech_mini", "speechocean762", "common_voice_en", "speech_commands_test")


@dataclass(frozen=True)
class Utterance:
    source: str
    id: str
    speaker: str      # "source:corpus speaker id", unique across sources
    text: str
    path: str
    size: int         # bytes of the Opus file: at a steady bit rate, a measure of its duration


def read_corpus(data_root, limit=None):
    """(utterances, skipped): every transcript line whose audio file exists, sorted by source and
    id; skipped lists (source, id, reason) for lines that cannot be used. limit keeps the first
    utterances of each source (for quick runs)."""
    speech = os.path.join(data_root, "speech")
    folder = os.path.join(speech, "transcripts")
    utterances, skipped = [], []
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tsv")) if os.path.isdir(folder) else []
    for name in names:
        source = name[:-4]
        kept = 0
        with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
            for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
                uid, speaker, text = row.get("id"), row.get("speaker"), row.get("text")
                if not uid or not speaker or text is None:
                    skipped.append((source, uid or "?", "bad_transcript_line"))
                    continue
                path = os.path.join(speech, "audio", source, uid + ".opus")
                if not os.path.isfile(path):
                    skipped.append((source, uid, "audio_missing"))
                    continue
                if limit is not None and kept >= limit:
                    continue
                utterances.append(Utterance(source, uid, f"{source}:{speaker}", text, path, os.path.getsize(path)))
                kept += 1
    utterances.sort(key=lambda u: (u.source, u.id))
    return utterances, skipped


def held_out_speakers(utterances, fraction, seed):
    """Per held-out source, speakers in a seeded random order, taken until they hold at least
    `fraction` of that source's audio (by file size). Returns {source: sorted speaker list}."""
    held = {}
    for source in HELD_OUT_SOURCES:
        sizes = {}
        for u in utterances:
            if u.source == source:
                sizes[u.speaker] = sizes.get(u.speaker, 0) + u.size
        if len(sizes) < 2:
            continue  # a source with one speaker cannot give both sides
        order = sorted(sizes)
        random.Random(f"{seed}:{source}").shuffle(order)
        total, taken, chosen = sum(sizes.values()), 0, []
        for speaker in order:
            if taken >= fraction * total or len(chosen) == len(order) - 1:
                break
            chosen.append(speaker)
            taken += sizes[speaker]
        held[source] = sorted(chosen)
    return held
