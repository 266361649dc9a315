#!/usr/bin/python3
"""The rule that chooses the open-vocabulary keywords, on a small fixture with made-up syllable
counts (no phonemiser needed)."""

import sys
import unittest

sys.dont_write_bytecode = True

import word_choice  # noqa: E402

SYLLABLES = {"window": 2, "yellow": 2, "tomorrow": 3, "strength": 1, "television": 4, "particularly": 5,
             "garden": 2, "orange": 2, "mirror": 2, "zebra": 2, "apple": 2}
TRANSCRIPTS = [
    "THE WINDOW IS YELLOW TOMORROW",
    "A YELLOW WINDOW WINDOW",          # a word counts once per utterance
    "TOMORROW THE STRENGTH OF TELEVISION",
    "YELLOW STRENGTH TELEVISION PARTICULARLY",
    "WINDOW STRENGTH PARTICULARLY ZEBRA",
    "TOMORROW PARTICULARLY ZEBRA APPLE",
    "MIRROR MIRROR ON THE WALL",
    "MIRROR GARDEN ORANGE YELLOW",
    "THE MIRROR'S GARDEN ORANGE",      # "mirror's" is no word of letters only
    "GARDEN ORANGE WINDOW TOMORROW",
]


def syllables(words):
    return [SYLLABLES.get(w, 1) for w in words]


class WordChoice(unittest.TestCase):
    def test_counts_utterances_not_occurrences(self):
        counts = word_choice.utterance_counts(TRANSCRIPTS)
        self.assertEqual(counts["window"], 4)
        self.assertEqual(counts["mirror"], 2)
        self.assertNotIn("the", counts)     # shorter than five letters
        self.assertNotIn("mirror's", counts)

    def test_rule(self):
        # At least 3 utterances: window 4, yellow 4, tomorrow 4, strength 3 (one syllable),
        # television 2 (too rare), particularly 3 (five syllables), garden 3, orange 3,
        # zebra 2 and apple 1 (too rare); ties in alphabetical order.
        chosen = word_choice.choose_words(TRANSCRIPTS, syllables, count=10, min_utterances=3)
        self.assertEqual(chosen, ["tomorrow", "window", "yellow", "garden", "orange"])

    def test_count_and_exclusions(self):
        self.assertEqual(word_choice.choose_words(TRANSCRIPTS, syllables, count=2, min_utterances=3),
                         ["tomorrow", "window"])
        self.assertEqual(word_choice.choose_words(TRANSCRIPTS, syllables, excluded={"window", "mirror"}, count=3,
                                                  min_utterances=2),
                         ["tomorrow", "yellow", "garden"])

    def test_syllables_are_vowel_units(self):
        self.assertEqual(word_choice.syllables_of_units(["k", "ə", "m", "p", "j", "uː", "ɾ", "ɚ"]), 3)
        self.assertEqual(word_choice.syllables_of_units(["s", "n", "oʊ", "b", "ɔɪ"]), 2)
        self.assertEqual(word_choice.syllables_of_units(["s", "t", "ɹ"]), 0)


if __name__ == "__main__":
    unittest.main()
