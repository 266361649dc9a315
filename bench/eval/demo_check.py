#!/usr/bin/python3
"""The bundled recordings' check: what examples/audio/demo_expected.tsv says zelkor-spot must find
in each recording with its keyword file. Run as a program it spots every recording and fails when
an expected keyword is not reported:

    demo_check.py ZELKOR_SPOT [--keywords FILE]   # FILE instead of model/keywords.txt"""

import argparse
import os
import re
import subprocess
import sys

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXPECTED_PATH = os.path.join(REPO_DIR, "examples", "audio", "demo_expected.tsv")
TOKENS_PATH = os.path.join(REPO_DIR, "model", "tokens.txt")
SHIPPED_KEYWORDS = "model/keywords.txt"
DETECTION = re.compile(r"^\s*\d+\.\d+ s -\s+\d+\.\d+ s  (.+?)\s+score \S+$")


class DemoError(Exception):
    pass


def expected(path=EXPECTED_PATH):
    """[(recording, keyword file, [keywords])], paths relative to the repository."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3 or not fields[2].strip():
                raise DemoError(f"{path}:{number}: want recording, keyword file and keywords, tab-separated")
            rows.append((fields[0], fields[1], [k.strip() for k in fields[2].split(",")]))
    return rows


def detections(output):
    """The keywords of zelkor-spot's detection lines, in order."""
    return [m.group(1) for m in map(DETECTION.match, output.splitlines()) if m]


def spotted(program, recording, keywords, runner=()):
    done = subprocess.run(list(runner) + [program, "--quiet", "-t", TOKENS_PATH, "-k", keywords, recording],
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        raise DemoError(f"{program} exited {done.returncode} on {recording}: {done.stderr.strip()[-300:]}")
    return detections(done.stdout)


def missing(expected_keywords, found):
    """The expected keywords that found lacks, each as often as it is expected."""
    left = list(found)
    out = []
    for keyword in expected_keywords:
        if keyword in left:
            left.remove(keyword)
        else:
            out.append(keyword)
    return out


def check(program, shipped=None, rows=None, runner=()):
    """[(recording, expected, found, missing)] for every row; shipped replaces model/keywords.txt.
    runner: the emulator's words before a cross-built program."""
    out = []
    for recording, keywords, wanted in rows if rows is not None else expected():
        path = shipped if shipped and keywords == SHIPPED_KEYWORDS else os.path.join(REPO_DIR, keywords)
        found = spotted(program, os.path.join(REPO_DIR, recording), path, runner)
        out.append((recording, wanted, found, missing(wanted, found)))
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("program", help="zelkor-spot")
    p.add_argument("--keywords", help=f"a keyword file in place of {SHIPPED_KEYWORDS}")
    args = p.parse_args(argv)
    try:
        results = check(args.program, args.keywords)
    except (DemoError, OSError) as e:
        print(f"demo check: {e}", file=sys.stderr)
        return 2
    lost = 0
    for recording, wanted, found, lacking in results:
        lost += len(lacking)
        print(f"demo check: {recording}: expected {', '.join(wanted)}; found {', '.join(found) or 'nothing'}"
              + (f"; MISSING {', '.join(lacking)}" if lacking else ""))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
