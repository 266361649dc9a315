#!/usr/bin/python3
"""The calibration's parts that need no engine: the speaker split (seeded, balanced within each
source, the committed list being the rule's), the threshold rule on a fixture of fake reports, the
threshold and score fields of ruled lines, the default keywords' own thresholds, the choice between
the file in place and the proposed one, the negative set's top-up to its hours, and the rewriting of
the files that change with the keyword file."""

import sys
import unittest

sys.dont_write_bytecode = True

try:
    import numpy  # noqa: F401
except ImportError:
    print("calibration checks skipped: python3-numpy is not installed")
    sys.exit(77)

import calibration as cal  # noqa: E402
import demo_check  # noqa: E402
import heldout  # noqa: E402
import real_speakers  # noqa: E402
import shipped_files  # noqa: E402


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


class KeywordThresholds(unittest.TestCase):
    # Default keywords on negatives only: "ox" is clean from 0.7, "lemon" from 0.9, "kiwi" never.
    NEGATIVES = {"n1": set(), "n2": set()}
    SWEPT = {0.5: {"n1": ["ox", "lemon"], "n2": ["kiwi"]}, 0.7: {"n1": ["lemon"], "n2": ["kiwi"]},
             0.9: {"n1": [], "n2": ["kiwi"]}}

    def test_each_keyword_gets_its_lowest_clean_threshold_or_its_floor_when_higher(self):
        floors = {"ox": 0.5, "lemon": 0.95, "kiwi": 0.5}
        self.assertEqual(cal.keyword_thresholds(self.SWEPT, self.NEGATIVES, floors),
                         {"ox": 0.7, "lemon": 0.95, "kiwi": 0.9})

    def test_the_keyword_with_most_false_alarms_below_the_top_goes_one_step_up(self):
        steps = (0.5, 0.7, 0.9)
        reports = {"n1": ["ox", "lemon", "lemon"], "n2": ["kiwi", "kiwi", "kiwi"]}
        # kiwi raised most but is at the top already: lemon, the next, moves.
        self.assertEqual(cal.raised_keyword({"ox": 0.5, "lemon": 0.5, "kiwi": 0.9}, reports, self.NEGATIVES, steps),
                         {"ox": 0.5, "lemon": 0.7, "kiwi": 0.9})
        self.assertIsNone(cal.raised_keyword({"ox": 0.9, "lemon": 0.9, "kiwi": 0.9}, reports, self.NEGATIVES, steps))
        self.assertIsNone(cal.raised_keyword({"ox": 0.5}, {"n1": []}, self.NEGATIVES, steps))

    def test_lines_take_their_keywords_threshold_and_the_score(self):
        lines = ["l ɛ m ə n #0.2 @lemon", "l ɛ m ʌ n @lemon", "ɑː k s @ox"]
        self.assertEqual(cal.with_thresholds(lines, {"lemon": 0.9, "ox": 0.7}, 2.0),
                         ["l ɛ m ə n :2 #0.9 @lemon", "l ɛ m ʌ n :2 #0.9 @lemon", "ɑː k s :2 #0.7 @ox"])


def standing(recall, false_alarms):
    return {"mean_recall": recall, "false_alarms": false_alarms}


