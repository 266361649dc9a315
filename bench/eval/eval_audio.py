"""The evaluation's audio, made once and kept in the work folder as 16 kHz mono WAV files: the
held-out real utterances, and for the default keywords the held-out voices' keywords inside real
speech with noise and the same speech with noise alone. Every file is padded after its end, as the
training data is, with noise at its own floor until whole encoder chunks hold the audio and a
margin after it (the engine searches only whole chunks, and reports a keyword two frames after its
last token). Everything drawn comes from seeds, so a remade file is the same file."""

import os
import random
import tempfile
import wave
import zlib

import numpy as np

import eval_paths  # noqa: F401  (model/train on the path)

from audio import FRAME, RATE, decode_opus, pad_for_chunks, to_int16  # noqa: E402

MARGIN_ROWS = 40  # 0.4 s of feature rows after the audio
SEED = 20260301
PEAK_LIMIT = 32000.0


def item_rng(*parts):
    """A generator seeded by the evaluation's seed and the names of what it makes."""
    return np.random.default_rng([SEED, zlib.crc32("/".join(str(p) for p in parts).encode("utf-8"))])


def write_wav(path, samples):
    """Written under another name, then renamed: a file in the cache is always whole."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
    os.close(fd)
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())
    os.replace(tmp, path)


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def padded(samples, rng):
    return to_int16(pad_for_chunks(samples, rng, margin_rows=MARGIN_ROWS))


def real_wav_path(work_dir, utterance):
    return os.path.join(work_dir, "audio", "real", utterance.id + ".wav")


def make_real(utterance, data_root, work_dir):
    """The cached WAV of one held-out utterance (made when missing); returns its path."""
    path = real_wav_path(work_dir, utterance)
    if not os.path.exists(path):
        write_wav(path, padded(decode_opus(utterance.audio_path(data_root)), item_rng("real", utterance.id)))
    return path


def active_power(x):
    """Mean power of the 10 ms frames within 40 dB of the loudest: the level of the speech itself,
    not of the pauses around it."""
    frames = np.asarray(x, dtype=np.float64)[: len(x) // FRAME * FRAME].reshape(-1, FRAME)
    if frames.shape[0] == 0:
        return 0.0
    power = np.mean(frames * frames, axis=1)
    loud = power[power >= power.max() * 1e-4]
    return float(np.mean(loud)) if loud.size else 0.0


def quietest_cut(x, rng):
    """A sample index in the middle of the utterance (30 to 70 %) at its quietest 10 ms frame, most
    likely a pause between words; a random one there when all frames are equally loud."""
    frames = np.asarray(x, dtype=np.float64)[: len(x) // FRAME * FRAME].reshape(-1, FRAME)
    lo, hi = int(frames.shape[0] * 0.3), max(int(frames.shape[0] * 0.7), int(frames.shape[0] * 0.3) + 1)
    power = np.mean(frames[lo:hi] ** 2, axis=1)
    if power.size == 0:
        return len(x) // 2
    quietest = np.flatnonzero(power == power.min())
    return (lo + int(quietest[int(rng.integers(0, quietest.size))])) * FRAME


class Noise:
    """Noise for the mixes: the shared background recordings when present, else coloured noise."""

    def __init__(self, data_root):
        from augment import NoiseBank  # noqa: E402  (model/train)

        self.recordings = [x for _, x in NoiseBank(data_root).backgrounds if x.size > RATE]

    @property
    def kind(self):
        return "background recordings" if self.recordings else "pink noise"

    def draw(self, length, rng):
        from augment import _segment, coloured_noise  # noqa: E402  (model/train)

        if self.recordings:
            return _segment(self.recordings[int(rng.integers(0, len(self.recordings)))], length, rng)
        return coloured_noise(length, 1.0, rng)

    def add(self, x, speech_power, snr_db, rng):
        from augment import _scaled_to_snr  # noqa: E402  (model/train)

        return x + _scaled_to_snr(self.draw(x.size, rng), speech_power, snr_db)


_noise = {}


def noise_for(data_root):
    """One Noise per process and data folder: the recordings are read once."""
    if data_root not in _noise:
        _noise[data_root] = Noise(data_root)
    return _noise[data_root]


def limited(x):
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    return x * (PEAK_LIMIT / peak) if peak > PEAK_LIMIT else x


# Noise of the phoneme error rate in noise: power falling as 1/f^exponent.
NOISE_EXPONENTS = {"white": 0.0, "pink": 1.0}


def with_coloured_noise(x, kind, snr_db, rng):
    """x with white or pink noise at snr_db below its speech level."""
    from augment import _scaled_to_snr, coloured_noise  # noqa: E402  (model/train)
    return x + _scaled_to_snr(coloured_noise(x.size, NOISE_EXPONENTS[kind], rng), active_power(x), snr_db)


def make_noisy(utterance, data_root, work_dir, kind, snr_db):
    """A held-out utterance with white or pink noise at snr_db (cached); returns the path."""
    path = os.path.join(work_dir, "audio", f"{kind}_{snr_db:g}dB", utterance.id + ".wav")
    if not os.path.exists(path):
        rng = item_rng(kind, snr_db, utterance.id)
        x = decode_opus(utterance.audio_path(data_root)).astype(np.float64)
        write_wav(path, padded(limited(with_coloured_noise(x, kind, snr_db, rng)), rng))
    return path


def make_negative(utterance, data_root, work_dir, snr_db):
    """A held-out utterance with noise at snr_db below its speech level; returns the path."""
    path = os.path.join(work_dir, "audio", f"negative_{snr_db:g}dB", utterance.id + ".wav")
    if not os.path.exists(path):
        rng = item_rng("negative", snr_db, utterance.id)
        x = decode_opus(utterance.audio_path(data_root)).astype(np.float64)
        write_wav(path, padded(limited(noise_for(data_root).add(x, active_power(x), snr_db, rng)), rng))
    return path


def positive_specs(voices, keywords, repeats, backgrounds):
    """What each keyword clip is made of: every keyword, repeats times per voice, each in a
    background utterance drawn with the seed, with a speaking style drawn as training draws it."""
    import synthesis  # noqa: E402  (model/train)

    rng = random.Random(SEED)
    specs = []
    for voice in voices:
        for keyword in keywords:
            for repeat in range(repeats):
                specs.append({"id": f"{voice.replace(':', '_').replace('+', '_')}/{keyword.replace(' ', '_')}_{repeat}",
                              "voice": voice, "keyword": keyword, "style": synthesis.draw_style(voice, rng),
                              "background": backgrounds[rng.randrange(len(backgrounds))]})
    return specs


def make_positive(spec, data_root, work_dir, snr_db):
    """The keyword spoken by the voice, at the level of the background speech, inserted at a pause
    in the middle of the background utterance (with 0.1 s on each side), with noise at snr_db
    below the speech level over the whole clip; returns the path."""
    import synthesis  # noqa: E402  (model/train)
    from targets import spoken_text  # noqa: E402  (model/train)

    path = os.path.join(work_dir, "audio", f"positive_{snr_db:g}dB", spec["id"] + ".wav")
    if os.path.exists(path):
        return path
    rng = item_rng("positive", snr_db, spec["id"])
    background = decode_opus(spec["background"].audio_path(data_root)).astype(np.float64)
    with tempfile.TemporaryDirectory() as scratch:
        keyword = synthesis.synthesize(spec["voice"], spec["style"], spoken_text(spec["keyword"]), scratch)
    keyword = keyword.astype(np.float64)
    speech_power = active_power(background)
    keyword_power = active_power(keyword)
    if keyword_power > 0 and speech_power > 0:
        keyword *= np.sqrt(speech_power / keyword_power)
    cut = quietest_cut(background, rng)
    gap = np.zeros(RATE // 10)
    x = np.concatenate([background[:cut], gap, keyword, gap, background[cut:]])
    write_wav(path, padded(limited(noise_for(data_root).add(x, speech_power, snr_db, rng)), rng))
    return path
