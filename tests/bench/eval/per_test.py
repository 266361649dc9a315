#!/usr/bin/python3
"""The phoneme error rate's edit distance and totals on a table of cases."""

import sys
import unittest

sys.dont_write_bytecode = True
try:
    import torch  # noqa: F401  (the recipe's decoding module, which holds the edit distance, needs it)
except ImportError:
    sys.exit(77)

import numpy as np  # noqa: E402

import eval_audio  # noqa: E402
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


class NoisyCopies(unittest.TestCase):
    def test_noise_sits_at_the_asked_level_below_the_speech_with_its_colour(self):
        rng = np.random.default_rng(3)
        # Speech-like: a loud tone for a second between two quiet seconds.
        x = np.concatenate([np.zeros(16000), 8000 * np.sin(np.arange(16000) * 0.3), np.zeros(16000)])
        for kind in eval_audio.NOISE_EXPONENTS:
            for snr in (0.0, 10.0):
                with self.subTest(kind=kind, snr=snr):
                    noise = eval_audio.with_coloured_noise(x, kind, snr, rng) - x
                    level = 10 * np.log10(eval_audio.active_power(x) / np.mean(noise * noise))
                    self.assertAlmostEqual(level, snr, places=6)
                    spectrum = np.abs(np.fft.rfft(noise)) ** 2
                    low, high = spectrum[10:1000].mean(), spectrum[-10000:].mean()
                    if kind == "white":
                        self.assertLess(abs(10 * np.log10(low / high)), 1.0)
                    else:
                        self.assertGreater(10 * np.log10(low / high), 15.0)


if __name__ == "__main__":
    unittest.main()
