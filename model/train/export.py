"""Export of trained networks as model data: every tensor of model/manifest.txt written into a
staging folder, read back and compared, then moved into place whole, so the target never holds a
half-written model."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
from typing import List

import numpy as np

import paths
import torch_network as tn

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


class ExportError(RuntimeError):
    pass


def _exchange(a: str, b: str) -> bool:
    """Swaps two paths in one step (Linux renameat2); False when the system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    result = renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE)
    return result == 0


def replace_directory(new: str, target: str) -> None:
    """Puts folder `new` at `target`, replacing what is there: one atomic exchange where the
    system offers it, otherwise two renames (the old folder kept beside until the second)."""
    if not os.path.exists(target):
        os.rename(new, target)
        return
    if _exchange(new, target):
        shutil.rmtree(new)
        return
    old = f"{target}.old{os.getpid()}"
    os.rename(target, old)
    os.rename(new, target)
    shutil.rmtree(old)


# Tensors of the model data that belong to the diagnostic tools, not to the trained networks:
# an export carries them over from the source folder unchanged.
TOOL_TENSOR_PREFIX = "harness_"


def _manifest_names(model_dir: str) -> List[str]:
    return list(tn.ModelData(model_dir).manifest)


def _copy_tool_tensors(model_dir: str, data_dir: str) -> List[str]:
    names = [n for n in _manifest_names(model_dir) if n.startswith(TOOL_TENSOR_PREFIX)]
    for name in names:
        shutil.copyfile(os.path.join(model_dir, "data", f"{name}.bin"),
                        os.path.join(data_dir, f"{name}.bin"))
    return names


def export_networks(networks: List, target_data_dir: str,
                    model_dir: str = paths.MODEL_DIR) -> List[str]:
    """Writes every manifest tensor of the networks (encoder, prediction, joiner), and the tools'
    tensors copied from model_dir, to target_data_dir, replacing the folder whole; returns the
    names written."""
    target_data_dir = os.path.abspath(target_data_dir)
    parent = os.path.dirname(target_data_dir)
    os.makedirs(parent, exist_ok=True)
    # Beside the target, so the final move is a rename within one file system.
    staging = tempfile.mkdtemp(prefix=".export-", dir=parent)
    try:
        shutil.copyfile(os.path.join(model_dir, "manifest.txt"),
                        os.path.join(staging, "manifest.txt"))
        data_dir = os.path.join(staging, "data")
        names = tn.export_model_data(networks, data_dir, model_dir)
        names += _copy_tool_tensors(model_dir, data_dir)
        missing = sorted(set(_manifest_names(model_dir)) - set(names))
        if missing:
            raise ExportError(f"the networks hold no value for {', '.join(missing)}")
        _check_round_trip(networks, staging)
        replace_directory(data_dir, target_data_dir)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return names


def _check_round_trip(networks: List, model_dir: str) -> None:
    """The written files, read back by the networks' own loader, give the same tensors."""
    written = {}
    for network in networks:
        written.update(network.model_tensors())
    reread = {}
    for network in tn.load_networks(model_dir):
        reread.update(network.model_tensors())
    for name, values in written.items():
        if not np.array_equal(np.asarray(values, np.float64), np.asarray(reread[name], np.float64)):
            raise ExportError(f"{name}: the written file does not read back as exported")


def differs_from_placeholder(data_dir: str, model_dir: str = paths.MODEL_DIR) -> bool:
    """True when model/generate_placeholder.py --check finds the folder's files differ from the
    seeded placeholder (as a trained model's must)."""
    result = subprocess.run([sys.executable, os.path.join(model_dir, "generate_placeholder.py"),
                             "--check", "--manifest", os.path.join(model_dir, "manifest.txt"),
                             "--out", data_dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode not in (0, 1):
        raise ExportError(f"generate_placeholder.py --check failed: {result.stderr.strip()}")
    return result.returncode == 1
