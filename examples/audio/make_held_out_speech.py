#!/usr/bin/env python3
"""Remakes held_out_speech.wav, its listing held_out_speech.txt and its keyword file
held_out_speech.keywords.txt (not run by the build).

The recording is a few real utterances of speakers that training never hears (the split
heldout_real of the training data plan, model/train/DATA.md), each as recorded, 0.5 s of silence
between them, 16 kHz mono 16-bit. The keywords are words of their transcripts, as lines of
tools/zelkor-keyword. Needs the speech pack (its Opus files), opusdec (opus-tools) and espeak-ng.

    examples/audio/make_held_out_speech.py [--plan PLAN.json] [--data-root DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NAME = "held_out_speech"
RATE = 16000
GAP_SECONDS = 0.5
UTTERANCES = [
    "librispeech_mini/163-122947-0000",
    "common_voice_en/common_voice_en_178693",
    "librispeech_mini/3947-13262-0039",
    "common_voice_en/common_voice_en_42744683",
    "common_voice_en/common_voice_en_42711900",
]
KEYWORDS = ["chapter seven", "remember", "million dollars", "connection", "backup"]
LICENCES = {"librispeech_mini": "CC BY 4.0 (Mini LibriSpeech, V. Panayotov et al.)",
            "common_voice_en": "CC0 1.0 (Mozilla Common Voice)"}


def held_out_items(plan_path):
    """The items of the plan's heldout_real jobs, by id."""
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    return {item["id"]: item for job in plan["jobs"] if job["split"] == "heldout_real"
            for item in job["items"]}


def decoded(opus_path, scratch):
    """The 16-bit samples of a 16 kHz mono Opus file, as bytes."""
    out = os.path.join(scratch, "utterance.wav")
    subprocess.run(["opusdec", "--quiet", "--rate", str(RATE), opus_path, out], check=True)
    with wave.open(out, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (RATE, 1, 2):
            sys.exit(f"{opus_path}: not 16 kHz mono 16-bit after decoding")
        return w.readframes(w.getnframes())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plan", default=os.path.join(REPO, "model", "train", "work", "data", "plan.json"))
    parser.add_argument("--data-root", default=os.path.join(REPO, "..", "shared", "data"),
                        help="the shared data folder (holds speech/)")
    args = parser.parse_args()

    items = held_out_items(args.plan)
    outside = [u for u in UTTERANCES if u not in items]
    if outside:
        sys.exit(f"not in the held-out split of {args.plan}: {', '.join(outside)}")
    gap = bytes(2 * int(GAP_SECONDS * RATE))
    audio, rows = bytearray(), []
    with tempfile.TemporaryDirectory() as scratch:
        for index, uid in enumerate(UTTERANCES):
            item = items[uid]
            samples = decoded(os.path.join(args.data_root, "speech", "audio", uid + ".opus"), scratch)
            if index:
                audio += gap
            rows.append([f"{len(audio) / 2 / RATE:.2f}", f"{len(samples) / 2 / RATE:.2f}", uid,
                         item["speaker"], item["source"], LICENCES[item["source"]], item["text"]])
            audio += samples
    with wave.open(os.path.join(HERE, NAME + ".wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(audio))

    keywords = subprocess.run([sys.executable, os.path.join(REPO, "tools", "zelkor-keyword"), "--", *KEYWORDS],
                              capture_output=True, text=True, encoding="utf-8")
    if keywords.returncode != 0:
        sys.exit(keywords.stderr)
    with open(os.path.join(HERE, NAME + ".keywords.txt"), "w", encoding="utf-8") as f:
        f.write(keywords.stdout)
    with open(os.path.join(HERE, NAME + ".txt"), "w", encoding="utf-8") as f:
        f.write(f"# {NAME}.wav: {len(UTTERANCES)} utterances of held-out speakers, as recorded (decoded from\n"
                f"# the speech pack's Opus files), {GAP_SECONDS} s of silence between them, 16 kHz mono 16-bit,\n"
                f"# {len(audio) / 2 / RATE:.2f} s in all. Made by make_held_out_speech.py; keywords in "
                f"{NAME}.keywords.txt.\n")
        f.write("# start_s\tduration_s\tid\tspeaker\tsource\tlicence\ttext\n")
        f.writelines("\t".join(row) + "\n" for row in rows)
    print(f"wrote {NAME}.wav ({len(audio) / 2 / RATE:.2f} s), {NAME}.txt and {NAME}.keywords.txt")


if __name__ == "__main__":
    main()
