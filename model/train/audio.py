"""Audio in and out of the command-line tools the recipe uses (opusdec, sox), always as 16 kHz
mono int16 numpy arrays, and the padding that makes an utterance fill whole encoder chunks."""

import subprocess

import numpy as np

RATE = 16000
FRAME = 160                 # samples per 10 ms frame, one feature row each
CHUNK_ROWS = 45             # feature rows per encoder chunk
CHUNK_STRIDE = 32           # rows between chunk starts
ENCODER_FRAMES_PER_CHUNK = 8
TOOL_TIMEOUT = 120          # seconds; a hung decoder or synthesiser fails its item, not the run
RAW_ARGS = ["-t", "raw", "-r", str(RATE), "-e", "signed-integer", "-b", "16", "-c", "1"]


class AudioError(Exception):
    """A tool failed or gave no usable audio; the message says which and why."""


def run_tool(args, stdin_bytes=None):
    try:
        done = subprocess.run(args, input=stdin_bytes, capture_output=True, timeout=TOOL_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as failure:
        raise AudioError(f"{args[0]}: {failure}") from None
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise AudioError(f"{args[0]} exited {done.returncode}: {message[-1] if message else ''}")
    return done.stdout


def samples_from_bytes(data, what):
    if len(data) % 2:
        data = data[:-1]
    samples = np.frombuffer(data, dtype="<i2").astype(np.int16)
    if samples.size == 0:
        raise AudioError(f"{what}: no samples")
    return samples


def decode_opus(path):
    """An Opus file decoded at 16 kHz (opusdec writes raw samples to standard output for "-")."""
    return samples_from_bytes(run_tool(["opusdec", "--quiet", "--rate", str(RATE), path, "-"]), path)


def read_audio(path):
    """Any file opusdec (Opus) or sox (WAV, FLAC, ...) reads, as 16 kHz mono."""
    if path.lower().endswith(".opus"):
        return decode_opus(path)
    return samples_from_bytes(run_tool(["sox", path] + RAW_ARGS + ["-"]), path)


def sox_effects(samples, effects):
    """Samples through a sox effect chain (for example ["speed", "1.1"]), resampled back to 16 kHz."""
    if not effects:
        return samples
    data = run_tool(["sox"] + RAW_ARGS + ["-"] + RAW_ARGS + ["-"] + effects + ["rate", "-h", str(RATE)],
                    np.asarray(samples, dtype="<i2").tobytes())
    return samples_from_bytes(data, "sox " + " ".join(effects))


def feature_rows(num_samples):
    """Rows the streaming front end makes of this many samples: one per whole frame but the first."""
    return max(num_samples // FRAME - 1, 0)


def chunk_count(rows):
    """Encoder chunks over this many rows: the first when 45 rows exist, then one every 32."""
    return 0 if rows < CHUNK_ROWS else 1 + (rows - CHUNK_ROWS) // CHUNK_STRIDE


def encoder_frames(rows):
    return ENCODER_FRAMES_PER_CHUNK * chunk_count(rows)


def padded_rows(num_samples, margin_rows):
    """The smallest chunk-filling row count (45 + 32k) that keeps every row of the utterance and
    at least margin_rows after it: the engine drops rows that do not complete a chunk, so without
    the margin the end of an utterance would never reach the encoder while its targets remain."""
    need = feature_rows(num_samples) + margin_rows
    if need <= CHUNK_ROWS:
        return CHUNK_ROWS
    return CHUNK_ROWS + -(-(need - CHUNK_ROWS) // CHUNK_STRIDE) * CHUNK_STRIDE


def noise_floor(samples):
    """The level of the quietest tenth of the 10 ms frames (at least one step): what the
    recording's own pauses sound like."""
    x = np.asarray(samples, dtype=np.float64)
    frames = x[: x.size // FRAME * FRAME].reshape(-1, FRAME)
    if frames.shape[0] == 0:
        return 1.0
    rms = np.sqrt(np.mean(frames * frames, axis=1))
    return max(float(np.percentile(rms, 10)), 1.0)


def pad_for_chunks(samples, rng, lead_samples=0, margin_rows=20):
    """The utterance with lead_samples in front and enough after it to fill whole chunks, the
    padding being Gaussian noise at the utterance's own noise floor (digital silence never occurs
    in the engine's input). Returns float64 samples."""
    x = np.asarray(samples, dtype=np.float64)
    rows = padded_rows(x.size + lead_samples, margin_rows)
    total = (rows + 1) * FRAME
    out = rng.normal(0.0, noise_floor(x), total)
    out[lead_samples:lead_samples + x.size] = x
    return out


def to_int16(x):
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)
