#!/usr/bin/env python3
"""Smoke test of the data preparation on a tiny made-up data folder (a few utterances spoken by
espeak-ng and stored as Opus, one noise recording, one room response): the shards' layout, the
speaker split, the library's feature rows, the targets, the copies, every kind of skip, and a
second run that finds everything done. Usage: prepare_smoke_test.py ZELKOR_FBANK. Exits 77
(skipped) when the training packages (model/train/setup_packages) are not installed."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

sys.dont_write_bytecode = True
NEEDED_TOOLS = ("opusdec", "opusenc", "espeak-ng", "sox", "flite")
missing = [t for t in NEEDED_TOOLS if shutil.which(t) is None]
try:
    import numpy as np
    import torch
except ImportError as error:
    missing.append(error.name)
if missing or len(sys.argv) < 2:
    print(f"PrepareSmoke skipped: missing {missing or ['the zelkor-fbank argument']} (model/train/setup_packages)")
    sys.exit(77)
FBANK = os.path.abspath(sys.argv.pop(1))
import audio  # noqa: E402
import paths  # noqa: E402

TRAIN = paths.TRAIN_DIR
MODEL = paths.MODEL_DIR

COPIES = 2
# (source, id, speaker, text, how the audio file is made)
UTTERANCES = [
    ("librispeech_mini", "a1", "100", "THE WEATHER IS FINE TODAY", "speech"),
    ("librispeech_mini", "a2", "100", "SHE WALKED TO THE GARDEN", "speech"),
    ("librispeech_mini", "b1", "200", "IT IS A GOOD DAY", "speech"),
    ("librispeech_mini", "b2", "200", "WE READ A BOOK", "speech"),
    ("speech_commands_test", "backward_x", "x", "BACKWARD", "speech"),
    ("speech_commands_test", "follow_y", "y", "FOLLOW", "speech"),
    ("vctk", "p1_001", "p1", "PLEASE CALL STELLA", "speech"),
    ("vctk", "p1_002", "p1", "A BROCHURE", "speech"),                  # a unit outside the table
    ("vctk", "p1_003", "p1", "'", "speech"),                           # no phoneme at all
    ("vctk", "p1_004", "p1", "THE ELEPHANTS WERE SINGING BEAUTIFULLY AT MIDNIGHT", "short"),  # too short
    ("vctk", "p1_005", "p1", "HELLO THERE", "garbage"),                # not Opus
    ("vctk", "p1_006", "p1", "NO AUDIO FILE", "none"),                 # transcript without audio
]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def make_data_root(root):
    speech = os.path.join(root, "speech")
    for sub in ("transcripts", "noise/background", "noise/rir"):
        os.makedirs(os.path.join(speech, sub))
    rng = np.random.default_rng(1)
    write_wav(os.path.join(speech, "noise", "background", "hum.wav"),
              3000 * np.sin(np.arange(16000) * 2 * np.pi * 120 / 16000) + rng.normal(0, 300, 16000))
    t = np.arange(3200) / 16000
    write_wav(os.path.join(root, "room.wav"), 20000 * rng.normal(0, 1, t.size) * np.exp(-20 * t))
    run(["sox", os.path.join(root, "room.wav"), os.path.join(speech, "noise", "rir", "room.flac")])
    rows = {}
    for source, uid, speaker, text, how in UTTERANCES:
        rows.setdefault(source, []).append(f"{uid}\t{speaker}\t{text}\n")
        folder = os.path.join(speech, "audio", source)
        os.makedirs(folder, exist_ok=True)
        opus = os.path.join(folder, uid + ".opus")
        wav = os.path.join(root, uid + ".wav")
        if how == "speech":
            run(["espeak-ng", "-w", os.path.join(root, "tts.wav"), text.lower() or "hm"])
            run(["sox", os.path.join(root, "tts.wav"), "-r", "16000", wav])
        elif how == "short":
            write_wav(wav, rng.normal(0, 2000, 3200))
        elif how == "garbage":
            with open(opus, "wb") as f:
                f.write(b"OggS this is not an opus stream" * 10)
        if how in ("speech", "short"):
            run(["opusenc", "--quiet", wav, opus])
    for source, lines in rows.items():
        with open(os.path.join(speech, "transcripts", source + ".tsv"), "w", encoding="utf-8") as f:
            f.write("id\tspeaker\ttext\n" + "".join(lines))


def prepare(data_root, out):
    engines = ",".join(e for e in ("espeak", "flite", "festival") if shutil.which({"espeak": "espeak-ng"}.get(e, e)))
    args = [sys.executable, os.path.join(TRAIN, "prepare_data.py"), "--data-root", data_root, "--out", out,
            "--fbank-tool", FBANK, "--workers", "2", "--shard-items", "4", "--copies", str(COPIES),
            "--synth-hours", "0.004", "--synth-engines", engines]
    done = subprocess.run(args, capture_output=True, text=True)
    return done


def load_shards(out):
    shards = {}
    for split in ("train", "heldout_real", "heldout_synth"):
        folder = os.path.join(out, split)
        shards[split] = [torch.load(os.path.join(folder, n)) for n in sorted(os.listdir(folder)) if n.endswith(".pt")]
    return shards


def table_targets(text):
    """Token ids straight from espeak-ng and tokens.txt, independently of the recipe's module."""
    ids = {}
    with open(os.path.join(MODEL, "tokens.txt"), encoding="utf-8") as f:
        for line in f:
            symbol, index = line.split()
            ids[symbol] = int(index)
    ipa = run(["espeak-ng", "-q", "--ipa", "--sep=_", "-v", "en-us"], input=text.lower() + "\n", text=True).stdout
    units = [u for w in ipa.split() for u in w.replace("\u02c8", "").replace("\u02cc", "").split("_") if u]
    return [ids[u] for u in units]


