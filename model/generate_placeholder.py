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

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20241221

DTYPES = {  # name -> (struct code, is float)
    "float32": ("f", True),
    "float64": ("d", True),
    "int8": ("b", False),
    "uint8": ("B", False),
    "int16": ("h", False),
    "int32": ("i", False),
    "int64": ("q", False),
}


class Tensor:
    def __init__(self, name, dtype, shape, layout, placeholder):
        self.name = name
        self.dtype = dtype
        self.shape = shape
        self.layout = layout
        self.placeholder = placeholder

    @property
    def count(self):
        return math.prod(self.shape)


def read_manifest(path):
    tensors = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) not in (4, 5):
                sys.exit(f"{path}:{number}: expected name dtype shape layout [placeholder]")
            name, dtype, shape, layout = fields[:4]
            if dtype not in DTYPES:
                sys.exit(f"{path}:{number}: unknown dtype {dtype}")
            try:
                dims = [int(d) for d in shape.split("x")]
            except ValueError:
                sys.exit(f"{path}:{number}: bad shape {shape}")
            if any(d <= 0 for d in dims):
                sys.exit(f"{path}:{number}: bad shape {shape}")
            placeholder = fields[4] if len(fields) == 5 else None
            tensors.append(Tensor(name, dtype, dims, layout, placeholder))
    return tensors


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

    tensors = read_manifest(args.manifest)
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
