#!/usr/bin/env python3
"""A small synthetic data set for developing the recipe before the real shards exist: espeak-ng
speaks short phrases of common words and the keywords, the library's front end (zelkor-fbank)
turns them into feature rows, and espeak-ng's phonemes give the targets. Writes shards in the
layout of the real data: DIR/<split>/shard_0000.pt for train, heldout_real and heldout_synth,
each split spoken by its own voices.

    make_dev_data.py --fbank build/model/train/zelkor-fbank --out model/train/work/dev_data
"""

import argparse
import os
import random
import subprocess
import tempfile

import numpy as np
import torch

import paths
import shards
import phonemes  # model/phonemes.py (paths puts model/ on the path)
import token_table  # model/token_table.py

WORDS = """the of and to in is you that it he was for on are as with his they at be this have
from or one had by word but not what all were we when your can said there use an each which she
do how their if will up other about out many then them these so some her would make like him
into time has look two more write go see number no way could people my than first water been
call who oil its now find long down day did get come made may part over new sound take only
little work know place year live me back give most very after thing our just name good sentence
man think say great where help through much before line right too mean old any same tell boy
follow came want show also around form three small set put end does another well large must big
even such because turn here why ask went men read need land different home us move try kind hand
picture again change off play spell air away animal house point page letter mother answer found
study still learn should light open music window mirror smart glass view computer alexa jarvis
snowboy""".split()
KEYWORDS = ["computer", "smart mirror", "alexa", "jarvis", "snowboy", "view glass"]
SPLIT_VOICES = {
    "train": ["en-us", "en-gb", "en-us+f2", "en-gb-x-rp", "en-us+m3", "en-029", "en-gb-scotland",
              "en-us+f4"],
    "heldout_real": ["en-us-nyc", "en-gb-x-gbclan+f3"],
    "heldout_synth": ["en-gb-x-gbcwmd", "en-us+m6"],
}


def token_ids():
    return token_table.read_token_table(os.path.join(paths.MODEL_DIR, "tokens.txt"))


def phrases(count, rng):
    out = []
    for i in range(count):
        words = rng.sample(WORDS, rng.randint(1, 4))
        if i % 3 == 0:
            words.insert(rng.randint(0, len(words)), rng.choice(KEYWORDS))
        out.append(" ".join(words))
    return out


def speak(text, voice, speed, wav16, work):
    raw = os.path.join(work, "espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True,
                   capture_output=True)
    # Half a second of quiet on both sides, as a recording would have.
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav16, "pad", "0.3", "0.3"],
                   check=True, capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fbank", required=True, help="the zelkor-fbank program")
    parser.add_argument("--out", default=os.path.join(paths.WORK_DIR, "dev_data"))
    parser.add_argument("--train", type=int, default=400)
    parser.add_argument("--heldout", type=int, default=60)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    ids = token_ids()
    counts = {"train": args.train, "heldout_real": args.heldout, "heldout_synth": args.heldout}
    with tempfile.TemporaryDirectory() as work:
        for split, count in counts.items():
            texts = phrases(count, rng)
            targets = []
            for line in phonemes.phonemize(texts):
                targets.append([ids.get(u, 2) for u in phonemes.units(line)])
            utterances = []
            for n, (text, tokens) in enumerate(zip(texts, targets)):
                if 2 in tokens or not tokens:
                    continue
                voice = SPLIT_VOICES[split][n % len(SPLIT_VOICES[split])]
                wav, rows = os.path.join(work, "u.wav"), os.path.join(work, "u.f32")
                speak(text, voice, rng.randint(130, 200), wav, work)
                subprocess.run([args.fbank, wav, rows], check=True, capture_output=True)
                features = torch.from_numpy(np.fromfile(rows, np.float32).reshape(-1, 80).copy())
                utterances.append(shards.Utterance(features, tokens, text.upper(), voice,
                                                   "espeak_dev", ""))
            shards.write_shard(os.path.join(args.out, split, "shard_0000.pt"), utterances)
            print(f"{split}: {len(utterances)} utterances, "
                  f"{sum(u.rows for u in utterances) / 360000:.2f} h")


if __name__ == "__main__":
    main()
