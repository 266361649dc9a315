"""Feature rows from the library's own front end through zelkor-fbank, many files per process."""

import os
import subprocess

import numpy as np

from audio import AudioError

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BINS = 80
TIMEOUT_PER_FILE = 10  # seconds, generous: a row costs microseconds


def find_tool(explicit=None):
    """The zelkor-fbank program: the given path, or the one a build tree of this checkout holds."""
    candidates = [explicit] if explicit else [os.path.join(REPO, d, "model", "train", "zelkor-fbank")
                                              for d in ("build", "build-release", "build-asan")]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    wanted = explicit or candidates[0]
    raise FileNotFoundError(f"zelkor-fbank not found at {wanted}; build it with "
                            f"`cmake --build build --target zelkor-fbank` or pass --fbank-tool")


def compute_rows(tool, samples_list, work_dir):
    """For each int16 array, its feature rows as float32 [rows, 80], or an AudioError for that
    array alone."""
    inputs = [os.path.join(work_dir, f"{i:05d}.raw") for i in range(len(samples_list))]
    outputs = [p[:-4] + ".f32" for p in inputs]
    for path, samples in zip(inputs, samples_list):
        np.asarray(samples, dtype="<i2").tofile(path)
    list_path = os.path.join(work_dir, "list.txt")
    with open(list_path, "w", encoding="utf-8") as f:
        f.writelines(f"{i}\t{o}\n" for i, o in zip(inputs, outputs))
    try:
        done = subprocess.run([tool, "--list", list_path], capture_output=True, text=True,
                              timeout=60 + TIMEOUT_PER_FILE * len(inputs))
        status = done.stdout.splitlines()
    except (OSError, subprocess.TimeoutExpired) as failure:
        status = [f"error zelkor-fbank: {failure}"] * len(inputs)
    results = []
    for i, (raw, out) in enumerate(zip(inputs, outputs)):
        line = status[i] if i < len(status) else "error zelkor-fbank gave no status"
        if line.startswith("ok "):
            rows = np.fromfile(out, dtype="<f4")
            expected = int(line.split()[1]) * BINS
            results.append(rows.reshape(-1, BINS) if rows.size == expected else
                           AudioError(f"zelkor-fbank wrote {rows.size} values, announced {expected}"))
        else:
            results.append(AudioError(line))
        for path in (raw, out):
            if os.path.exists(path):
                os.remove(path)
    return results
