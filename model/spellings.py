"""Spellings of a text as people say it, proposed for keyword lines (tools/zelkor-keyword
--variants): espeak-ng's phonemes for several English voices, common reductions of the en-us
spelling, and, given the evaluation's greedy decoder, the model's own decodes of the text spoken by
synthetic voices. The en-us spelling (the one the training targets use) always comes first; the
others are ranked by how many proposers give them. Which of them help is found on real speakers
(bench/eval/calibrate), not here.
"""

import os
import subprocess
import sys
import tempfile

from phonemes import text_units

# espeak-ng's English voices; en-us first, as the targets are spelled.
VOICES = ("en-us", "en-gb", "en-029", "en-gb-scotland", "en-gb-x-rp", "en-us-nyc", "en-gb-x-gbclan",
          "en-gb-x-gbcwmd")
# Synthetic voices for the model's decodes: voices of the training data, never those the evaluation
# holds out, so a decode never carries a test voice into a keyword file.
DECODE_VOICES = ("espeak:en-us", "espeak:en-gb", "espeak:en-029", "espeak:en-gb-scotland", "espeak:en-us-nyc",
                 "flite:slt", "flite:kal16", "flite:rms")
DECODE_RATES = (0.85, 1.0, 1.2)
# One unit for another anywhere in the spelling: the vowel of "but" for schwa and back, the flap
# for t and d and for r, and t or d for the flap.
SWAPS = (("ə", "ʌ"), ("ʌ", "ə"), ("ɾ", "t"), ("ɾ", "d"), ("t", "ɾ"), ("d", "ɾ"), ("ɹ", "ɾ"))
# Devoicing of the first or the last consonant.
DEVOICED = {"b": "p", "d": "t", "ɡ": "k", "v": "f", "z": "s", "ʒ": "ʃ", "dʒ": "tʃ", "ð": "θ"}
VOICE_VOTE, DECODE_VOTE, REDUCTION_VOTE = 1.0, 1.0, 0.5


def reductions(units):
    """Spellings one reduction away from units, each once, in order of position."""
    out = []
    for i, u in enumerate(units):
        for a, b in SWAPS:
            if u == a:
                out.append(units[:i] + [b] + units[i + 1:])
        if (i == 0 or i == len(units) - 1) and u in DEVOICED:
            out.append(units[:i] + [DEVOICED[u]] + units[i + 1:])
    return out


def edits(a, b):
    """Levenshtein distance of two unit lists."""
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[len(b)]


def greedy_decodes(text, greedy_program, tokens_path, keywords_path):
    """The model's greedy unit sequences for the text spoken by DECODE_VOICES at DECODE_RATES (the
    voices whose synthesiser is missing are passed over)."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "train"))
    import numpy as np
    import synthesis
    from audio import AudioError, pad_for_chunks, to_int16

    import wave

    symbols = {}
    with open(tokens_path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[1].lstrip("-").isdigit():
                symbols.setdefault(int(fields[1]), fields[0])
    with tempfile.TemporaryDirectory() as scratch:
        paths = []
        for n, voice in enumerate(DECODE_VOICES):
            for rate in DECODE_RATES:
                try:
                    x = synthesis.synthesize(voice, {"rate": rate}, text.lower(), scratch)
                except (AudioError, OSError, subprocess.CalledProcessError):
                    continue
                rng = np.random.default_rng([20260302, n, int(rate * 100)])
                path = os.path.join(scratch, f"{n}_{rate}.wav")
                with wave.open(path, "wb") as w:
                    w.setnchannels(1)
                    w.setsampwidth(2)
                    w.setframerate(16000)
                    # Half a second of the clip's own floor before it, as a host's stream has.
                    w.writeframes(to_int16(pad_for_chunks(x, rng, lead_samples=8000, margin_rows=40)).tobytes())
                paths.append(path)
        if not paths:
            return []
        done = subprocess.run([greedy_program, "--tokens", tokens_path, "--keywords", keywords_path] + paths,
                              capture_output=True, text=True, check=True)
    out = []
    for line in done.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and fields[0] == "greedy":
            out.append([symbols.get(int(t), "?") for t in fields[2].split()])
    return out


def proposals(text, table, max_units, greedy=None):
    """[(units, votes, sources)] for the text, the en-us spelling first, then by votes, fewer edits
    from it and the units. Only spellings of 1 to max_units units, all in the token table, are
    proposed. greedy: (program, tokens path, keywords path) to add the model's decodes."""
    base = text_units(text)
    found = {}

    def propose(units, vote, source):
        if not 0 < len(units) <= max_units or any(u not in table.ids for u in units):
            return
        entry = found.setdefault(tuple(units), [0.0, []])
        entry[0] += vote
        if source not in entry[1]:
            entry[1].append(source)

    for voice in VOICES:
        propose(base if voice == "en-us" else text_units(text, voice), VOICE_VOTE, "espeak " + voice)
    for reduced in reductions(base):
        propose(reduced, REDUCTION_VOTE, "reduction")
    if greedy is not None:
        for decoded in greedy_decodes(text, *greedy):
            # A decode far from every espeak-ng spelling is a misrecognition, not a way of saying it.
            if decoded and edits(decoded, base) <= max(1, len(base) // 3):
                propose(decoded, DECODE_VOTE, "model decode")
    ranked = sorted(found.items(), key=lambda kv: (list(kv[0]) != base, -kv[1][0], edits(list(kv[0]), base), kv[0]))
    return [(list(units), votes, sources) for units, (votes, sources) in ranked]
