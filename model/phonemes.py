"""Text to phoneme units, the one way the project does it: for the token table and the default
keywords (make_tokens.py), for the training targets (train/targets.py) and for keyword lines
(tools/zelkor-keyword), so a keyword spells exactly what the model was trained to emit.

The units are English phonemes in IPA as `espeak-ng --ipa --sep=_ -v en-us` prints them, stress
marks dropped. Python 3 standard library and the espeak-ng program.
"""

import os
import subprocess

from token_table import is_unit, read_token_table

MODEL_DIR = os.path.dirname(os.path.abspath(__file__))
TOKENS_PATH = os.path.join(MODEL_DIR, "tokens.txt")
VOICE = "en-us"
ESPEAK = ["espeak-ng", "-q", "--ipa", "--sep=_", "-v"]
STRESS = str.maketrans("", "", "\u02c8\u02cc")


def phonemize(lines, voice=VOICE):
    """espeak-ng's IPA output lines for the given lines of text. The text goes in on standard input,
    never on the command line, so no text can become an option. Other voices than the targets'
    en-us serve only to propose keyword spellings."""
    out = subprocess.run(ESPEAK + [voice], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         encoding="utf-8", check=True)
    return out.stdout.splitlines()


def units(ipa_line):
    """The units of one output line of espeak-ng, stress marks dropped."""
    return [u for word in ipa_line.split() for u in word.translate(STRESS).split("_") if u]


def spoken_text(text):
    """The text as synthesisers and the phonemiser read it: lower case (espeak-ng spells out
    upper-case words such as "IT" or "US" letter by letter), one line, single spaces."""
    return " ".join(text.replace("\t", " ").replace("\r", " ").replace("\n", " ").lower().split())


def text_words(text, voice=VOICE):
    """The units of a text word by word as espeak-ng spoke it (a number or a sign may become
    several words), read as spoken_text reads it; [] when it gives none."""
    line = spoken_text(text)
    if not line:
        return []
    words = [w.translate(STRESS).split("_") for out in phonemize([line], voice) for w in out.split()]
    return [[u for u in w if u] for w in words if any(w)]


def text_units(text, voice=VOICE):
    """The units of a text, read as spoken_text reads it; [] when it gives none."""
    return [u for word in text_words(text, voice) for u in word]


class TokenTable:
    """Phoneme unit to id over a token table (read by token_table.py as the engine reads it). Only
    phoneme units are targets, never the specials or the unused ids. Raises OSError or
    UnicodeDecodeError when the file cannot be read."""

    def __init__(self, path=TOKENS_PATH):
        self.ids = {s: i for s, i in read_token_table(path).items() if is_unit(s)}

    def units(self, text, voice=VOICE):
        """(units, None, []) for a text, or (None, reason, detail) when it gives no target:
        reason "no_phonemes", or "units_outside_table" with those units, sorted, as detail."""
        found = text_units(text, voice)
        if not found:
            return None, "no_phonemes", []
        outside = sorted({u for u in found if u not in self.ids})
        if outside:
            return None, "units_outside_table", outside
        return found, None, []

    def targets(self, text):
        """As units(), with the units' token ids in place of the units."""
        found, reason, detail = self.units(text)
        if found is None:
            return None, reason, detail
        return [self.ids[u] for u in found], None, []
