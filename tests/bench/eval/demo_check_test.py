#!/usr/bin/python3
"""The bundled recordings' expected keywords through the demo's host: the shipped keyword file finds
them all, and a keyword file that loses one (here without its "jarvis" line) is named as losing it
and refused by the calibration even where its figures would have it replace the shipped one.
usage: demo_check_test.py [RUNNER...] ZELKOR_SPOT"""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
RUNNER, SPOT = sys.argv[1:-1], sys.argv[-1]
import calibration as cal  # noqa: E402
import demo_check  # noqa: E402


class Demo(unittest.TestCase):
    def test_the_shipped_file_finds_every_expected_keyword(self):
        for recording, wanted, found, lacking in demo_check.check(SPOT, runner=RUNNER):
            with self.subTest(recording=recording):
                self.assertEqual(lacking, [], f"expected {wanted}, found {found}")

    def test_a_file_that_loses_a_keyword_is_refused(self):
        with open(os.path.join(demo_check.REPO_DIR, demo_check.SHIPPED_KEYWORDS), encoding="utf-8") as f:
            lines = [line for line in f if line.strip() and cal.phrase_of(line) != "jarvis"]
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "keywords.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(lines)
            results = demo_check.check(SPOT, path, runner=RUNNER)
        lost = [(recording, lacking) for recording, _, _, lacking in results]
        self.assertIn(("examples/audio/sample.wav", ["jarvis"]), lost)
        self.assertTrue(all(not lacking for recording, lacking in lost if recording != "examples/audio/sample.wav"))
        # Within the limit and with more recall on the calibration half, it would have replaced the file.
        in_place, proposed = {"mean_recall": 0.2, "false_alarms": 0}, {"mean_recall": 0.4, "false_alarms": 0}
        self.assertTrue(cal.decision(in_place, proposed, 1, [])[0])
        replace, reason = cal.decision(in_place, proposed, 1, lost)
        self.assertFalse(replace)
        self.assertIn("jarvis", reason)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
