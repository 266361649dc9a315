#!/usr/bin/env python3
"""Regenerates tokens.txt and keywords.txt (not run by the build).

The units are English phonemes as model/phonemes.py makes them, collected over a word list
(apt-get install wamerican gives /usr/share/dict/words): units seen at least --min-count times,
most frequent first. Ids 0-2 are <blk>, <sos/eos> and <unk>; <unused_N> fills the table up to
id 196. Each keyword is written as its units, then "@" and the word.
"""
import argparse
import collections
import os
import re
import sys

from phonemes import phonemize, text_units, units
from token_table import SPECIALS, UNUSED_PREFIX

HERE = os.path.dirname(os.path.abspath(__file__))
VOCAB_SIZE = 197
KEYWORDS = ["alexa", "computer", "jarvis", "smart mirror", "snowboy", "view glass"]
RESERVED = set(" \t:#@")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--words", default="/usr/share/dict/words")
    parser.add_argument("--min-count", type=int, default=100)
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()

    with open(args.words, encoding="utf-8") as f:
        words = [w.strip() for w in f if re.fullmatch(r"[a-z]+", w.strip())]
    counts = collections.Counter(u for line in phonemize(words) for u in units(line))
    symbols = [u for u, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
               if n >= args.min_count]

    keyword_lines = []
    for keyword in KEYWORDS:
        tokens = text_units(keyword)
        missing = [t for t in tokens if t not in symbols]
        if missing:
            sys.exit(f"{keyword}: units not in the table: {missing}")
        keyword_lines.append(" ".join(tokens) + " @" + keyword)

    table = SPECIALS + symbols
    if len(table) > VOCAB_SIZE:
        sys.exit(f"{len(table)} symbols do not fit in {VOCAB_SIZE} ids")
    table += [f"{UNUSED_PREFIX}{i}>" for i in range(len(table), VOCAB_SIZE)]
    bad = [s for s in table if RESERVED & set(s)]
    if bad:
        sys.exit(f"symbols with reserved characters: {bad}")

    with open(os.path.join(args.out, "tokens.txt"), "w", encoding="utf-8") as f:
        f.writelines(f"{s} {i}\n" for i, s in enumerate(table))
    with open(os.path.join(args.out, "keywords.txt"), "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in keyword_lines)
    print(f"{len(symbols)} phoneme units; wrote tokens.txt and keywords.txt")


if __name__ == "__main__":
    main()
