"""Augmented copies of a training utterance: speed and vocal-tract-length perturbation (sox),
reverberation (real or simulated rooms), other speech at a low level, background or coloured
noise at 0 to 20 dB SNR, and gain. Spectral masking is left to training. Each copy is described
by a short text such as "speed=1.1,reverb=sim:0.42s,noise=pink@7.5dB,gain=-3.0dB"."""

import os

import numpy as np

from audio import RATE, pad_for_chunks, read_audio, sox_effects, to_int16

SPEEDS = (0.9, 1.0, 1.1)
PEAK_LIMIT = 32000.0
# Noise on 80 % of the copies; of those, 35 % a background recording and 65 % coloured noise, half
# of it white: white noise at 10 dB cost the model far more than pink did, so it gets the largest
# share (about a quarter of all copies).
NOISE_SHARE = 0.8
BACKGROUND_SHARE = 0.35
COLOUR_WEIGHTS = (0.5, 0.3, 0.2)  # white, pink, brown


class NoiseBank:
    """The background recordings and room impulse responses, read once per process."""

    def __init__(self, data_root):
        self.backgrounds = self._read_all(os.path.join(data_root, "speech", "noise", "background"))
        self.rooms = [(name, _direct_path_first(x)) for name, x in
                      self._read_all(os.path.join(data_root, "speech", "noise", "rir"))]
        self.rooms = [(name, x) for name, x in self.rooms if x.size > 1]

    @staticmethod
    def _read_all(folder):
        found = []
        if not os.path.isdir(folder):
            return found
        for name in sorted(os.listdir(folder)):
            try:
                found.append((os.path.splitext(name)[0], read_audio(os.path.join(folder, name)).astype(np.float64)))
            except Exception as failure:  # a damaged noise file costs that file only
                print(f"noise file {name} left out: {failure}", flush=True)
        return found


def _direct_path_first(rir):
    """The response from its strongest tap on, scaled to unit energy: the speech is not delayed."""
    rir = rir[int(np.argmax(np.abs(rir))):]
    energy = float(np.sum(rir * rir))
    return rir / np.sqrt(energy) if energy > 0 else rir[:0]


def _convolve(x, h):
    n = x.size + h.size - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[: x.size]


def _power(x):
    return float(np.mean(x * x)) if x.size else 0.0


def _scaled_to_snr(noise, speech_power, snr_db):
    noise_power = _power(noise)
    if noise_power <= 0 or speech_power <= 0:
        return np.zeros_like(noise)
    return noise * np.sqrt(speech_power / (noise_power * 10.0 ** (snr_db / 10.0)))


def _segment(source, length, rng):
    """length samples of source from a random offset, looped when source is shorter."""
    if source.size >= length:
        start = int(rng.integers(0, source.size - length + 1))
        return source[start:start + length]
    reps = -(-length // source.size)
    start = int(rng.integers(0, source.size))
    return np.tile(source, reps + 1)[start:start + length]


def simulated_room(rng):
    """A direct path followed, after a few milliseconds, by exponentially decaying noise (RT60
    0.15 to 0.8 s) whose energy relative to the direct path is -10 to +3 dB."""
    rt60 = float(rng.uniform(0.15, 0.8))
    gap = int(RATE * rng.uniform(0.002, 0.01))
    t = np.arange(int(RATE * rt60 * 1.2)) / RATE
    tail = rng.normal(0.0, 1.0, t.size) * np.exp(-6.9078 * t / rt60)
    tail *= np.sqrt(10.0 ** (float(rng.uniform(-10.0, 3.0)) / 10.0) / max(_power(tail) * tail.size, 1e-30))
    h = np.concatenate([[1.0], np.zeros(gap), tail])
    return h / np.sqrt(np.sum(h * h)), rt60


def coloured_noise(length, exponent, rng):
    """Noise whose power falls as 1/f^exponent (0 white, 1 pink, 2 brown)."""
    spectrum = np.fft.rfft(rng.normal(0.0, 1.0, length))
    f = np.arange(spectrum.size, dtype=np.float64)
    f[0] = 1.0
    return np.fft.irfft(spectrum / f ** (exponent / 2.0), length)


def augment(samples, rng, bank, others, lead_samples=0):
    """One augmented copy of samples (int16, unpadded), padded for whole chunks like the clean one.
    others: utterances of other speakers to mix in at a low level. Returns (int16 samples, text)."""
    steps = []
    effects = []
    speed = float(rng.choice(SPEEDS))
    if speed != 1.0:
        effects += ["speed", f"{speed}"]
        steps.append(f"speed={speed}")
    if rng.random() < 0.5:
        # Resampling by a and restoring the duration scales every frequency by a: the spectrum of a
        # shorter or longer vocal tract (and a higher or lower voice).
        warp = round(float(rng.uniform(0.9, 1.1)), 3)
        effects += ["speed", f"{warp}", "tempo", "-s", f"{1.0 / warp:.5f}"]
        steps.append(f"vtlp={warp}")
    warped = sox_effects(samples, effects)
    x = pad_for_chunks(warped, rng, lead_samples)
    speech = slice(lead_samples, lead_samples + warped.size)
    dry_power = _power(x[speech])

    if rng.random() < 0.4:
        if bank.rooms and rng.random() < 0.5:
            name, h = bank.rooms[int(rng.integers(0, len(bank.rooms)))]
            steps.append(f"reverb=rir:{name}")
        else:
            h, rt60 = simulated_room(rng)
            steps.append(f"reverb=sim:{rt60:.2f}s")
        x = _convolve(x, h)
        wet_power = _power(x[speech])
        if wet_power > 0:
            x *= np.sqrt(dry_power / wet_power)

    speech_power = _power(x[speech])
    if others and rng.random() < 0.25:
        snr = float(rng.uniform(10.0, 20.0))
        other = np.asarray(others[int(rng.integers(0, len(others)))], dtype=np.float64)
        x = x + _scaled_to_snr(_segment(other, x.size, rng), speech_power, snr)
        steps.append(f"babble@{snr:.1f}dB")

    if rng.random() < NOISE_SHARE:
        snr = float(rng.uniform(0.0, 20.0))
        if bank.backgrounds and rng.random() < BACKGROUND_SHARE:
            name, noise = bank.backgrounds[int(rng.integers(0, len(bank.backgrounds)))]
            noise = _segment(noise, x.size, rng)
            steps.append(f"noise=bg:{name}@{snr:.1f}dB")
        else:
            exponent = int(rng.choice(3, p=COLOUR_WEIGHTS))
            noise = coloured_noise(x.size, exponent, rng)
            steps.append(f"noise={('white', 'pink', 'brown')[exponent]}@{snr:.1f}dB")
        x = x + _scaled_to_snr(noise, speech_power, snr)

    gain_db = float(rng.uniform(-15.0, 6.0))
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    if peak > 0:
        # Never louder than just below full scale: clipping is not a perturbation we want to teach.
        gain_db = min(gain_db, 20.0 * np.log10(PEAK_LIMIT / peak))
    x *= 10.0 ** (gain_db / 20.0)
    steps.append(f"gain={gain_db:.1f}dB")
    return to_int16(x), ",".join(steps)


def clean_copy(samples, rng, lead_samples=0):
    """The utterance itself, padded for whole chunks with its own noise floor."""
    return to_int16(pad_for_chunks(samples, rng, lead_samples))

