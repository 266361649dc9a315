#!/usr/bin/env python3
"""Writes the deterministic placeholder model data listed in manifest.txt.

Each tensor gets its own seeded stream (seed and tensor name), so adding a tensor leaves every
other file unchanged. Values follow the manifest's placeholder column and are small enough that
every activation of the networks stays finite. The placeholder detects nothing; trained data files
replace it without any code change.

  generate_placeholder.py                 write every tensor of the manifest
  generate_placeholder.py NAME...         write only these tensors
  generate_placeholder.py --missing       write only tensors without a data file
  generate_placeholder.py --check         compare the data files with the placeholder (exit 1 if
                                          one differs)
"""
import argparse
import math
import os
import random
import struct
import sys

from manifest import DTYPES, ManifestError, read_manifest

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20241221


def default_placeholder(t):
    if DTYPES[t.dtype][1]:
        return f"uniform:{1.0 / math.sqrt(t.shape[-1])!r}"
    return "int:-127:127"


def values(t, seed):
    rng = random.Random(f"{seed}/{t.name}")
    kind, *args = (t.placeholder or default_placeholder(t)).split(":")
    if kind == "uniform" and len(args) == 1:
        s = float(args[0])
        return [rng.uniform(-s, s) for _ in range(t.count)]
    if kind == "uniform" and len(args) == 2:
        lo, hi = float(args[0]), float(args[1])
        return [rng.uniform(lo, hi) for _ in range(t.count)]
    if kind == "int" and len(args) == 2:
        lo, hi = int(args[0]), int(args[1])
        return [rng.randint(lo, hi) for _ in range(t.count)]
    if kind == "const" and len(args) == 1:
        v = float(args[0]) if DTYPES[t.dtype][1] else int(args[0])
        return [v] * t.count
    sys.exit(f"{t.name}: unknown placeholder {t.placeholder}")


def encode(t, seed):
    code = DTYPES[t.dtype][0]
    return struct.pack(f"<{t.count}{code}", *values(t, seed))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="tensors to write (default: all)")
    parser.add_argument("--manifest", default=os.path.join(HERE, "manifest.txt"))
    parser.add_argument("--out", default=os.path.join(HERE, "data"), help="data directory")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--missing", action="store_true", help="write only tensors without a file")
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()

    try:
        tensors = read_manifest(args.manifest)
    except ManifestError as e:
        sys.exit(str(e))
    known = {t.name for t in tensors}
    unknown = [n for n in args.names if n not in known]
    if unknown:
        sys.exit(f"not in the manifest: {' '.join(unknown)}")
    chosen = [t for t in tensors if not args.names or t.name in args.names]
    os.makedirs(args.out, exist_ok=True)
    differing = 0
    for t in chosen:
        path = os.path.join(args.out, t.name + ".bin")
        if args.missing and os.path.exists(path):
            continue
        data = encode(t, args.seed)
        if args.check:
            with open(path, "rb") as f:
                same = f.read() == data
            if not same:
                print(f"differs: {path}")
                differing += 1
            continue
        with open(path, "wb") as f:
            f.write(data)
        print(f"wrote {path} ({len(data)} bytes)")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
