"""Where the evaluation finds the repository, its model files and the training recipe's modules
(text to phoneme tokens, synthesis, audio helpers), which it imports rather than copies."""

import os
import sys

EVAL_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(EVAL_DIR))
MODEL_DIR = os.path.join(REPO_DIR, "model")
TRAIN_DIR = os.path.join(MODEL_DIR, "train")
TOKENS_PATH = os.path.join(MODEL_DIR, "tokens.txt")
DEFAULT_KEYWORDS_PATH = os.path.join(MODEL_DIR, "keywords.txt")
HELDOUT_REAL_PATH = os.path.join(EVAL_DIR, "heldout_real.tsv")
HELDOUT_VOICES_PATH = os.path.join(EVAL_DIR, "heldout_synth_voices.txt")
# As the data preparation: the shared data folder beside the checkout.
DEFAULT_DATA_ROOT = os.path.join(REPO_DIR, "..", "shared", "data")
DEFAULT_WORK_DIR = os.path.join(EVAL_DIR, "work")

for _path in (TRAIN_DIR, MODEL_DIR):
    if _path not in sys.path:
        sys.path.insert(0, _path)
