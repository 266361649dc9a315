"""PocketSphinx (Debian's pocketsphinx and pocketsphinx-en-us) as the peer: keyphrase spotting with
its US English acoustic model and dictionary, pocketsphinx_batch over a control file of WAV files,
one run per keyphrase threshold (-kws_threshold, the same for every phrase; smaller is more
permissive, 1 is the program's default). It costs about 0.05 s per second of audio and threshold, so
the sweep is coarse (every tenth power), then refined halfway below the chosen one."""

import os
import re
import shutil
import tempfile

from parallel_runs import RunError, in_batches, program_lines

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
ACOUSTIC_MODEL = os.path.join(MODEL_DIR, "en-us")
DICTIONARY = os.path.join(MODEL_DIR, "cmudict-en-us.dict")
PROGRAM = "pocketsphinx_batch"
COARSE_THRESHOLDS = tuple(10.0 ** e for e in range(-50, 11, 10))
REFINEMENT = 1e-5
DEFAULT_THRESHOLD = 1.0
WAV_HEADER_BYTES = 44  # the evaluation writes canonical WAV headers
HYP_LINE = re.compile(r"^(.*)\((\S+) -?\d+\)\s*$")


def available():
    return shutil.which(PROGRAM) is not None and os.path.exists(DICTIONARY) and os.path.isdir(ACOUSTIC_MODEL)


def dictionary_words(path=DICTIONARY):
    words = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.strip():
                words.add(re.sub(r"\(\d+\)$", "", line.split()[0]).lower())
    return words


def missing_words(phrases, words):
    """phrase -> its words that the dictionary lacks (phrases it can spot have none)."""
    return {p: [w for w in p.split() if w not in words] for p in phrases}


def phrases_in_hypothesis(text, phrases):
    """The keyphrases of one hypothesis line, in order. The line joins detected phrases with
    blanks, so it is read from the left, the longest known phrase first at each word."""
    words = text.split()
    known = sorted((p.split() for p in phrases), key=len, reverse=True)
    found, i = [], 0
    while i < len(words):
        match = next((p for p in known if words[i:i + len(p)] == p), None)
        if match is None:
            raise RunError(f"{PROGRAM}: {' '.join(words[i:])!r} is no keyphrase")
        found.append(" ".join(match))
        i += len(match)
    return found


def parse_hypotheses(text, phrases):
    """{utterance id: [phrases]} from a -hyp file."""
    out = {}
    for line in text.splitlines():
        m = HYP_LINE.match(line)
        if m is None:
            if line.strip():
                raise RunError(f"{PROGRAM}: unexpected hypothesis line {line!r}")
            continue
        out[m.group(2)] = phrases_in_hypothesis(m.group(1), phrases)
    return out


def _run_batch(root, threshold, phrase_file, scratch, batch):
    """The hypothesis lines of one batch of ids (paths below root without .wav)."""
    fd, ctl = tempfile.mkstemp(dir=scratch, suffix=".ctl")
    with os.fdopen(fd, "w") as f:
        f.writelines(i + "\n" for i in batch)
    hyp = ctl[:-4] + ".hyp"
    program_lines([PROGRAM, "-hmm", ACOUSTIC_MODEL, "-dict", DICTIONARY, "-kws", phrase_file,
                   "-kws_threshold", f"{threshold:g}", "-ctl", ctl, "-adcin", "yes",
                   "-adchdr", str(WAV_HEADER_BYTES), "-cepdir", root, "-cepext", ".wav", "-hyp", hyp,
                   "-logfn", "/dev/null"], "")
    with open(hyp, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def spot_sweep(root, ids, phrases, jobs, thresholds):
    """{threshold: {id: [phrases]}} for the WAV files root/ID.wav; phrases the dictionary spells."""
    found = {}
    with tempfile.TemporaryDirectory() as scratch:
        phrase_file = os.path.join(scratch, "keyphrases.txt")
        with open(phrase_file, "w", encoding="utf-8") as f:
            f.writelines(p + "\n" for p in phrases)
        for threshold in thresholds:
            lines = in_batches(lambda batch: _run_batch(root, threshold, phrase_file, scratch, batch), ids, jobs)
            found[threshold] = parse_hypotheses("\n".join(lines), phrases)
            missing = [i for i in ids if i not in found[threshold]]
            if missing:
                raise RunError(f"{PROGRAM} at {threshold:g} gave no hypothesis for {len(missing)} file(s), "
                               f"e.g. {missing[0]}")
    return found
