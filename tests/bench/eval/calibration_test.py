#!/usr/bin/python3
"""The calibration's parts that need no engine: the speaker split (seeded, balanced within each
source, the committed list being the rule's), the threshold rule on a fixture of fake reports, and
the threshold and score fields of ruled lines."""

import sys
import unittest

sys.dont_write_bytecode = True

try:
    import numpy  # noqa: F401
except ImportError:
    print("calibration checks skipped: python3-numpy is not installed")
    sys.exit(77)

import calibration as cal  # noqa: E402
import heldout  # noqa: E402
import real_speakers  # noqa: E402


class Split(unittest.TestCase):
    def test_each_group_is_dealt_out_in_turn_and_the_same_every_time(self):
        names = {"a": [f"a{i}" for i in range(7)] * 2, "b": ["b0", "b1"]}
        halves = real_speakers.dealt(names)
        self.assertEqual(halves, real_speakers.dealt({"b": ["b1", "b0"], "a": list(reversed(names["a"]))}))
        for group, members in names.items():
            counts = [sum(1 for n in set(members) if halves[n] == h) for h in real_speakers.HALVES]
            self.assertLessEqual(abs(counts[0] - counts[1]), 1, group)

    def test_the_committed_split_is_the_rules(self):
        speakers, voices = real_speakers.split(heldout.read_utterances(), heldout.read_voices())
        real_speakers.check_split_file(speakers, voices)
        self.assertTrue({"calibration", "test"} <= set(speakers.values()))


# Three words of 2, 5 and 8 phonemes; u1..u3 hold words, n1, n2 are negatives.
LENGTHS = {"ox": 2, "lemon": 5, "butterfly": 8}
TRUTH = {"u1": {"ox"}, "u2": {"lemon"}, "u3": {"butterfly"}, "n1": set(), "n2": set()}
SWEPT = {
    0.2: {"u1": ["ox"], "u2": ["lemon"], "u3": ["butterfly"], "n1": ["ox", "lemon"], "n2": ["butterfly"]},
    0.5: {"u1": ["ox"], "u2": ["lemon"], "u3": ["butterfly"], "n1": ["ox", "lemon"], "n2": []},
    0.7: {"u1": ["ox"], "u2": [], "u3": ["butterfly"], "n1": ["ox"], "n2": []},
    0.9: {"u1": [], "u2": [], "u3": [], "n1": ["ox"], "n2": []},
}


class Rule(unittest.TestCase):
    def test_each_length_gets_its_lowest_threshold_within_the_false_alarms_allowed(self):
        rule = cal.fit_rule(SWEPT, TRUTH, LENGTHS, 0)
        # ox never stays within 0: the highest swept; lemon clean from 0.7; butterfly from 0.5.
        self.assertEqual(rule, {(1, 3): 0.9, (4, 5): 0.7, (6, 14): 0.5})
        self.assertEqual(cal.fit_rule(SWEPT, TRUTH, LENGTHS, 1)[(4, 5)], 0.2)

    def test_the_length_with_most_false_alarms_is_raised_one_step(self):
        rule = {(1, 3): 0.5, (4, 5): 0.5, (6, 14): 0.5}
        reports = {"n1": ["ox", "ox", "lemon"], "n2": []}
        self.assertEqual(cal.raised(rule, reports, TRUTH, LENGTHS), {**rule, (1, 3): 0.6})
        self.assertIsNone(cal.raised({**rule, (1, 3): 0.95}, reports, TRUTH, LENGTHS))

    def test_ruled_lines_carry_the_threshold_of_their_length_and_the_score(self):
        rule = {(1, 3): 0.9, (4, 5): 0.7, (6, 14): 0.5}
        lines = ["l ɛ m ə n :3 #0.2 @lemon", "ɑː k s @ox"]
        self.assertEqual(cal.ruled(lines, rule), ["l ɛ m ə n #0.7 @lemon", "ɑː k s #0.9 @ox"])
        self.assertEqual(cal.ruled(lines, rule, 2.0), ["l ɛ m ə n :2 #0.7 @lemon", "ɑː k s :2 #0.9 @ox"])


if __name__ == "__main__":
    unittest.main()
