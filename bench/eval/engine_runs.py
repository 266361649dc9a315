"""The engine's runs: greedy token sequences (zelkor-greedy) and keyword reports at a list of
thresholds (zelkor-spot-sweep), parsed from the programs' output lines."""

import os
import subprocess

import eval_paths
from parallel_runs import RunError, run_in_batches

# Global thresholds of the sweep; 0.25 is the keyword file's default threshold.
THRESHOLDS = (0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85,
              0.9, 0.95, 0.97, 0.99)
DEFAULT_THRESHOLD = 0.25


def parse_greedy(lines):
    """{file: [token ids]} from "greedy FILE ids" lines."""
    out = {}
    for line in lines:
        fields = line.split("\t")
        if len(fields) != 3 or fields[0] != "greedy":
            raise RunError(f"zelkor-greedy: unexpected line {line!r}")
        out[fields[1]] = [int(t) for t in fields[2].split()]
    return out


def greedy_tokens(build_dir, files, jobs):
    program = os.path.join(build_dir, "bench", "eval", "zelkor-greedy")
    command = [program, "--tokens", eval_paths.TOKENS_PATH, "--keywords", eval_paths.DEFAULT_KEYWORDS_PATH]
    found = parse_greedy(run_in_batches(command, files, jobs, "greedy\t"))
    missing = [f for f in files if f not in found]
    if missing:
        raise RunError(f"zelkor-greedy gave nothing for {len(missing)} file(s), e.g. {missing[0]}")
    return found


def parse_sweep(lines, thresholds):
    """{threshold: {file: [reported keywords]}} from the detection and run lines, thresholds as
    given (the program prints them rounded to four decimals; -1 is each keyword's own); every file
    has an entry at every threshold it ran or implied."""
    by_text = {f"{t:.4f}": t for t in thresholds}
    out = {t: {} for t in thresholds}
    for line in lines:
        fields = line.split("\t")
        if fields[0] == "detection" and len(fields) == 6 and fields[2] in by_text:
            out[by_text[fields[2]]].setdefault(fields[1], []).append(fields[3])
        elif fields[0] == "run" and len(fields) == 5 and fields[2] in by_text:
            out[by_text[fields[2]]].setdefault(fields[1], [])
        else:
            raise RunError(f"zelkor-spot-sweep: unexpected line {line!r}")
    return out


def spot_sweep(build_dir, keywords_path, files, jobs, thresholds=THRESHOLDS, stream_gap=None):
    """stream_gap (seconds): each batch of files is one stream with these gaps (see spot_sweep.cpp)."""
    program = os.path.join(build_dir, "bench", "eval", "zelkor-spot-sweep")
    command = [program, "--tokens", eval_paths.TOKENS_PATH, "--keywords", keywords_path,
               "--thresholds", ",".join(f"{t:g}" for t in thresholds)]
    if stream_gap is not None:
        command += ["--stream", f"{stream_gap:g}"]
    found = parse_sweep(run_in_batches(command, files, jobs, ("detection\t", "run\t")), thresholds)
    for t in thresholds:
        missing = [f for f in files if f not in found[t]]
        if missing:
            raise RunError(f"zelkor-spot-sweep gave no run at {t:g} for {len(missing)} file(s), e.g. {missing[0]}")
    return found


def build_programs(args):
    """zelkor-greedy, zelkor-spot-sweep and zelkor-spot (the demo's host) in args.build_dir (a Release tree made when missing),
    unless args.no_build."""
    if args.no_build:
        return
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", eval_paths.REPO_DIR, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build_dir, "-j", str(min(args.jobs, 3)), "--target", "zelkor-greedy",
                    "zelkor-spot-sweep", "zelkor-spot"], check=True, stdout=subprocess.DEVNULL)
