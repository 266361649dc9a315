"""Synthetic speech from Debian's synthesisers: every English espeak-ng voice with every variant,
the flite voices and the English festival voices, each with a speaking-style draw (rate, pitch),
as 16 kHz mono int16."""

import os
import re
import subprocess
import tempfile

from audio import RAW_ARGS, AudioError, TOOL_TIMEOUT, run_tool, samples_from_bytes

# A limited-domain voice: it only speaks clock times.
FLITE_EXCLUDED = {"awb_time"}
ESPEAK_NAME = re.compile(r"^[A-Za-z0-9_-]+$")


def _lines(args):
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return done.stdout.splitlines() if done.returncode == 0 else []


def espeak_voices():
    """English espeak-ng voices with their own data (the mbrola ones need voice files Debian does
    not ship): the language column of `espeak-ng --voices=en` for files outside mb/ (and outside
    !v/, where a variant listed as a voice lives)."""
    voices = []
    for line in _lines(["espeak-ng", "--voices=en"])[1:]:
        fields = line.split()
        if len(fields) >= 5 and not fields[4].startswith(("mb/", "!v/")) and fields[1] not in voices:
            voices.append(fields[1])
    return voices


def espeak_variants():
    """Variant names as `+NAME` takes them (the file column of `espeak-ng --voices=variant`);
    names with spaces cannot be given on the command line and are left out."""
    variants = []
    for line in _lines(["espeak-ng", "--voices=variant"])[1:]:
        if "!v/" not in line:
            continue
        # The file column runs to the end of the line but for a trailing "(language priority)".
        name = re.sub(r"(\s*\([^)]*\))*\s*$", "", line.split("!v/", 1)[1])
        if ESPEAK_NAME.match(name):
            variants.append(name)
    return sorted(set(variants))


def flite_voices():
    out = _lines(["flite", "-lv"])
    names = out[0].split(":", 1)[1].split() if out and ":" in out[0] else []
    return [n for n in names if n not in FLITE_EXCLUDED]


def festival_voices():
    try:
        done = subprocess.run(["festival", "--pipe"], input="(print (voice.list))\n", capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return []
    match = re.search(r"\(([^()]*)\)", done.stdout)
    return match.group(1).split() if match else []


def all_voices():
    """Voice ids: "espeak:VOICE", "espeak:VOICE+VARIANT", "flite:NAME", "festival:NAME"."""
    voices = []
    variants = espeak_variants()
    for voice in espeak_voices():
        voices.append(f"espeak:{voice}")
        voices.extend(f"espeak:{voice}+{variant}" for variant in variants)
    voices.extend(f"flite:{name}" for name in flite_voices())
    voices.extend(f"festival:{name}" for name in festival_voices())
    return voices


def engine_of(voice):
    return voice.split(":", 1)[0]


def speaker_of(voice):
    """The recorded speaker behind a flite or festival voice (voices of one speaker share it):
    flite:kal, flite:kal16 and festival:kal_diphone all give "kal"."""
    name = voice.split(":", 1)[1]
    name = re.sub(r"^cmu_us_", "", name)
    return re.sub(r"(16|_diphone|_arctic_hts|_arctic|_hts)$", "", name)


def draw_style(voice, rng):
    """Speaking-style settings for one utterance: a rate factor (1 is the voice's own rate) and,
    where the engine takes one, a pitch setting."""
    rate = round(rng.uniform(0.8, 1.25), 3)
    if engine_of(voice) == "espeak":
        return {"rate": rate, "pitch": rng.randint(20, 80)}
    if engine_of(voice) == "flite":
        return {"rate": rate, "f0": rng.randint(85, 210)}
    return {"rate": rate}


def _command(voice, style, text, wav_path):
    engine, name = voice.split(":", 1)
    rate = float(style.get("rate", 1.0))
    if engine == "espeak":
        words_per_minute = str(int(round(175 * rate)))
        # -a 80 leaves headroom: the loudest variants reach full scale at the default amplitude.
        return ["espeak-ng", "-v", name, "-a", "80", "-s", words_per_minute, "-p", str(style.get("pitch", 50)), "-w", wav_path,
                text], None
    if engine == "flite":
        return ["flite", "-voice", name, "--setf", f"duration_stretch={1.0 / rate:.3f}",
                "--setf", f"int_f0_target_mean={style.get('f0', 110)}", "-t", text, "-o", wav_path], None
    if engine == "festival":
        setup = f"(voice_{name}) (Parameter.set 'Duration_Stretch {1.0 / rate:.3f})"
        return ["text2wave", "-eval", setup, "-o", wav_path], text + "\n"
    raise AudioError(f"unknown synthesiser in voice {voice}")


def synthesize(voice, style, text, scratch_dir):
    """The text spoken by the voice, resampled to 16 kHz mono int16."""
    with tempfile.TemporaryDirectory(dir=scratch_dir) as work:
        wav_path = os.path.join(work, "speech.wav")
        args, stdin_text = _command(voice, style, text, wav_path)
        run_tool(args, stdin_text.encode("utf-8") if stdin_text else None)
        if not os.path.exists(wav_path) or os.path.getsize(wav_path) <= 44:
            raise AudioError(f"{voice}: no audio")
        return samples_from_bytes(run_tool(["sox", wav_path] + RAW_ARGS + ["-"]), voice)
