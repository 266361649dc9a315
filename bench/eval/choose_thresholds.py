#!/usr/bin/env python3
"""Per-keyword detection thresholds for a keyword file, chosen on held-out data: for each keyword
the lowest threshold of the evaluation's sweep at which it raised no more false alarms on the
negative audio than one per 10 hours allows, written into the keyword file as its " #T" field.

    choose_thresholds.py RESULTS.json KEYWORDS.txt [--write]

RESULTS.json is the `results.json` of `bench/eval/evaluate` (its default-keyword part: held-out
synthetic voices inside held-out real speech with noise; the sweep runs one global threshold for
all keywords, so each keyword's own count at each threshold is what it raised with the others
present). Without --write the new file is printed only. A keyword that no swept threshold keeps
within the limit gets the highest one swept, and is named on standard error."""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scoring  # noqa: E402


def choose(results):
    """{keyword: (threshold, recall hits, clips, false alarms)} from an evaluation's results."""
    part = results["default_keywords"]
    allowed = scoring.allowed_false_alarms(part["negative_hours"])
    sweep = {float(t): row for t, row in part["engine"]["sweep"].items()}
    if not sweep or any("false_alarms_by_keyword" not in row for row in sweep.values()):
        raise SystemExit("the results hold no per-keyword false alarms (an older evaluate run)")
    chosen = {}
    for keyword in part["keywords"]:
        passing = [t for t, row in sweep.items() if row["false_alarms_by_keyword"][keyword] <= allowed]
        t = min(passing) if passing else max(sweep)
        if not passing:
            print(f"{keyword}: no swept threshold keeps its false alarms within {allowed}",
                  file=sys.stderr)
        hits, clips = sweep[t]["recall"][keyword]
        chosen[keyword] = (t, hits, clips, sweep[t]["false_alarms_by_keyword"][keyword])
    return chosen


def with_threshold(line, threshold):
    """The keyword line with its threshold field set: tokens [ :score] #T @phrase."""
    if "@" not in line:
        raise ValueError(f"keyword line without a phrase: {line!r}")
    head, phrase = line.split("@", 1)
    fields = [f for f in head.split() if not f.startswith("#")]
    return " ".join(fields + [f"#{threshold:g}"]) + " @" + phrase


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results")
    p.add_argument("keywords")
    p.add_argument("--write", action="store_true", help="replace the keyword file")
    args = p.parse_args()
    with open(args.results, encoding="utf-8") as f:
        chosen = choose(json.load(f))
    with open(args.keywords, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    out = []
    for line in lines:
        phrase = line.split("@", 1)[1].strip() if "@" in line else None
        out.append(with_threshold(line, chosen[phrase][0]) if phrase in chosen else line)
    for keyword, (t, hits, clips, fas) in chosen.items():
        print(f"{keyword}: threshold {t:g}, detected {hits}/{clips}, false alarms {fas}", file=sys.stderr)
    text = "".join(line + "\n" for line in out)
    if not args.write:
        sys.stdout.write(text)
        return 0
    directory = os.path.dirname(os.path.abspath(args.keywords))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, delete=False) as f:
        f.write(text)
    os.replace(f.name, args.keywords)
    return 0


if __name__ == "__main__":
    sys.exit(main())
