"""The held-out material the evaluation uses: the real utterances of heldout_real.tsv (whole
speakers never seen in training) and the synthetic voices held out from training."""

import os

import eval_paths


class Utterance:
    def __init__(self, utterance_id, source, speaker, text):
        self.id = utterance_id
        self.source = source
        self.speaker = speaker
        self.text = text

    def audio_path(self, data_root):
        return os.path.join(data_root, "speech", "audio", self.source, os.path.basename(self.id) + ".opus")


def read_utterances(path=eval_paths.HELDOUT_REAL_PATH):
    utterances = []
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        if header != ["id", "source", "speaker", "text"]:
            raise ValueError(f"{path}: the header must be id, source, speaker, text")
        for number, line in enumerate(f, 2):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 4 or not fields[0] or "/" not in fields[0]:
                raise ValueError(f"{path}:{number}: expected id (source/name), source, speaker, text")
            utterances.append(Utterance(*fields))
    return utterances


def read_voices(path=eval_paths.HELDOUT_VOICES_PATH):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def holds_phrase(text, phrase):
    """Whether the transcript holds the phrase as whole words."""
    words, wanted = text.lower().split(), phrase.lower().split()
    return any(words[i:i + len(wanted)] == wanted for i in range(len(words) - len(wanted) + 1))
