"""The open-vocabulary keywords: a fixed rule over the held-out real transcripts, never over
results. A candidate is a word of letters only, at least five long (which leaves out most
function words, rarely wanted as keywords), not part of a default keyword, of two to four
syllables (phoneme units that carry a vowel), making a keyword line, occurring in at least
MIN_UTTERANCES different utterances. The COUNT candidates in the most utterances are taken, ties broken by the word itself
in alphabetical order."""

import re

COUNT = 30
MIN_UTTERANCES = 3
MIN_SYLLABLES, MAX_SYLLABLES = 2, 4
WORD = re.compile(r"^[a-z]{5,}$")
VOWELS = set("aeiouyɑɐɒæɔəɘɚɛɜɝɞɤɨɪɯɵʉʊʌʏøœɶᵻ")


def words_of(text):
    return text.lower().split()


def syllables_of_units(units):
    """Units that carry a vowel (a diphthong such as eɪ is one unit, one syllable)."""
    return sum(1 for u in units if VOWELS & set(u))


def utterance_counts(transcripts, excluded=()):
    """word -> number of different utterances whose transcript holds it as a whole word."""
    counts = {}
    for text in transcripts:
        for word in set(words_of(text)):
            if WORD.match(word) and word not in excluded:
                counts[word] = counts.get(word, 0) + 1
    return counts


def choose_words(transcripts, syllables, excluded=(), count=COUNT, min_utterances=MIN_UTTERANCES):
    """The chosen words, most utterances first. syllables(words) -> syllable count of each word."""
    counts = utterance_counts(transcripts, set(excluded))
    frequent = sorted((w for w, n in counts.items() if n >= min_utterances), key=lambda w: (-counts[w], w))
    chosen = []
    # Syllables are counted for the frequent words only, in batches, until enough are found.
    for start in range(0, len(frequent), 4 * count):
        batch = frequent[start:start + 4 * count]
        for word, n in zip(batch, syllables(batch)):
            if MIN_SYLLABLES <= n <= MAX_SYLLABLES:
                chosen.append(word)
        if len(chosen) >= count:
            break
    return chosen[:count]


def keyword_syllables(words, most_tokens=14):
    """Syllables of each word as the phonemiser of the token table hears it; 0, so never chosen, for
    a word that makes no keyword line: a phoneme outside the token table, or more phonemes than a
    keyword may hold."""
    import eval_paths  # noqa: F401  (model/ on the path)
    import phonemes

    table = phonemes.TokenTable(eval_paths.TOKENS_PATH)
    counts = []
    for line in phonemes.phonemize([phonemes.spoken_text(w) for w in words]):
        found = phonemes.units(line)
        usable = 0 < len(found) <= most_tokens and all(u in table.ids for u in found)
        counts.append(syllables_of_units(found) if usable else 0)
    return counts
