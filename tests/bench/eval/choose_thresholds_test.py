#!/usr/bin/python3
"""Per-keyword thresholds from an evaluation's sweep, and the keyword line's threshold field."""

import sys
import unittest

sys.dont_write_bytecode = True

import choose_thresholds  # noqa: E402


def results(hours, sweep):
    return {"default_keywords": {"keywords": ["alexa", "jarvis"], "negative_hours": hours,
                                 "engine": {"sweep": sweep}}}


def row(fa_alexa, fa_jarvis, hits):
    return {"false_alarms_by_keyword": {"alexa": fa_alexa, "jarvis": fa_jarvis},
            "recall": {"alexa": [hits, 10], "jarvis": [hits, 10]}}


class ChooseThresholds(unittest.TestCase):
    def test_the_lowest_threshold_within_the_limit_for_each_keyword(self):
        sweep = {"0.25": row(3, 0, 9), "0.5": row(1, 0, 7), "0.75": row(0, 0, 4)}
        # 1.5 h allows no false alarm; 25 h allow two.
        self.assertEqual(choose_thresholds.choose(results(1.5, sweep)),
                         {"alexa": (0.75, 4, 10, 0), "jarvis": (0.25, 9, 10, 0)})
        self.assertEqual(choose_thresholds.choose(results(25.0, sweep))["alexa"], (0.5, 7, 10, 1))

    def test_a_keyword_that_never_passes_gets_the_highest_threshold(self):
        sweep = {"0.25": row(3, 0, 9), "0.5": row(2, 0, 7)}
        self.assertEqual(choose_thresholds.choose(results(1.5, sweep))["alexa"][0], 0.5)

    def test_results_without_per_keyword_counts_are_refused(self):
        with self.assertRaises(SystemExit):
            choose_thresholds.choose(results(1.5, {"0.25": {"false_alarms": 0}}))

    def test_the_threshold_field_goes_after_the_score_and_replaces_an_old_one(self):
        cases = [("a b @hey", "a b #0.5 @hey"),
                 ("a b :2 @hey there", "a b :2 #0.5 @hey there"),
                 ("a b :2 #0.3 @hey", "a b :2 #0.5 @hey")]
        for line, expected in cases:
            self.assertEqual(choose_thresholds.with_threshold(line, 0.5), expected, line)
        with self.assertRaises(ValueError):
            choose_thresholds.with_threshold("a b", 0.5)


if __name__ == "__main__":
    unittest.main(verbosity=1)
