"""The material of the calibration and of the report on real speakers: the held-out speakers and
voices split into a calibration half and a test half, the real words (keywords real people say in
the held-out recordings) with the utterances that hold them, and a negative set of many hours that
holds none of the default keywords. Everything is drawn from fixed seeds, so a remade set is the
same set; the audio goes into the work folder.

The split: within each source (and for voices, each synthesiser), the names are ordered by the
CRC-32 of "20260310/NAME" and dealt out in turn, calibration first. heldout_split.tsv holds the
result; calibration never reads the test half."""

import os
import random
import tempfile
import zlib

import numpy as np

import eval_audio
import eval_paths
import heldout
import word_choice

from audio import RATE, AudioError  # noqa: E402  (model/train)

SPLIT_SEED = 20260310
HALVES = ("calibration", "test")
SPLIT_PATH = os.path.join(eval_paths.EVAL_DIR, "heldout_split.tsv")
COMMANDS = "speech_commands_test"
SENTENCES_PER_FILE = 6
WORDS_PER_SECOND = 3.0  # of the synthetic voices, for planning only (measured: 8.29 h planned as 9.67 h at 2.6)
NEGATIVE_SNRS = (5.0, 10.0, 15.0, 20.0)


def dealt(names_by_group):
    """{name: half}: each group's names in the order of their seeded CRC, dealt out in turn."""
    out = {}
    for group in sorted(names_by_group):
        names = sorted(set(names_by_group[group]),
                       key=lambda n: (zlib.crc32(f"{SPLIT_SEED}/{n}".encode("utf-8")), n))
        for i, name in enumerate(names):
            out[name] = HALVES[i % 2]
    return out


def split(utterances, voices):
    """({speaker: half}, {voice: half})."""
    speakers = {}
    for u in utterances:
        speakers.setdefault(u.source, []).append(u.speaker)
    engines = {}
    for v in voices:
        engines.setdefault(v.split(":", 1)[0], []).append(v)
    return dealt(speakers), dealt(engines)


def split_lines(speaker_half, voice_half):
    lines = ["kind\tname\thalf"]
    lines += [f"speaker\t{s}\t{h}" for s, h in sorted(speaker_half.items())]
    lines += [f"voice\t{v}\t{h}" for v, h in sorted(voice_half.items())]
    return "".join(line + "\n" for line in lines)


def check_split_file(speaker_half, voice_half, path=SPLIT_PATH):
    """The written-down split must be the rule's: a changed list of held-out speakers shows here."""
    wanted = split_lines(speaker_half, voice_half)
    with open(path, encoding="utf-8") as f:
        if f.read() != wanted:
            raise SystemExit(f"{path} is not the split the rule gives; remake it with calibrate --write-split")


class RealWords:
    """The real words: the open-vocabulary words of word_choice over the held-out transcripts, and
    the spoken commands (single words of the commands source) of at least two syllables that make a
    keyword line. One-syllable commands ("no", "go", "up") are left out: with them loaded, their
    detections restart the search so often that they take most detections of the longer words, and
    no threshold keeps them near one false alarm per 10 hours."""

    def __init__(self, utterances, default_words, line_of):
        self.open = word_choice.choose_words([u.text for u in utterances], word_choice.keyword_syllables,
                                             default_words)
        commands = sorted({u.text.lower() for u in utterances if u.source == COMMANDS} - set(self.open))
        syllables = dict(zip(commands, word_choice.keyword_syllables(commands)))
        self.commands = [w for w in commands if syllables[w] >= word_choice.MIN_SYLLABLES and w not in default_words]
        self.short_commands = [w for w in commands if 0 < syllables[w] < word_choice.MIN_SYLLABLES]
        self.words = self.open + self.commands
        self.lines = {w: line_of(w) for w in self.words}

    def truth(self, text):
        return {w for w in self.words if heldout.holds_phrase(text, w)}


def sentence_pool(data_root, keywords):
    """Sentences of every source's transcripts that hold no default keyword, deduplicated and in a
    fixed order."""
    folder = os.path.join(data_root, "speech", "transcripts")
    texts = set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".tsv") or name.startswith(COMMANDS):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            next(f, None)
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) >= 3 and len(fields[2].split()) >= 3:
                    texts.add(fields[2])
    return sorted(t for t in texts if not any(heldout.holds_phrase(t, k) for k in keywords))


def synthetic_specs(half, voices, pool):
    """Files of SENTENCES_PER_FILE sentences, each by one voice of the half, without end: every call
    gives the same files in the same order, so a set of N files is always the first N."""
    import synthesis  # noqa: E402  (model/train)

    rng = random.Random(f"{SPLIT_SEED}/{half}")
    n = 0
    while True:
        voice = voices[n % len(voices)]
        sentences = rng.sample(pool, SENTENCES_PER_FILE)
        yield {"id": f"{half}/{n:05d}", "voice": voice, "sentences": sentences,
               "style": synthesis.draw_style(voice, rng), "snr": rng.choice(NEGATIVE_SNRS)}
        n += 1


def planned_seconds(spec):
    return sum(len(s.split()) for s in spec["sentences"]) / WORDS_PER_SECOND


