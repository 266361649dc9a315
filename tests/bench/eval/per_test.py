#!/usr/bin/python3
"""The phoneme error rate's edit distance and totals on a table of cases."""

import sys
import unittest

sys.dont_write_bytecode = True
try:
    import torch  # noqa: F401  (the recipe's decoding module, which holds the edit distance, needs it)
except ImportError:
    sys.exit(77)

from phoneme_error import edit_distance, error_counts, rate  # noqa: E402

CASES = [  # hypothesis, reference, edits
    ([], [], 0),
    ([], [5, 6, 7], 3),             # every reference token deleted
    ([5, 6, 7], [], 3),             # every token inserted
    ([5, 6, 7], [5, 6, 7], 0),
    ([5, 9, 7], [5, 6, 7], 1),      # one substitution
    ([5, 7], [5, 6, 7], 1),         # one deletion inside
    ([5, 6, 6, 7], [5, 6, 7], 1),   # one insertion inside
    ([7, 6, 5], [5, 6, 7], 2),      # reversed: two substitutions, not four edits
    ([6, 7, 8], [5, 6, 7], 2),      # shifted by one: a deletion and an insertion
    ([1, 2, 3, 4], [5, 6], 4),      # two substitutions and two insertions
]


class EditDistance(unittest.TestCase):
    def test_cases(self):
        for hypothesis, reference, edits in CASES:
            with self.subTest(hypothesis=hypothesis, reference=reference):
                self.assertEqual(edit_distance(hypothesis, reference), edits)

    def test_totals_are_summed_before_dividing(self):
        # 1 edit over 3 tokens and 3 over 1 give 4 edits over 4 tokens, not the mean of 1/3 and 3.
        edits, references = error_counts([([5, 9, 7], [5, 6, 7]), ([1, 2, 3], [4])])
        self.assertEqual((edits, references), (4, 4))
        self.assertEqual(rate(edits, references), 1.0)

    def test_no_reference_tokens_has_no_rate(self):
        self.assertNotEqual(rate(0, 0), rate(0, 0))  # NaN


if __name__ == "__main__":
    unittest.main()
