"""The model manifest (model/manifest.txt): one tensor per line, `name dtype shape layout
[placeholder]`, `#` starting a comment. The one reader of the format, for every Python program.
Standard library only: the build runs it."""

import math
import re

# Manifest dtype -> (struct code of the little-endian data file, is float)
DTYPES = {
    "float32": ("f", True),
    "float64": ("d", True),
    "int8": ("b", False),
    "uint8": ("B", False),
    "int16": ("h", False),
    "int32": ("i", False),
    "int64": ("q", False),
}

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


class ManifestError(ValueError):
    """A manifest line that does not follow the format; the text names the file and line."""


class Tensor:
    """One manifest entry: name, dtype, shape (list of extents, outermost first), layout and the
    placeholder column (None when absent)."""

    def __init__(self, name, dtype, shape, layout, placeholder=None):
        self.name = name
        self.dtype = dtype
        self.shape = shape
        self.layout = layout
        self.placeholder = placeholder

    @property
    def count(self):
        return math.prod(self.shape)


def read_manifest(path):
    """The entries in file order; raises ManifestError on a malformed or repeated entry."""
    tensors, names = [], set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = f"{path}:{number}"
            if len(fields) not in (4, 5):
                raise ManifestError(f"{where}: expected name dtype shape layout [placeholder]")
            name, dtype, shape, layout = fields[:4]
            if not _IDENTIFIER.match(name):
                raise ManifestError(f"{where}: '{name}' is not an identifier")
            if name in names:
                raise ManifestError(f"{where}: {name} listed twice")
            if dtype not in DTYPES:
                raise ManifestError(f"{where}: unknown dtype {dtype}")
            try:
                dims = [int(d) for d in shape.split("x")]
            except ValueError:
                raise ManifestError(f"{where}: bad shape {shape}") from None
            if any(d <= 0 for d in dims):
                raise ManifestError(f"{where}: bad shape {shape}")
            names.add(name)
            tensors.append(Tensor(name, dtype, dims, layout, fields[4] if len(fields) == 5 else None))
    return tensors
