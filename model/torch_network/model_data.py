"""Model tensors by name: the manifest (name, dtype, shape, layout) and the raw little-endian data
files beside it, read into numpy arrays and written back in the same dtypes and layouts."""

import os
from dataclasses import dataclass
from typing import Dict, Iterable, Mapping, Optional, Tuple

import numpy as np
import torch

import manifest

MODEL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Manifest dtype -> numpy dtype of the files (explicitly little-endian).
FILE_DTYPES = {
    "float32": np.dtype("<f4"),
    "float64": np.dtype("<f8"),
    "int8": np.dtype("i1"),
    "uint8": np.dtype("u1"),
    "int16": np.dtype("<i2"),
    "int32": np.dtype("<i4"),
    "int64": np.dtype("<i8"),
}

# Layouts that name a blocked packing rather than a row-major axis order; the network reads only
# logical row-major tensors.
PACKED_LAYOUTS = ("NC8n", "NC6n")


@dataclass(frozen=True)
class ManifestEntry:
    name: str
    dtype: str
    shape: Tuple[int, ...]
    layout: str

    @property
    def file_dtype(self) -> np.dtype:
        return FILE_DTYPES[self.dtype]

    @property
    def byte_size(self) -> int:
        return int(np.prod(self.shape)) * self.file_dtype.itemsize


def read_manifest(path: str) -> Dict[str, ManifestEntry]:
    """The manifest's entries in file order (the placeholder column is not needed here)."""
    entries: Dict[str, ManifestEntry] = {}
    for t in manifest.read_manifest(path):
        if t.dtype not in FILE_DTYPES:
            raise ValueError(f"{path}: {t.name}: dtype {t.dtype} has no file type here")
        entries[t.name] = ManifestEntry(t.name, t.dtype, tuple(t.shape), t.layout)
    return entries


class ModelData:
    """The manifest and data files of one model directory (by default this repository's model/)."""

    def __init__(self, model_dir: Optional[str] = None):
        self.model_dir = model_dir or MODEL_DIR
        self.data_dir = os.path.join(self.model_dir, "data")
        self.manifest = read_manifest(os.path.join(self.model_dir, "manifest.txt"))

    def entry(self, name: str) -> ManifestEntry:
        try:
            return self.manifest[name]
        except KeyError:
            raise KeyError(f"model tensor {name} is not in the manifest") from None

    def path(self, name: str, data_dir: Optional[str] = None) -> str:
        return os.path.join(data_dir or self.data_dir, name + ".bin")

    def array(self, name: str) -> np.ndarray:
        """Tensor `name` with its manifest shape, in its file dtype (native byte order)."""
        entry = self.entry(name)
        self._check_row_major(entry)
        path = self.path(name)
        size = os.path.getsize(path)
        if size != entry.byte_size:
            raise ValueError(f"{path}: {size} bytes, the manifest's {entry.dtype} "
                             f"{'x'.join(map(str, entry.shape))} needs {entry.byte_size}")
        data = np.fromfile(path, dtype=entry.file_dtype)
        return data.reshape(entry.shape).astype(entry.file_dtype.newbyteorder("="))

    def write(self, tensors: Mapping[str, np.ndarray], data_dir: Optional[str] = None) -> None:
        """Writes each tensor to data_dir/<name>.bin in its manifest dtype and shape. Values must
        convert without loss: integers must be integral and within the dtype's range."""
        target = data_dir or self.data_dir
        os.makedirs(target, exist_ok=True)
        for name, values in tensors.items():
            entry = self.entry(name)
            self._check_row_major(entry)
            values = np.asarray(values)
            if tuple(values.shape) != entry.shape:
                raise ValueError(
                    f"{name}: shape {tuple(values.shape)}, the manifest says {entry.shape}")
            converted = values.astype(entry.file_dtype)
            if not np.array_equal(converted.astype(np.float64), values.astype(np.float64),
                                  equal_nan=True):
                raise ValueError(f"{name}: values do not convert to {entry.dtype} without loss")
            converted.tofile(self.path(name, target))

    @staticmethod
    def _check_row_major(entry: ManifestEntry) -> None:
        if entry.layout in PACKED_LAYOUTS:
            raise ValueError(f"{entry.name}: packed layout {entry.layout}; the network reads "
                             "row-major tensors only")


def load_parameters(named: Iterable[Tuple[str, torch.nn.Parameter]], data: ModelData) -> None:
    """Copies tensor `name` of the model data into each parameter (float32)."""
    with torch.no_grad():
        for name, parameter in named:
            parameter.copy_(torch.from_numpy(data.array(name)))


def parameter_arrays(named: Iterable[Tuple[str, torch.nn.Parameter]]) -> Dict[str, np.ndarray]:
    return {name: parameter.detach().numpy().copy() for name, parameter in named}


class NamedParameters:
    """A module whose trained tensors are model tensors: `model_parameters()` yields (manifest
    name, parameter) pairs."""

    def model_parameters(self):
        raise NotImplementedError

    def load_model_data(self, data: ModelData):
        load_parameters(self.model_parameters(), data)
        return self

    def model_tensors(self) -> Dict[str, np.ndarray]:
        return parameter_arrays(self.model_parameters())
