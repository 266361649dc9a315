"""Keyword lines (phoneme symbols, then "@" and the text) made with the repository's own text to
tokens code. Everything that makes a keyword line goes through keyword_line, so moving to the
keyword tool is the one assignment at the end of this file."""

import subprocess

import eval_paths

import targets  # noqa: E402  (model/train, through eval_paths)


class KeywordError(Exception):
    """The text gives no keyword line (no phonemes, or units outside the token table)."""


_table = None


def _line_from_targets(text):
    global _table
    if _table is None:
        _table = targets.TokenTable(eval_paths.TOKENS_PATH)
    ids, reason, detail = _table.targets(text)
    if ids is None:
        raise KeywordError(f"{text!r}: {reason} {' '.join(detail)}".rstrip())
    symbols = {index: symbol for symbol, index in _table.ids.items()}
    return " ".join(symbols[i] for i in ids) + " @" + targets.spoken_text(text)


def _line_from_tool(text):
    """tools/zelkor-keyword "TEXT" prints the keyword line."""
    done = subprocess.run([eval_paths.REPO_DIR + "/tools/zelkor-keyword", text], capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        raise KeywordError(f"{text!r}: {done.stderr.strip()}")
    return done.stdout.strip().splitlines()[-1]


keyword_line = _line_from_targets
