#!/usr/bin/env python3
"""Checks of tools/zelkor-keyword: the keyword lines of texts (the default keywords as the shipped
keyword file has them, and words checked by hand), the markers, texts read from standard input, and
every refusal with its message and exit status. Runs under CTest; exits 77 (skipped) without
espeak-ng."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
if shutil.which("espeak-ng") is None:
    print("KeywordTool skipped: espeak-ng is not installed (scripts/setup installs it)")
    sys.exit(77)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "zelkor-keyword")
TOKENS = os.path.join(ROOT, "model", "tokens.txt")
KEYWORDS = os.path.join(ROOT, "model", "keywords.txt")
import phonemes  # noqa: E402

# Text -> line. The first six are the shipped keyword file's; the others were checked by hand
# against their dictionary pronunciations (General American, espeak-ng's symbols).
LINES = {
    "alexa": "ɐ l ɛ k s ə @alexa",
    "computer": "k ə m p j uː ɾ ɚ @computer",
    "jarvis": "dʒ ɑːɹ v ɪ s @jarvis",
    "smart mirror": "s m ɑːɹ t m ɪ ɹ ɚ @smart mirror",
    "snowboy": "s n oʊ b ɔɪ @snowboy",
    "view glass": "v j uː ɡ l æ s @view glass",
    "hello": "h ə l oʊ @hello",
    "hey computer": "h eɪ k ə m p j uː ɾ ɚ @hey computer",
    "Good Morning": "ɡ ʊ d m ɔːɹ n ɪ ŋ @Good Morning",
    "stop": "s t ɑː p @stop",
    "music": "m j uː z ɪ k @music",
    # Upper case is read as training reads it (lower-cased), not spelled letter by letter.
    "IT": "ɪ t @IT",
    # Blanks inside and around the text are made single in the phrase.
    "  lights   on ": "l aɪ t s ɔ n @lights on",
}


def run(*args, stdin=""):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin.encode("utf-8"),
                          capture_output=True, timeout=60)


def out(result):
    return result.stdout.decode("utf-8")


def err(result):
    return result.stderr.decode("utf-8")



def without_markers(line):
    """A keyword line without its score and threshold fields."""
    head, phrase = line.split("@", 1)
    return " ".join(f for f in head.split() if f[0] not in ":#") + " @" + phrase

class KeywordLines(unittest.TestCase):
    def test_each_text_alone_gives_its_line(self):
        for text, line in LINES.items():
            with self.subTest(text=text):
                result = run(text)
                self.assertEqual((result.returncode, out(result), err(result)), (0, line + "\n", ""))

    def test_several_texts_give_one_line_each_in_order(self):
        result = run(*LINES)
        self.assertEqual(result.returncode, 0, err(result))
        self.assertEqual(out(result).splitlines(), list(LINES.values()))

    def test_reproduces_the_shipped_keyword_file(self):
        # The shipped lines also carry thresholds chosen on held-out data; the tokens and the
        # phrase are the tool's: each keyword's first line its usual spelling, any further line one
        # of the spellings --variants proposes for it.
        with open(KEYWORDS, encoding="utf-8") as f:
            shipped = [without_markers(line) for line in f.read().splitlines()]
        texts = list(dict.fromkeys(line.split("@", 1)[1] for line in shipped))
        result = run(*texts)
        self.assertEqual(out(result).splitlines(), [next(s for s in shipped if s.endswith("@" + t)) for t in texts],
                         err(result))
        for text in texts:
            extra = [s for s in shipped if s.endswith("@" + text)][1:]
            if extra:
                proposed = out(run("--variants", "40", text)).splitlines()
                self.assertTrue(set(extra) <= set(proposed), (extra, proposed))

    def test_markers_score_before_threshold_before_the_phrase(self):
        cases = [
            (["--score", "2.5"], "s t ɑː p :2.5 @stop"),
            (["--threshold", "0.3"], "s t ɑː p #0.3 @stop"),
            (["--threshold", ".3", "--score", "2"], "s t ɑː p :2.0 #0.3 @stop"),
            (["--threshold", "1"], "s t ɑː p #1.0 @stop"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                result = run(*options, "stop")
                self.assertEqual((result.returncode, out(result)), (0, line + "\n"), err(result))

    def test_texts_on_standard_input_one_per_line(self):
        result = run(stdin="alexa\n\n   \r\nhello\r\n-v\n")
        self.assertEqual(result.returncode, 0, err(result))
        self.assertEqual(out(result), f"{LINES['alexa']}\n{LINES['hello']}\nv iː @-v\n")

    def test_a_text_starting_with_a_dash_after_the_double_dash(self):
        for args, line in [(["--", "-v"], "v iː @-v"), (["--", "--tokens"], None)]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0, err(result))
                self.assertEqual(len(out(result).splitlines()), 1)
                self.assertTrue(out(result).rstrip("\n").endswith(" @" + args[1]))
                if line is not None:
                    self.assertEqual(out(result), line + "\n")

    def test_a_text_starting_with_a_dash_is_no_option_without_the_double_dash(self):
        result = run("-v")
        self.assertEqual((result.returncode, out(result)), (2, ""))


class Variants(unittest.TestCase):
    def test_spellings_per_text_the_usual_one_first_then_distinct_lines_of_the_same_text(self):
        table = phonemes.TokenTable(TOKENS)
        texts = ["computer", "view glass", "stop", "smart mirror"]
        result = run("--variants", "4", "--threshold", "0.3", *texts)
        self.assertEqual(result.returncode, 0, err(result))
        lines = out(result).splitlines()
        for text in texts:
            with self.subTest(text=text):
                mine = [line for line in lines if line.endswith(" @" + text)]
                self.assertTrue(1 <= len(mine) <= 4, mine)
                self.assertEqual(without_markers(mine[0]), out(run(text)).rstrip("\n"))
                self.assertEqual(len(set(mine)), len(mine))
                for line in mine:
                    head = line.split("@", 1)[0].split()
                    self.assertEqual(head[-1], "#0.3")
                    self.assertTrue(all(u in table.ids for u in head[:-1]) and len(head) - 1 <= 14, line)
        self.assertEqual(len(lines), sum(1 for line in lines if any(line.endswith(" @" + t) for t in texts)))

    def test_reductions_people_use_are_proposed(self):
        # A devoiced first consonant, the vowel of "but" for schwa, t for the flap.
        cases = [("view glass", "f j uː ɡ l æ s @view glass"), ("computer", "k ʌ m p j uː ɾ ɚ @computer"),
                 ("computer", "k ə m p j uː t ɚ @computer")]
        for text, line in cases:
            with self.subTest(line=line):
                self.assertIn(line, out(run("--variants", "40", text)).splitlines())

    def test_one_variant_is_the_plain_line_and_zero_is_refused(self):
        self.assertEqual(out(run("--variants", "1", "stop")), LINES["stop"] + "\n")
        for n in ("0", "-2", "two"):
            self.assertEqual(run("--variants", n, "stop").returncode, 2)


class Refusals(unittest.TestCase):
    def assertRefused(self, result, status, *words):
        self.assertEqual((result.returncode, out(result)), (status, ""), err(result))
        for word in words:
            self.assertIn(word, err(result))

    def test_refused_texts_name_the_text_and_the_reason(self):
        cases = [
            ("", ['""', "empty text"]),
            ("   ", ['"   "', "empty text"]),
            ("...", ['"..."', "no phoneme"]),
            ("hey@computer", ['"hey@computer"', '"@"']),
            ("hey #1", ['"hey #1"', '"#"']),
            ("note: this", ['"note: this"', '":"']),
            ("hey\ncomputer", ['"hey\\ncomputer"', "line break"]),
            ("hey\tcomputer", ['"hey\\tcomputer"', "control character"]),
            ("hey\u2028computer", ["line break"]),
            ("supercalifragilisticexpialidocious", ["31 phonemes", "at most 14"]),
            # What espeak-ng made of a number: three words, the phonemes of each shown.
            ("1984", ["18 phonemes", "at most 14", "3 word(s)", "n aɪ n t iː n h ʌ n d ɹ ɪ d / eɪ ɾ i / f oːɹ"]),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                self.assertRefused(run(text), 1, *words)

    def test_one_refused_text_prints_no_line_at_all(self):
        self.assertRefused(run("alexa", "a@b", "hello"), 1, "1 of 3 text(s) refused")

    def test_a_phoneme_outside_the_token_table(self):
        with tempfile.TemporaryDirectory() as scratch:
            lacking = os.path.join(scratch, "tokens.txt")
            with open(TOKENS, encoding="utf-8") as f, open(lacking, "w", encoding="utf-8") as g:
                g.writelines(line for line in f if line.split()[0] != "ŋ")
            self.assertRefused(run("--tokens", lacking, "Good Morning"), 1, '"Good Morning"', lacking,
                               "not in the token table", "ŋ")
            self.assertEqual(out(run("--tokens", lacking, "stop")), LINES["stop"] + "\n")

    def test_the_phoneme_the_table_lacks_is_named_with_its_word(self):
        self.assertRefused(run("loch ness"), 1, "not in the token table", ": x;", "x (in l ɑː x)",
                           "l ɑː x / n ɛ s")

    def test_the_token_table_as_the_engine_reads_it(self):
        # A symbol, white space and an integer (anything after it ignored); other lines are passed
        # over, the first line of a symbol counts, and the specials and unused ids are no phonemes.
        with tempfile.TemporaryDirectory() as scratch:
            table = os.path.join(scratch, "tokens.txt")
            with open(table, "w", encoding="utf-8") as f:
                f.write("<blk> 0\n<unk> 2\ns\nt x\n\n  s\t3\rt 4\nɑː 5 extra\nɑː 6\np 7th\n"
                        "k 2147483648\n<unused_8> 8\n")
            self.assertEqual(phonemes.TokenTable(table).ids, {"s": 3, "t": 4, "ɑː": 5, "p": 7})
            self.assertEqual(out(run("--tokens", table, "stop")), LINES["stop"] + "\n")
            self.assertRefused(run("--tokens", table, "hello"), 1, ": h l oʊ ə;")

    def test_unusable_token_tables(self):
        with tempfile.TemporaryDirectory() as scratch:
            specials_only = os.path.join(scratch, "specials.txt")
            with open(specials_only, "w", encoding="utf-8") as f:
                f.write("<blk> 0\n<sos/eos> 1\n<unk> 2\n<unused_3> 3\n")
            not_text = os.path.join(scratch, "binary.txt")
            with open(not_text, "wb") as f:
                f.write(b"s 4\n\xff\xfe 5\n")
            cases = [
                (os.path.join(scratch, "missing.txt"), "cannot read the token table"),
                (scratch, "cannot read the token table"),
                (not_text, "cannot read the token table"),
                (specials_only, "holds no phoneme"),
            ]
            for path, words in cases:
                with self.subTest(path=path):
                    self.assertRefused(run("--tokens", path, "stop"), 3, path, words)

    def test_bad_markers_and_usage(self):
        cases = [
            (["--threshold", "0", "stop"], "above 0"),
            (["--threshold", "1.5", "stop"], "at most 1"),
            (["--threshold", "nan", "stop"], "above 0"),
            (["--score", "-1", "stop"], "above 0"),
            (["--score", "inf", "stop"], "above 0"),
            (["--score", "high", "stop"], "not a number"),
            (["--bogus", "stop"], "unrecognized"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                self.assertRefused(run(*args), 2, words)

    def test_standard_input_that_is_no_text(self):
        self.assertRefused(subprocess.run([sys.executable, TOOL], input=b"alexa\n\xff\n",
                                          capture_output=True, timeout=60), 1, "line 2", "UTF-8")
        self.assertRefused(run(stdin="\n  \n"), 2, "no text")


if __name__ == "__main__":
    unittest.main()
