#!/usr/bin/python3
"""Scoring of keyword reports (recall, false alarms, operating threshold) on a fixture of fake
detections, and the reading of the engine's and PocketSphinx's outputs into reports."""

import sys
import unittest

sys.dont_write_bytecode = True

import engine_runs  # noqa: E402
import scoring  # noqa: E402
import sphinx_runs  # noqa: E402
from parallel_runs import RunError  # noqa: E402

KEYWORDS = ["garden", "window", "yellow"]
TRUTH = {"u1": {"garden"}, "u2": {"garden", "window"}, "u3": set(), "u4": {"window"}, "u5": {"garden"}}
REPORTS = {
    "u1": ["garden", "garden"],  # found twice: one hit, no false alarm
    "u2": ["window", "yellow"],  # garden missed; yellow is a false alarm
    "u3": ["yellow", "yellow"],  # two false alarms
    "u5": ["window"],            # garden missed; window a false alarm
    "other": ["garden"],         # an utterance outside the truth counts for nothing
}


class Scoring(unittest.TestCase):
    def test_recall(self):
        self.assertEqual(scoring.recall_by_keyword(REPORTS, TRUTH, KEYWORDS),
                         {"garden": (1, 3), "window": (1, 2), "yellow": (0, 0)})

    def test_false_alarms(self):
        self.assertEqual(scoring.false_alarms_by_keyword(REPORTS, TRUTH, KEYWORDS),
                         {"garden": 0, "window": 1, "yellow": 3})

    def test_mean_recall_leaves_out_keywords_that_never_occur(self):
        recall = scoring.recall_by_keyword(REPORTS, TRUTH, KEYWORDS)
        self.assertAlmostEqual(scoring.mean_recall(recall), (1 / 3 + 1 / 2) / 2)

    def test_allowed_false_alarms(self):
        for hours, allowed in ((1.4, 0), (9.99, 0), (10.0, 1), (25.0, 2)):
            with self.subTest(hours=hours):
                self.assertEqual(scoring.allowed_false_alarms(hours), allowed)

    def test_operating_threshold_is_the_lowest_within_the_limit(self):
        totals = {0.1: 7, 0.3: 2, 0.5: 0, 0.7: 1, 0.9: 0}
        self.assertEqual(scoring.operating_threshold(totals, 1.4), 0.5)
        self.assertEqual(scoring.operating_threshold(totals, 25.0), 0.3)
        self.assertIsNone(scoring.operating_threshold({0.1: 3, 0.9: 1}, 1.4))


class EngineOutput(unittest.TestCase):
    def test_sweep_lines(self):
        lines = ["detection\ta.wav\t0.1000\tgarden\t-3.5\t1.20",
                 "detection\ta.wav\t0.1000\twindow\t-2.0\t2.40",
                 "run\ta.wav\t0.1000\t2\tran",
                 "run\ta.wav\t0.2500\t0\tran",
                 "run\ta.wav\t0.9000\t0\timplied",
                 "run\tb.wav\t0.1000\t0\tran"]
        found = engine_runs.parse_sweep(lines, (0.1, 0.25, 0.9))
        self.assertEqual(found, {0.1: {"a.wav": ["garden", "window"], "b.wav": []}, 0.25: {"a.wav": []},
                                 0.9: {"a.wav": []}})

    def test_unexpected_lines_are_refused(self):
        for line in ("run\ta.wav\t0.3000\t0\tran", "detection\ta.wav\t0.1000\tgarden", "noise"):
            with self.subTest(line=line), self.assertRaises(RunError):
                engine_runs.parse_sweep([line], (0.1,))

    def test_greedy_lines(self):
        self.assertEqual(engine_runs.parse_greedy(["greedy\ta.wav\t5 6 7", "greedy\tb.wav\t"]),
                         {"a.wav": [5, 6, 7], "b.wav": []})


class SphinxOutput(unittest.TestCase):
    PHRASES = ["smart mirror", "mirror", "garden"]

    def test_phrases_of_a_hypothesis(self):
        self.assertEqual(sphinx_runs.phrases_in_hypothesis("garden smart mirror mirror  garden", self.PHRASES),
                         ["garden", "smart mirror", "mirror", "garden"])

    def test_hypothesis_file(self):
        text = "garden mirror (real/src/utt-1 0)\n (real/src/utt-2 0)\n"
        self.assertEqual(sphinx_runs.parse_hypotheses(text, self.PHRASES),
                         {"real/src/utt-1": ["garden", "mirror"], "real/src/utt-2": []})

    def test_unknown_words_are_refused(self):
        with self.assertRaises(RunError):
            sphinx_runs.phrases_in_hypothesis("smart garden", self.PHRASES)

    def test_missing_words(self):
        self.assertEqual(sphinx_runs.missing_words(["smart mirror", "snowboy"], {"smart", "mirror"}),
                         {"smart mirror": [], "snowboy": ["snowboy"]})


class SphinxThresholdSearch(unittest.TestCase):
    def search(self, false_alarms, allowed=0):
        tried = []

        def counted(e):
            tried.append(e)
            return false_alarms(e)
        return sphinx_runs.operating_search(counted, allowed), tried

    def test_upwards_from_the_default(self):
        found, tried = self.search(lambda e: max(0, 37 - e))  # none from 1e+37 on
        self.assertEqual(found, 40)
        self.assertEqual(tried[:2], [0, 80])
        self.assertLessEqual(len(tried), 7)  # bisection, not a sweep of all 27 powers

    def test_downwards_from_the_default(self):
        found, _ = self.search(lambda e: 5 if e < -22 else 0)
        self.assertEqual(found, -20)
        self.assertEqual(self.search(lambda e: 0)[0], -50)

    def test_allowed_false_alarms(self):
        self.assertEqual(self.search(lambda e: max(0, 37 - e), allowed=2)[0], 35)

    def test_none_when_even_the_highest_fails(self):
        self.assertIsNone(self.search(lambda e: 1)[0])


if __name__ == "__main__":
    unittest.main()