class ChunkArithmetic(unittest.TestCase):
    def test_padded_rows_fill_whole_chunks_and_keep_the_margin(self):
        for samples, margin, rows in [(0, 20, 45), (160 * 26, 20, 45), (160 * 27, 20, 77), (160 * 100, 0, 109),
                                      (160 * 101, 20, 141), (160 * 121, 20, 141), (160 * 123, 20, 173)]:
            self.assertEqual(audio.padded_rows(samples, margin), rows, (samples, margin))
            self.assertGreaterEqual(rows, audio.feature_rows(samples) + margin)

    def test_encoder_frames_follow_the_engine_chunks(self):
        for rows, frames in [(0, 0), (44, 0), (45, 8), (76, 8), (77, 16), (141, 32)]:
            self.assertEqual(audio.encoder_frames(rows), frames, rows)


class PrepareSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="prepare_smoke_")
        cls.data_root = os.path.join(cls.tmp, "data")
        cls.out = os.path.join(cls.tmp, "out")
        make_data_root(cls.data_root)
        cls.first = prepare(cls.data_root, cls.out)
        with open(os.path.join(cls.out, "summary.json"), encoding="utf-8") as f:
            cls.summary = json.load(f)
        cls.shards = load_shards(cls.out)
        cls.entries = {split: [{k: d[k][i] for k in d} for d in ds for i in range(len(d["features"]))]
                       for split, ds in cls.shards.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_run_succeeds_and_summary_is_complete(self):
        self.assertEqual(self.first.returncode, 0, self.first.stdout + self.first.stderr)
        self.assertTrue(self.summary["complete"])
        self.assertEqual(self.summary["failed_shards"], [])
        for split, s in self.summary["splits"].items():
            self.assertEqual(s["entries"], len(self.entries[split]), split)
            self.assertAlmostEqual(s["hours"], sum(e["features"].shape[0] for e in self.entries[split]) / 360000,
                                   places=2)

    def test_every_kind_of_skip_is_counted(self):
        total = self.summary["skipped_total"]
        self.assertEqual(total.get("decode_failed"), 1)
        self.assertEqual(total.get("units_outside_table"), 1)
        self.assertEqual(total.get("no_phonemes"), 1)
        self.assertEqual(total.get("audio_missing"), 1)
        self.assertEqual(total.get("too_short"), 1 + COPIES)  # the clean copy and each augmented one
        self.assertEqual(self.summary["units_outside_table"], {"r": 1})
        ids = {e["id"] for es in self.entries.values() for e in es}
        for uid in ("p1_002", "p1_003", "p1_004", "p1_005", "p1_006"):
            self.assertNotIn(f"vctk/{uid}", ids)

    def test_shard_layout(self):
        fields = ("features", "tokens", "text", "speaker", "source", "augment")
        for split, shards in self.shards.items():
            for shard in shards:
                self.assertTrue(all(f in shard for f in fields))
                self.assertEqual(len({len(shard[f]) for f in fields}), 1)
        for split, entries in self.entries.items():
            for e in entries:
                f = e["features"]
                self.assertEqual(f.dtype, torch.float32)
                self.assertEqual(f.dim(), 2)
                self.assertEqual(f.shape[1], 80)
                self.assertEqual((f.shape[0] - 45) % 32, 0, "rows fill whole encoder chunks")
                self.assertTrue(bool(torch.isfinite(f).all()))
                self.assertGreaterEqual(audio.encoder_frames(f.shape[0]), len(e["tokens"]))
                self.assertTrue(e["tokens"] and all(3 <= t < 197 for t in e["tokens"]))
                self.assertIsInstance(e["text"], str)

    def test_speakers_are_split_whole(self):
        train = {e["speaker"] for e in self.entries["train"]}
        held = {e["speaker"] for e in self.entries["heldout_real"]}
        self.assertTrue(held)
        self.assertFalse(train & held)
        listed = {s for speakers in self.summary["heldout_speakers"].values() for s in speakers}
        self.assertEqual(held, listed)
        self.assertIn("vctk:p1", train)
        self.assertEqual(self.summary["speakers"]["heldout_real"],
                         {src: sorted(s for s in held if s.startswith(src + ":")) for src in
                          {s.split(":")[0] for s in held}})

    def test_held_out_voices_stay_out_of_training(self):
        voices = self.summary["synthetic_voices"]
        self.assertFalse(set(voices["train"]) & set(voices["heldout_synth"]))
        rule = voices["heldout_rule"]
        self.assertEqual(len(rule["espeak_variants"]), 2)
        for e in self.entries["train"]:
            self.assertFalse(any(e["speaker"].endswith("+" + v) for v in rule["espeak_variants"]), e["speaker"])
            self.assertNotIn(e["speaker"], rule["flite_voices"])
        self.assertTrue(any(e["source"] in ("espeak", "flite", "festival") for e in self.entries["train"]))

    def test_training_has_clean_and_augmented_copies_held_out_only_clean(self):
        copies = {}
        for e in self.entries["train"]:
            copies.setdefault(e["id"], []).append(e["augment"])
        self.assertTrue(copies)
        for uid, augments in copies.items():
            self.assertEqual(len(augments), 1 + COPIES, uid)
            self.assertEqual(augments.count(""), 1, uid)
        for split in ("heldout_real", "heldout_synth"):
            self.assertTrue(all(e["augment"] == "" for e in self.entries[split]))

    def test_clean_features_are_the_front_end_rows_of_the_decoded_audio(self):
        # Padding only follows the recording, so the rows of the decoded file come first unchanged.
        e = next(e for e in self.entries["train"] + self.entries["heldout_real"]
                 if e["augment"] == "" and e["source"] == "librispeech_mini")
        source, uid = e["id"].split("/")
        decoded = audio.decode_opus(os.path.join(self.data_root, "speech", "audio", source, uid + ".opus"))
        raw, rows = os.path.join(self.tmp, "check.raw"), os.path.join(self.tmp, "check.f32")
        decoded.astype("<i2").tofile(raw)
        run([FBANK, raw, rows])
        expected = np.fromfile(rows, dtype="<f4").reshape(-1, 80)
        self.assertGreater(expected.shape[0], 50)
        np.testing.assert_array_equal(e["features"].numpy()[: expected.shape[0]], expected)

    def test_targets_are_the_token_table_phonemes_of_the_text(self):
        for e in self.entries["train"] + self.entries["heldout_real"]:
            if e["augment"] == "" and e["source"] in ("speech_commands_test", "librispeech_mini"):
                self.assertEqual(e["tokens"], table_targets(e["text"]), e["text"])

    def test_second_run_finds_everything_done_and_removes_stale_shards(self):
        folder = os.path.join(self.out, "train")
        stamps = {n: os.stat(os.path.join(folder, n)).st_mtime_ns for n in os.listdir(folder)}
        stale = os.path.join(folder, "shard_0099.pt")
        with open(stale, "wb") as f:
            f.write(b"left by a larger plan")
        again = prepare(self.data_root, self.out)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertFalse(os.path.exists(stale))
        self.assertEqual({n: os.stat(os.path.join(folder, n)).st_mtime_ns for n in os.listdir(folder)}, stamps)
        planned = sum(self.summary["shards_planned"].values())
        self.assertIn(f"{planned} already done", again.stdout)


if __name__ == "__main__":
    unittest.main()