def synthetic_until(specs, seconds, make):
    """The first files of specs (an endless generator) that together last at least seconds: planned
    by the speaking rate, made (make(list of specs) -> [(spec, path)]), measured, and topped up with
    the next files until they do; returns [(spec, path)]."""
    made, have = [], 0.0
    while have < seconds:
        batch, planned = [], 0.0
        while planned < (seconds - have) * 1.02 or not batch:
            batch.append(next(specs))
            planned += planned_seconds(batch[-1])
        new = make(batch)
        made += new
        have += seconds_of(p for _, p in new)
    return made


def make_synthetic(spec, data_root, work_dir):
    """The sentences spoken by the voice with pauses between them, and background noise at the
    spec's SNR; returns the path."""
    import synthesis  # noqa: E402  (model/train)
    from targets import spoken_text  # noqa: E402  (model/train)

    path = os.path.join(work_dir, "audio", "negative_synth", spec["id"] + ".wav")
    if os.path.exists(path):
        return path
    rng = eval_audio.item_rng("negative_synth", spec["id"])
    parts = []
    with tempfile.TemporaryDirectory() as scratch:
        for sentence in spec["sentences"]:
            try:
                parts.append(synthesis.synthesize(spec["voice"], spec["style"], spoken_text(sentence), scratch)
                             .astype(np.float64))
            except AudioError:
                continue
            parts.append(np.zeros(int(rng.integers(3, 9)) * RATE // 10))
    x = np.concatenate(parts) if parts else np.zeros(RATE)
    noise = eval_audio.noise_for(data_root)
    x = noise.add(x, eval_audio.active_power(x), spec["snr"], rng)
    eval_audio.write_wav(path, eval_audio.padded(eval_audio.limited(x), rng))
    return path


def make_background(index, data_root, work_dir):
    """One shared background recording alone, at a level of ordinary speech."""
    path = os.path.join(work_dir, "audio", "negative_background", f"{index}.wav")
    if not os.path.exists(path):
        x = eval_audio.noise_for(data_root).recordings[index].astype(np.float64)
        power = eval_audio.active_power(x)
        if power > 0:
            x = x * np.sqrt(1e6 / power)
        eval_audio.write_wav(path, eval_audio.padded(eval_audio.limited(x), eval_audio.item_rng("background", index)))
    return path


def seconds_of(paths):
    return sum(eval_audio.wav_seconds(p) for p in paths)


class Half:
    """One half's files: positives (the half's real utterances, clean), negatives (the same speech
    with noise where it holds no default keyword, synthetic speech, background recordings), and the
    default keywords by the half's voices inside real speech. truth: {file: real words it holds};
    keyword_truth: {file: default keywords it holds}."""

    def __init__(self, name, utterances, voices, words, keywords, data_root, work_dir, negative_hours, jobs,
                 make_files, repeats, snr, log):
        self.name = name
        mine = [u for u in utterances if u.half == name]
        self.speakers = len({u.speaker for u in mine})
        self.voices = voices
        self.real = make_files(eval_audio.make_real, mine, jobs, data_root, work_dir)
        self.truth = {p: words.truth(u.text) for u, p in zip(mine, self.real)}
        self.positives = [p for p in self.real if self.truth[p]]
        clean = [u for u in mine if u.source != COMMANDS and not any(heldout.holds_phrase(u.text, k) for k in keywords)]
        noisy = make_files(eval_audio.make_negative, clean, jobs, data_root, work_dir, snr)
        self.truth.update({p: words.truth(u.text) for u, p in zip(clean, noisy)})
        backgrounds = [make_background(i, data_root, work_dir) for i in range(len(eval_audio.noise_for(data_root).recordings))]
        self.truth.update({p: set() for p in backgrounds})
        wanted = max(0.0, negative_hours * 3600.0 - seconds_of(noisy) - seconds_of(backgrounds))
        specs = synthetic_specs(name, voices, sentence_pool(data_root, keywords))
        made = synthetic_until(specs, wanted, lambda batch: list(zip(batch, make_files(make_synthetic, batch, jobs,
                                                                                        data_root, work_dir))))
        log(f"{name} half: {len(mine)} real utterances of {self.speakers} speakers, {len(made)} synthetic files")
        self.truth.update({p: words.truth(" ".join(s["sentences"])) for s, p in made})
        synthetic = [p for _, p in made]
        self.synthetic = synthetic
        self.negatives = noisy + synthetic + backgrounds
        self.hours = {"real speech with noise": seconds_of(noisy) / 3600.0,
                      "synthetic speech with noise": seconds_of(synthetic) / 3600.0,
                      "background recordings": seconds_of(backgrounds) / 3600.0,
                      "real utterances (clean)": seconds_of(self.real) / 3600.0}
        self.negative_hours = sum(v for k, v in self.hours.items() if k != "real utterances (clean)")
        # The default keywords: the half's voices inside the half's speech that holds none.
        backgrounds_speech = [u for u in clean if len(u.text.split()) >= 4]
        specs = eval_audio.positive_specs(voices, keywords, repeats, backgrounds_speech)
        # In a folder of their own: the evaluation's clips of the same names are drawn differently.
        self.keyword_clips = make_files(eval_audio.make_positive, specs, jobs, data_root,
                                        os.path.join(work_dir, "halves"), snr)
        self.keyword_truth = {p: {s["keyword"]} for s, p in zip(specs, self.keyword_clips)}
        self.keyword_truth.update({p: set() for p in self.negatives})


def mark_halves(utterances, speaker_half):
    for u in utterances:
        u.half = speaker_half[u.speaker]
    return utterances

