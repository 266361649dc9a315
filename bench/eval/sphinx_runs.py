"""PocketSphinx (Debian's pocketsphinx and pocketsphinx-en-us) as the peer: keyphrase spotting with
its US English acoustic model and dictionary, pocketsphinx_batch over a control file of WAV files,
one run per keyphrase threshold (-kws_threshold, the same for every phrase; smaller is more
permissive, 1 is the program's default). A run costs about 0.05 s per second of audio, so the
thresholds are searched rather than swept (operating_search), and every run's hypotheses are kept in
the work folder: PocketSphinx and the audio do not change with the engine's model."""

import hashlib
import json
import os
import re
import shutil
import tempfile

from parallel_runs import RunError, in_batches, program_lines

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
ACOUSTIC_MODEL = os.path.join(MODEL_DIR, "en-us")
DICTIONARY = os.path.join(MODEL_DIR, "cmudict-en-us.dict")
PROGRAM = "pocketsphinx_batch"
DEFAULT_EXPONENT = 0
GRID_EXPONENT = 5  # the searched thresholds lie five powers of ten apart
LOWEST_EXPONENT, HIGHEST_EXPONENT = -50, 80
DEFAULT_THRESHOLD = 10.0 ** DEFAULT_EXPONENT
# The thresholds of the calibration report's curve (recall against false alarms per hour), its
# default first (the report's other figures), then from more permissive to where it reports almost
# nothing.
CURVE_EXPONENTS = (0, -20, 20, 40)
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


def operating_search(false_alarms, allowed):
    """The exponent e of the lowest threshold 10^e on the grid (every fifth power from 1e-50 to 1e+80,
    where PocketSphinx reports nothing any more) whose false_alarms(e) stay within allowed, found by
    bisection from the default; None when even the highest does not. It takes the false alarms to
    fall as the threshold rises."""
    grid = list(range(LOWEST_EXPONENT, HIGHEST_EXPONENT + 1, GRID_EXPONENT))
    lo, hi = 0, grid.index(DEFAULT_EXPONENT)  # the answer lies in grid[lo..hi], and grid[hi] passes
    if false_alarms(grid[hi]) > allowed:
        lo, hi = hi + 1, len(grid) - 1
        if lo > hi or false_alarms(grid[hi]) > allowed:
            return None
    while lo < hi:
        mid = (lo + hi) // 2
        if false_alarms(grid[mid]) <= allowed:
            hi = mid
        else:
            lo = mid + 1
    return grid[lo]


def _cache_path(cache_dir, root, ids, phrases, exponent):
    sizes = [os.path.getsize(os.path.join(root, i + ".wav")) for i in ids]
    key = json.dumps([exponent, list(phrases), list(ids), sizes], ensure_ascii=False).encode("utf-8")
    return os.path.join(cache_dir, f"e{exponent:+d}_{hashlib.sha1(key).hexdigest()[:20]}.json")


def spot(root, ids, phrases, jobs, exponent, cache_dir, announce=lambda text: None):
    """{id: [phrases]} at the threshold 10^exponent for the WAV files root/ID.wav, from the cache
    when this run was made before (else announce(what is run) first); phrases the dictionary spells."""
    cached = _cache_path(cache_dir, root, ids, phrases, exponent)
    if os.path.exists(cached):
        with open(cached, encoding="utf-8") as f:
            return json.load(f)
    announce(f"PocketSphinx at 1e{exponent:+d} over {len(ids)} files, {len(phrases)} phrases")
    os.makedirs(cache_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        phrase_file = os.path.join(scratch, "keyphrases.txt")
        with open(phrase_file, "w", encoding="utf-8") as f:
            f.writelines(p + "\n" for p in phrases)
        threshold = 10.0 ** exponent
        lines = in_batches(lambda batch: _run_batch(root, threshold, phrase_file, scratch, batch), ids, jobs)
    found = parse_hypotheses("\n".join(lines), phrases)
    missing = [i for i in ids if i not in found]
    if missing:
        raise RunError(f"{PROGRAM} at 1e{exponent:+d} gave no hypothesis for {len(missing)} file(s), e.g. {missing[0]}")
    with open(cached + ".tmp", "w", encoding="utf-8") as f:
        json.dump(found, f, ensure_ascii=False)
    os.replace(cached + ".tmp", cached)
    return found
