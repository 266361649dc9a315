#!/usr/bin/python3
"""The evaluation's programs on the bundled recording: zelkor-greedy prints one token line, and
zelkor-spot-sweep one run line per threshold, where a threshold without detections implies none at
every higher one. usage: programs_test.py [RUNNER...] ZELKOR_GREEDY ZELKOR_SPOT_SWEEP"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SAMPLE = os.path.join(REPO, "examples", "audio", "sample.wav")
HELD_OUT = os.path.join(REPO, "examples", "audio", "held_out_speech.wav")
TOKENS = os.path.join(REPO, "model", "tokens.txt")
KEYWORDS = os.path.join(REPO, "model", "keywords.txt")
RUNNER, GREEDY, SWEEP = sys.argv[1:-2], sys.argv[-2], sys.argv[-1]
import calibration  # noqa: E402


def run(program, *args):
    return subprocess.run(RUNNER + [program] + list(args), capture_output=True, text=True, timeout=120)


class Programs(unittest.TestCase):
    def test_greedy_prints_the_tokens_of_the_file(self):
        done = run(GREEDY, "--tokens", TOKENS, "--keywords", KEYWORDS, SAMPLE)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line for line in done.stdout.splitlines() if line.startswith("greedy\t")]
        self.assertEqual(len(lines), 1)
        _, path, ids = lines[0].split("\t")
        self.assertEqual(path, SAMPLE)
        self.assertTrue(all(0 <= int(t) < 197 and int(t) not in (0, 2) for t in ids.split()))

    def test_greedy_refuses_what_is_no_16_khz_mono_wav(self):
        done = run(GREEDY, "--tokens", TOKENS, "--keywords", KEYWORDS, KEYWORDS)
        self.assertEqual(done.returncode, 1)
        self.assertIn(KEYWORDS, done.stderr)

    def test_sweep_runs_each_threshold_from_the_lowest(self):
        done = run(SWEEP, "--tokens", TOKENS, "--keywords", KEYWORDS, "--thresholds", "0.9,0.05,0.5", SAMPLE)
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = [line.split("\t") for line in done.stdout.splitlines() if line.startswith("run\t")]
        self.assertEqual([r[2] for r in runs], ["0.0500", "0.5000", "0.9000"])
        self.assertEqual(runs[0][4], "ran")
        for before, after in zip(runs, runs[1:]):
            if before[3] == "0":
                self.assertEqual((after[3], after[4]), ("0", "implied"))
        detections = [line for line in done.stdout.splitlines() if line.startswith("detection\t")]
        self.assertEqual(len(detections), sum(int(r[3]) for r in runs))

    def test_sweep_refuses_thresholds_outside_0_to_1(self):
        for thresholds in ("0.5,1.5", "-0.5", "-1,2"):
            done = run(SWEEP, "--tokens", TOKENS, "--keywords", KEYWORDS, "--thresholds", thresholds, SAMPLE)
            self.assertEqual(done.returncode, 2, thresholds)

    def test_threshold_minus_one_keeps_each_keywords_own(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8") as f:
            f.write("ɐ l ɛ k s ə #0.3 @alexa\nk ə m p j uː ɾ ɚ #0.3 @computer\ndʒ ɑːɹ v ɪ s #0.999 @jarvis\n")
            f.flush()
            done = run(SWEEP, "--tokens", TOKENS, "--keywords", f.name, "--thresholds", "-1,0.3", SAMPLE)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = [line.split("\t")[2:4] for line in done.stdout.splitlines() if line.startswith("detection\t")]
        self.assertEqual(found, [["-1.0000", "alexa"], ["-1.0000", "computer"],
                                 ["0.3000", "alexa"], ["0.3000", "computer"], ["0.3000", "jarvis"]])

    def test_a_stream_of_files_reports_each_files_detections_in_its_own_time(self):
        done = run(SWEEP, "--tokens", TOKENS, "--keywords", KEYWORDS, "--thresholds", "0.3,0.9", "--stream", "2",
                   HELD_OUT, SAMPLE)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line.split("\t") for line in done.stdout.splitlines() if line[:4] in ("run\t", "dete")]
        runs = [(r[1], r[2], r[4]) for r in lines if r[0] == "run"]
        self.assertEqual(runs, [(HELD_OUT, "0.3000", "ran"), (SAMPLE, "0.3000", "ran"),
                                (HELD_OUT, "0.9000", "ran"), (SAMPLE, "0.9000", "ran")])
        # Every file's detections come before its run line and within its audio and gap.
        sample_seconds = 7.05 + 2.0
        in_sample = [r for r in lines[lines.index(next(r for r in lines if r[0] == "run")) + 1:]
                     if r[0] == "detection" and r[2] == "0.3000"]
        self.assertTrue(all(r[1] == SAMPLE and 0 < float(r[5]) <= sample_seconds for r in in_sample), in_sample)
        self.assertIn("jarvis", [r[3] for r in in_sample])


class Spellings(unittest.TestCase):
    """The spelling check through the engine on the bundled recording (alexa, computer and jarvis
    said once each): a spelling that begins like another keyword takes that keyword's detection
    and is refused; the right spelling of a keyword the usual one misses is kept."""

    def evaluate(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in lines)
            f.flush()
            done = run(SWEEP, "--tokens", TOKENS, "--keywords", f.name, "--thresholds", "-1", SAMPLE)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = [line.split("\t")[3] for line in done.stdout.splitlines() if line.startswith("detection\t")]
        said = ["alexa", "computer", "jarvis"]
        return {k: float(k in found) for k in said}, sum(1 for k in found if k not in said)

    def test_a_spelling_that_lowers_another_keywords_recall_is_refused(self):
        base = {"alexa": ["ɐ l ɛ k s ə @alexa"], "computer": ["k ə m p j uː ɾ ɚ @computer"],
                "jarvis": ["z uː m ɪ ŋ @jarvis"]}
        candidates = {"alexa": ["k ə m p j uː @alexa"], "jarvis": ["dʒ ɑːɹ v ɪ s @jarvis"]}
        kept, decisions = calibration.accept_spellings(base, candidates, self.evaluate, 0)
        self.assertEqual([(k, ok) for k, ok, _ in decisions], [("alexa", False), ("jarvis", True)])
        self.assertIn("computer", decisions[0][2])
        self.assertEqual(kept, dict(base, jarvis=base["jarvis"] + candidates["jarvis"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
