#!/usr/bin/env python3
"""The Python readers of the model's file formats (model/manifest.py, model/keyword_line.py,
model/token_table.py) read a file as the library and its build read it."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import keyword_line  # noqa: E402
import manifest  # noqa: E402
import token_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def scratch_file(directory, text):
    path = os.path.join(directory, "file.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class KeywordLines(unittest.TestCase):
    CASES = [  # line, tokens, text, score, threshold
        ("l aɪ t s #0.3 @lights", ["l", "aɪ", "t", "s"], "lights", None, 0.3),
        ("h eɪ :2 #0.25 @hey", ["h", "eɪ"], "hey", 2.0, 0.25),
        # A marker without a number stays a token; one inside a word is no marker.
        ("a b #x @t", ["a", "b", "#x"], "t", None, None),
        ("a:1 b @c", ["a:1", "b"], "c", None, None),
        # The last marker counts, and what follows its number is dropped.
        ("a #0.1 #0.2junk @t", ["a", "#0.1"], "t", None, 0.2),
        # The text begins at the first "@" and keeps the rest of the line.
        ("a  b :1.5 @t#1 @x", ["a", "b"], "t#1 @x", 1.5, None),
        # Tabs do not separate tokens; a line without "@" has no text.
        ("a\tb c", ["a\tb", "c"], "", None, None),
    ]

    def test_lines_read_as_the_engine_reads_them(self):
        for line, tokens, text, score, threshold in self.CASES:
            with self.subTest(line=line):
                self.assertEqual(keyword_line.parse(line),
                                 keyword_line.KeywordLine(tokens, text, score, threshold))

    def test_a_written_line_reads_back(self):
        k = keyword_line.KeywordLine(["l", "aɪ"], "lights on", 1.5, 0.3)
        self.assertEqual(keyword_line.format_line(k), "l aɪ :1.5 #0.3 @lights on")
        self.assertEqual(keyword_line.parse(keyword_line.format_line(k)), k)

    def test_the_shipped_keywords_have_tokens_and_texts(self):
        keywords = keyword_line.read_keyword_file(os.path.join(ROOT, "model", "keywords.txt"))
        self.assertTrue(keywords)
        for k in keywords:
            self.assertTrue(k.tokens and k.text.strip(), k)


class TokenTables(unittest.TestCase):
    def test_lines_read_as_the_engine_reads_them(self):
        with tempfile.TemporaryDirectory() as d:
            path = scratch_file(d, "<blk> 0\n a\t1 trailing\nb x\nc 2147483648\na 5\n\nd -3\n")
            self.assertEqual(token_table.read_token_table(path), {"<blk>": 0, "a": 1, "d": -3})
            self.assertEqual(token_table.symbol_names(path), {0: "<blk>", 1: "a", -3: "d"})

    def test_units_leave_out_the_specials_and_the_unused_ids(self):
        self.assertEqual([s for s in ("<blk>", "<unk>", "<unused_7>", "aɪ") if token_table.is_unit(s)], ["aɪ"])


class Manifests(unittest.TestCase):
    def test_the_shipped_manifest_reads(self):
        tensors = manifest.read_manifest(os.path.join(ROOT, "model", "manifest.txt"))
        self.assertTrue(tensors)
        self.assertEqual(len({t.name for t in tensors}), len(tensors))

    def test_malformed_lines_are_refused_with_their_place(self):
        for text, message in [("a float32 2x3\n", "expected name dtype shape layout"),
                              ("a float16 2 plain\n", "unknown dtype"),
                              ("a float32 2x0 plain\n", "bad shape"),
                              ("a float32 2xq plain\n", "bad shape"),
                              ("1a float32 2 plain\n", "is not an identifier"),
                              ("a float32 2 plain\n# comment\na int8 1 plain\n", "listed twice")]:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as d:
                path = scratch_file(d, text)
                with self.assertRaisesRegex(manifest.ManifestError, message):
                    manifest.read_manifest(path)

    def test_fields_and_the_placeholder_column(self):
        with tempfile.TemporaryDirectory() as d:
            path = scratch_file(d, "w int16 4x2 NC8n int:-1:1  # trailing comment\nb float32 4 plain\n")
            w, b = manifest.read_manifest(path)
            self.assertEqual((w.name, w.dtype, w.shape, w.layout, w.placeholder, w.count),
                             ("w", "int16", [4, 2], "NC8n", "int:-1:1", 8))
            self.assertIsNone(b.placeholder)


if __name__ == "__main__":
    unittest.main()
