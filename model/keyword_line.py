"""The keyword line (model/keywords.txt and every keyword file the engine reads): the keyword's
phoneme tokens separated by blanks, then optionally " :S" (its score in the search) and " #T" (its
detection threshold), then "@" and the text reported, e.g. `l aɪ t s ɔ n #0.3 @lights on`.
The one Python reader and writer of the format; it reads a line as the engine does. Standard
library only."""

import re

# Characters the line reserves: a keyword's text may hold none of them.
RESERVED = "@#:"
# A number as the engine reads it after a marker (leading white space skipped, a decimal prefix).
_NUMBER = re.compile(r"[ \t\n\v\f\r]*([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
                     r"|[+-]?(?:inf(?:inity)?|nan))", re.IGNORECASE)


class KeywordLine:
    """One keyword: its tokens, its score and threshold (None where the line gives none: the
    engine's defaults) and its text."""

    def __init__(self, tokens, text, score=None, threshold=None):
        self.tokens = list(tokens)
        self.text = text
        self.score = score
        self.threshold = threshold

    def __repr__(self):
        return "KeywordLine(%r, %r, score=%r, threshold=%r)" % (self.tokens, self.text, self.score, self.threshold)

    def __eq__(self, other):
        return isinstance(other, KeywordLine) and vars(self) == vars(other)


def _last_marker(head, marker):
    """Index of the last `marker` that starts the text or follows a blank, or -1."""
    for i in range(len(head) - 1, -1, -1):
        if head[i] == marker and (i == 0 or head[i - 1] == " "):
            return i
    return -1


def _marked_number(head, marker):
    """(value, head without the marker) when the last `marker` is followed by a number; else
    (None, head): a marker without a number stays in the line."""
    i = _last_marker(head, marker)
    if i < 0:
        return None, head
    number = _NUMBER.match(head, i + 1)
    if number is None:
        return None, head
    return float(number[1]), head[:i]


def parse(line, with_markers=True):
    """The KeywordLine of one line (its line break removed), read as the engine reads it: the text
    after the first "@"; the threshold after the last "#" that starts a word, then the score after
    the last ":" that starts a word (each only when a number follows); the tokens are the words
    separated by spaces (tabs do not separate)."""
    head, at, text = line.partition("@")
    score = threshold = None
    if with_markers:
        threshold, head = _marked_number(head, "#")
        score, head = _marked_number(head, ":")
        head = head.rstrip(" \t\n\v\f\r")
    return KeywordLine([w for w in head.split(" ") if w], text if at else "", score, threshold)


def read_keyword_file(path):
    """The keywords of a keyword file, one per line that is not blank."""
    with open(path, encoding="utf-8") as f:
        return [parse(line.rstrip("\n")) for line in f if line.strip()]


def _value(v):
    return "%g" % v if isinstance(v, float) else str(v)


def format_line(keyword):
    """The line of a KeywordLine: tokens [ :S] [ #T] @text."""
    markers = ""
    if keyword.score is not None:
        markers += " :" + _value(keyword.score)
    if keyword.threshold is not None:
        markers += " #" + _value(keyword.threshold)
    return " ".join(keyword.tokens) + markers + " @" + keyword.text
