"""What the synthetic voices read: transcript sentences (or a stretch of a long one), a keyword
alone, or a keyword inside a carrier phrase."""

# Each holds one {kw}; {a} and {b} are filled with one to three words drawn from the sentences.
CARRIERS = [
    "hey {kw}",
    "okay {kw}",
    "hello {kw}",
    "{kw} please",
    "{kw} stop",
    "{kw} turn on the lights",
    "{kw} what time is it",
    "{kw} play some music",
    "{kw} what is the weather like today",
    "{kw} set a timer for ten minutes",
    "{kw} call my mother",
    "hey {kw} how are you",
    "can you hear me {kw}",
    "please {kw} open the door",
    "i asked {kw} about the news",
    "tell me a story {kw}",
    "good morning {kw}",
    "{kw} are you there",
    "{a} {kw}",
    "{kw} {b}",
    "{a} {kw} {b}",
    "i think {kw} is {b}",
]
KINDS = ("sentence", "keyword", "carrier")
KIND_WEIGHTS = (0.4, 0.25, 0.35)
MAX_SENTENCE_WORDS = 24
SECONDS_PER_CHARACTER = 0.07    # a rough speaking rate, only to plan hours


def estimated_seconds(text, rate=1.0):
    return 0.4 + SECONDS_PER_CHARACTER * len(text) / rate


def _words(rng, sentences, low, high):
    words = rng.choice(sentences).split()
    n = min(rng.randint(low, high), len(words))
    start = rng.randint(0, len(words) - n)
    return " ".join(words[start:start + n])


def draw_text(rng, sentences, keywords):
    """(kind, text) for one synthetic utterance; sentences are spoken-form lines (lower case)."""
    kind = rng.choices(KINDS, KIND_WEIGHTS)[0] if sentences else rng.choice(KINDS[1:])
    if kind == "sentence":
        words = rng.choice(sentences).split()
        if len(words) > MAX_SENTENCE_WORDS:
            n = rng.randint(6, MAX_SENTENCE_WORDS)
            start = rng.randint(0, len(words) - n)
            words = words[start:start + n]
        return kind, " ".join(words)
    keyword = rng.choice(keywords)
    if kind == "keyword":
        return kind, keyword
    template = rng.choice(CARRIERS if sentences else [c for c in CARRIERS if "{a}" not in c and "{b}" not in c])
    fill = {"kw": keyword}
    if sentences:
        fill["a"] = _words(rng, sentences, 1, 3)
        fill["b"] = _words(rng, sentences, 1, 3)
    return kind, template.format(**fill)
