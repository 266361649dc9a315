"""Phoneme targets: the token ids of model/tokens.txt for a text, made exactly as
model/make_tokens.py makes the table and the keywords (its own functions, not a copy)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_DIR = os.path.dirname(HERE)
sys.path.insert(0, MODEL_DIR)
import make_tokens  # noqa: E402

TOKENS_PATH = os.path.join(MODEL_DIR, "tokens.txt")
KEYWORDS_PATH = os.path.join(MODEL_DIR, "keywords.txt")


def spoken_text(text):
    """The text as synthesisers and the phonemiser read it: lower case (espeak-ng spells out
    upper-case words such as "IT" or "US" letter by letter), one line, single spaces."""
    return " ".join(text.replace("\t", " ").replace("\r", " ").replace("\n", " ").lower().split())


class TokenTable:
    """Symbol to id over model/tokens.txt; only phoneme units are targets, never the specials or
    the unused ids."""

    def __init__(self, path=TOKENS_PATH):
        self.ids = {}
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) != 2:
                    continue
                symbol, index = fields
                if symbol in make_tokens.SPECIALS or symbol.startswith("<unused_"):
                    continue
                self.ids[symbol] = int(index)

    def targets(self, text):
        """(token ids, None, []) for a text, or (None, reason, detail) when it gives no target:
        reason "no_phonemes", or "units_outside_table" with those units as detail."""
        line = spoken_text(text)
        units = [u for out in make_tokens.phonemize([line]) for u in make_tokens.units(out)] if line else []
        if not units:
            return None, "no_phonemes", []
        outside = sorted({u for u in units if u not in self.ids})
        if outside:
            return None, "units_outside_table", outside
        return [self.ids[u] for u in units], None, []


def keyword_texts(path=KEYWORDS_PATH):
    """The texts of the default keyword file (after "@" on each line)."""
    texts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "@" in line:
                texts.append(line.split("@", 1)[1].strip())
    return [t for t in texts if t]
