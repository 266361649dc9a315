"""What `calibrate --write` rewrites together when it replaces the default keyword file: the file
itself, the verified token-id sum in search/keyword_table.h (the engine warns of a keyword set it
was not verified with), and the calibration's section of model/evaluation.md. Every file is kept
as it was, so that all can be put back when the tests fail afterwards."""

import os
import re

import eval_paths

KEYWORD_TABLE_PATH = os.path.join(eval_paths.REPO_DIR, "search", "keyword_table.h")
EVALUATION_PATH = os.path.join(eval_paths.MODEL_DIR, "evaluation.md")
VERIFIED_SUMS = re.compile(r"(constexpr int32_t kVerifiedKeywordIdSums\[2\] = \{)(-?\d+)(, -?\d+\};)")
# The tests that read the shipped keyword file or its verified sum, and the demo's expected keywords.
SHIPPED_FILE_TESTS = ("^(KeywordFile|KeywordTable|TokenTable|RealEncoder|LifecycleTest|TransducerCreate|Threads|"
                      "ZelkorSpotTest|ModelFormats|KeywordTool|EvalPrograms|EvalDemo)")


class ShippedFileError(Exception):
    pass


def token_id_sum(token_lists, ids):
    """The sum of the token ids of all keywords, as the engine checks it."""
    return sum(ids[t] for tokens in token_lists for t in tokens)


def verified_sum(header):
    m = VERIFIED_SUMS.search(header)
    if m is None:
        raise ShippedFileError("search/keyword_table.h: kVerifiedKeywordIdSums not found")
    return int(m.group(2))


def with_verified_sum(header, total):
    """The header with the shipped file's verified sum (the first) set to total."""
    verified_sum(header)
    return VERIFIED_SUMS.sub(lambda m: f"{m.group(1)}{total}{m.group(3)}", header, count=1)


def with_section(document, section):
    """The document with the section whose heading is section's first line replaced by section,
    up to the next heading of the same or a higher level; appended when it has no such heading."""
    lines = document.splitlines()
    heading = section.splitlines()[0]
    level = len(heading) - len(heading.lstrip("#"))
    if heading not in lines:
        return document.rstrip("\n") + "\n\n" + section.rstrip("\n") + "\n"
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines))
                if re.match(r"#{1,%d} " % level, lines[i])), len(lines))
    body = lines[:start] + section.rstrip("\n").splitlines() + ([""] + lines[end:] if end < len(lines) else [])
    return "\n".join(body) + "\n"


class Rewrites:
    """Files written with their earlier contents kept: restore() puts them all back."""

    def __init__(self):
        self.kept = {}

    def write(self, path, text):
        with open(path, encoding="utf-8") as f:
            old = f.read()
        if old == text:
            return False
        self.kept.setdefault(path, old)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        return True

    def restore(self):
        for path, old in self.kept.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(old)
        self.kept = {}
