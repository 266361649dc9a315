"""Phoneme targets: the token ids of model/tokens.txt for a text, made exactly as
model/make_tokens.py makes the table and the keywords and tools/zelkor-keyword makes keyword
lines (the functions of model/phonemes.py, shared by all three)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_DIR = os.path.dirname(HERE)
sys.path.insert(0, MODEL_DIR)
from keyword_line import read_keyword_file  # noqa: E402
from phonemes import TOKENS_PATH, TokenTable, spoken_text  # noqa: E402,F401  (the recipe's names)

KEYWORDS_PATH = os.path.join(MODEL_DIR, "keywords.txt")


def keyword_texts(path=KEYWORDS_PATH):
    """The texts of the default keyword file (after "@" on each line)."""
    texts = [k.text.strip() for k in read_keyword_file(path)]
    return [t for t in texts if t]