class FileChoice(unittest.TestCase):
    def test_only_a_file_within_the_limit_may_win_and_then_by_recall(self):
        allowed = 1
        cases = [  # (in place, proposed, replace?, words of the reason)
            # Fewer false alarms is no reason when both are over the limit (the proposed file had
            # halved the recall here).
            (standing(0.36, 13), standing(0.16, 6), False, "neither"),
            (standing(0.36, 13), standing(0.16, 1), True, "only the proposed"),
            (standing(0.16, 1), standing(0.36, 13), False, "proposed file is over"),
            (standing(0.20, 0), standing(0.30, 1), True, "higher mean recall"),
            (standing(0.30, 0), standing(0.20, 0), False, "not higher"),
            (standing(0.30, 1), standing(0.30, 0), False, "not higher"),
        ]
        for in_place, proposed, replace, words in cases:
            with self.subTest(in_place=in_place, proposed=proposed):
                got, reason = cal.choose_file(in_place, proposed, allowed)
                self.assertEqual(got, replace)
                self.assertIn(words, reason)

    def test_a_file_that_loses_a_bundled_recordings_keyword_is_refused(self):
        better = (standing(0.20, 0), standing(0.30, 1), 1)
        self.assertEqual(cal.decision(*better, [("sample.wav", [])])[0], True)
        replace, reason = cal.decision(*better, [("sample.wav", ["jarvis"]), ("speech.wav", [])])
        self.assertFalse(replace)
        self.assertIn("jarvis in sample.wav", reason)

    def test_a_file_in_place_that_loses_one_gives_way_to_one_that_keeps_them(self):
        # The model changed under the file in place: it now loses alexa; the proposed file, over
        # the limit only because it keeps alexa, replaces it; one that loses a keyword never does.
        kept, lost = [("sample.wav", [])], [("sample.wav", ["alexa"])]
        replace, reason = cal.decision(standing(0.36, 0), standing(0.30, 3), 1, kept, lost)
        self.assertTrue(replace)
        self.assertIn("file in place loses alexa in sample.wav", reason)
        self.assertFalse(cal.decision(standing(0.36, 0), standing(0.50, 0), 1, lost, lost)[0])
        self.assertFalse(cal.decision(standing(0.36, 0), standing(0.30, 3), 1, kept, kept)[0])

    def test_a_lost_keyword_comes_down_one_step_at_a_time(self):
        steps = (0.2, 0.5, 0.7, 0.9, 0.99)
        thresholds = {"alexa": 0.9, "jarvis": 0.99, "snowboy": 0.9}
        self.assertEqual(cal.lowered_for(thresholds, ["alexa", "jarvis"], steps),
                         {"alexa": 0.7, "jarvis": 0.9, "snowboy": 0.9})
        self.assertIsNone(cal.lowered_for({"alexa": 0.2}, ["alexa"], steps))

    def test_missing_counts_each_expected_keyword_as_often_as_it_is_expected(self):
        self.assertEqual(demo_check.missing(["alexa", "computer", "alexa"], ["computer", "alexa"]), ["alexa"])
        self.assertEqual(demo_check.missing(["jarvis"], ["jarvis", "snowboy"]), [])
        lines = ["    0.00 s -     0.36 s  alexa                          score 11.6543",
                 "    2.08 s -     2.60 s  smart mirror                   score -2.5",
                 "zelkor-spot: 705 frames (7.05 s), 2 detection(s)"]
        self.assertEqual(demo_check.detections("\n".join(lines)), ["alexa", "smart mirror"])


class NegativeTopUp(unittest.TestCase):
    def test_files_are_added_in_their_order_until_the_hours_are_reached(self):
        def specs():  # the planned length says 10 s a file; each is made 6 s long
            n = 0
            while True:
                yield {"id": n, "sentences": ["one two three"] * 10}
                n += 1

        made = []

        def make(batch):
            made.extend(s["id"] for s in batch)
            return [(s, s["id"]) for s in batch]

        original = real_speakers.seconds_of
        real_speakers.seconds_of = lambda paths: 6.0 * len(list(paths))
        try:
            got = real_speakers.synthetic_until(specs(), 100.0, make)
        finally:
            real_speakers.seconds_of = original
        ids = [i for _, i in got]
        self.assertEqual(ids, list(range(len(ids))))  # the first N files, each once
        self.assertEqual(made, ids)
        self.assertGreaterEqual(6.0 * len(ids), 100.0)
        self.assertLess(6.0 * (len(ids) - 1), 100.0 + 6.0 * 2)


class ShippedFiles(unittest.TestCase):
    HEADER = "// sums\nconstexpr int32_t kVerifiedKeywordIdSums[2] = {738, 67};\n"

    def test_the_shipped_files_sum_is_replaced_and_the_fixtures_kept(self):
        self.assertEqual(shipped_files.with_verified_sum(self.HEADER, 812),
                         "// sums\nconstexpr int32_t kVerifiedKeywordIdSums[2] = {812, 67};\n")
        with self.assertRaises(shipped_files.ShippedFileError):
            shipped_files.with_verified_sum("int x;\n", 1)

    def test_the_shipped_files_token_id_sum_is_the_verified_one(self):
        import eval_paths
        import phonemes

        ids = phonemes.TokenTable(eval_paths.TOKENS_PATH).ids
        with open(eval_paths.DEFAULT_KEYWORDS_PATH, encoding="utf-8") as f:
            tokens = [cal.tokens_of(line) for line in f if line.strip()]
        with open(shipped_files.KEYWORD_TABLE_PATH, encoding="utf-8") as f:
            self.assertEqual(shipped_files.token_id_sum(tokens, ids), shipped_files.verified_sum(f.read()))

    def test_the_section_is_replaced_up_to_the_next_heading_of_its_level(self):
        doc = "# Report\n\n## One\nold\n### Inside\nold too\n\n## Two\nkept\n"
        new = "## One\nnew\n### Inside\nnew too\n"
        self.assertEqual(shipped_files.with_section(doc, new),
                         "# Report\n\n## One\nnew\n### Inside\nnew too\n\n## Two\nkept\n")
        self.assertEqual(shipped_files.with_section("# Report\n\n## One\nold\n", new),
                         "# Report\n\n## One\nnew\n### Inside\nnew too\n")
        self.assertEqual(shipped_files.with_section("# Report\n", new), "# Report\n\n" + new)


if __name__ == "__main__":
    unittest.main()
