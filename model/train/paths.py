"""Where the recipe's pieces live; importing this makes the model's PyTorch networks (and the
network description they take their geometry from) importable."""

import os
import sys

TRAIN_DIR = os.path.dirname(os.path.abspath(__file__))
MODEL_DIR = os.path.dirname(TRAIN_DIR)
REPO_DIR = os.path.dirname(MODEL_DIR)
WORK_DIR = os.path.join(TRAIN_DIR, "work")
DATA_DIR = os.path.join(WORK_DIR, "data")

for _path in (os.path.join(REPO_DIR, "encoder", "network"), MODEL_DIR):
    if _path not in sys.path:
        sys.path.insert(0, _path)
