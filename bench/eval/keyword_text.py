"""Keyword lines (phoneme symbols, then "@" and the text) made by the repository's keyword tool,
tools/zelkor-keyword, which spells texts exactly as training spells its targets."""

import subprocess

import eval_paths


class KeywordError(Exception):
    """The tool refused the text (no phonemes, phonemes outside the token table, too many)."""


def keyword_line(text):
    """tools/zelkor-keyword -- TEXT prints the keyword line (exit status 1: the text is refused)."""
    done = subprocess.run([eval_paths.REPO_DIR + "/tools/zelkor-keyword", "--tokens", eval_paths.TOKENS_PATH, "--",
                           text], capture_output=True, text=True)
    if done.returncode == 1:
        raise KeywordError(f"{text!r}: {done.stderr.strip()}")
    if done.returncode != 0 or not done.stdout.strip():
        raise RuntimeError(f"tools/zelkor-keyword exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout.strip().splitlines()[-1]
