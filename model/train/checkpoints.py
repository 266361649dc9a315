"""Checkpoints written atomically (a temporary file beside the target, then a rename), so a run
stopped at any moment leaves either the previous checkpoint or the new one, never half of one."""

import os
import shutil
from typing import Any, Dict, Optional

import torch


def save_atomic(state: Dict[str, Any], path: str) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temporary = f"{path}.tmp{os.getpid()}"
    try:
        with open(temporary, "wb") as f:
            torch.save(state, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def copy_atomic(source: str, path: str) -> None:
    temporary = f"{path}.tmp{os.getpid()}"
    shutil.copyfile(source, temporary)
    os.replace(temporary, path)


def load(path: str) -> Optional[Dict[str, Any]]:
    """The checkpoint at path, or None when there is none."""
    if not os.path.exists(path):
        return None
    return torch.load(path, map_location="cpu")
