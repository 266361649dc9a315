"""Phoneme error rate: edits (substitutions, insertions, deletions) over reference tokens, summed
over utterances, with the training recipe's own edit distance."""

import eval_paths  # noqa: F401  (model/train on the path)

from greedy_decode import edit_distance  # noqa: E402


def error_counts(pairs):
    """pairs of (hypothesis ids, reference ids) -> (edits, reference tokens)."""
    edits = references = 0
    for hypothesis, reference in pairs:
        edits += edit_distance(hypothesis, reference)
        references += len(reference)
    return edits, references


def rate(edits, references):
    return edits / references if references else float("nan")
