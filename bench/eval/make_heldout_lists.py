#!/usr/bin/env python3
"""Writes the evaluation's copies of the held-out material from a data plan: heldout_real.tsv (id,
source, speaker, text of every heldout_real item) and heldout_synth_voices.txt (the synthetic voices
held out from training, one a line). The plan's folder may not outlive the training run, so the
evaluation reads these copies, never the plan; train items are never copied.

usage: make_heldout_lists.py PLAN.json [--summary SUMMARY.json] [--out DIR]"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def heldout_rows(plan):
    rows = []
    for job in plan["jobs"]:
        if job.get("split") != "heldout_real":
            continue
        for item in job["items"]:
            fields = [item["id"], item["source"], item["speaker"], item["text"]]
            if any("\t" in f or "\n" in f for f in fields):
                sys.exit(f"make_heldout_lists: a tab or newline in item {item['id']}")
            rows.append(fields)
    return sorted(rows)


def heldout_voices(plan, summary):
    if summary is not None:
        voices = summary.get("synthetic_voices", {}).get("heldout_synth")
        if voices:
            return sorted(voices)
    return sorted({item["voice"] for job in plan["jobs"] if job.get("split") == "heldout_synth"
                   for item in job["items"]})


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("plan")
    p.add_argument("--summary", default=None, help="summary.json beside the plan (default: looked for there)")
    p.add_argument("--out", default=HERE)
    args = p.parse_args(argv)
    with open(args.plan, encoding="utf-8") as f:
        plan = json.load(f)
    summary_path = args.summary or os.path.join(os.path.dirname(os.path.abspath(args.plan)), "summary.json")
    summary = None
    if os.path.exists(summary_path):
        with open(summary_path, encoding="utf-8") as f:
            summary = json.load(f)
    rows = heldout_rows(plan)
    voices = heldout_voices(plan, summary)
    if not rows or not voices:
        sys.exit("make_heldout_lists: the plan holds no heldout_real items or no heldout_synth voices")
    with open(os.path.join(args.out, "heldout_real.tsv"), "w", encoding="utf-8") as f:
        f.write("id\tsource\tspeaker\ttext\n")
        f.writelines("\t".join(r) + "\n" for r in rows)
    with open(os.path.join(args.out, "heldout_synth_voices.txt"), "w", encoding="utf-8") as f:
        f.writelines(v + "\n" for v in voices)
    print(f"{len(rows)} held-out real utterances, {len(voices)} held-out voices")


if __name__ == "__main__":
    main(sys.argv[1:])
