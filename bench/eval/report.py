"""The evaluation's results as a markdown report."""

import math


def percent(x):
    return "—" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{100.0 * x:.1f} %"


def ratio(hits, n):
    return "—" if n == 0 else f"{100.0 * hits / n:.1f} % ({hits}/{n})"


def threshold_text(t, style):
    if t is None:
        return "none in the sweep"
    return f"{t:g}" if style == "engine" else f"1e{round(math.log10(t)):+d}"


def per_section(per):
    lines = ["## Phoneme error rate, held-out real speakers", "",
             "Greedy decoding through the engine's front end, encoder, prediction and joint networks "
             "(zelkor-greedy); references: the transcripts' tokens (model/train/targets.py).", "",
             "| set | utterances | reference phonemes | edits | PER |", "|---|---:|---:|---:|---:|"]
    for name, row in per["by_set"].items():
        lines.append(f"| {name} | {row['utterances']} | {row['references']} | {row['edits']} | "
                     f"{percent(row['rate'])} |")
    for noise, by_set in per.get("in_noise", {}).items():
        for name, row in by_set.items():
            lines.append(f"| {name}, {noise} | {row['utterances']} | {row['references']} | "
                         f"{row['edits']} | {percent(row['rate'])} |")
    if per["skipped"]:
        lines += ["", f"{per['skipped']} utterance(s) without phoneme targets left out."]
    return lines


def _cell(result, keyword, point, miss=False):
    """Recall (or miss rate) of one system at one operating point ('chosen' or 'default')."""
    if result is None:
        return "not run"
    if keyword in result.get("unspellable", {}):
        return "not in dictionary"
    scores = result["points"].get(point)
    if scores is None:
        return "—"
    hits, n = scores["recall"][keyword]
    return ratio(n - hits if miss else hits, n)


def _fa_text(result, point, hours):
    if result is None:
        return "not run"
    scores = result["points"].get(point)
    if scores is None:
        return "—"
    return f"{scores['false_alarms']} ({scores['false_alarms'] / hours:.2f}/h)"


def _mean_text(result, point):
    if result is None:
        return "not run"
    scores = result["points"].get(point)
    return "—" if scores is None else percent(scores["mean_recall"])


def _points_note(name, result, style, default_text):
    if result is None:
        return f"- {name}: not run."
    chosen = threshold_text(result["chosen_threshold"], style)
    swept = ", ".join(f"{threshold_text(t, style)}: {row['false_alarms']}"
                      + (f" ({percent(row['mean_recall'])})" if row["mean_recall"] is not None else "")
                      for t, row in result.get("sweep", {}).items())
    return (f"- {name}: threshold at ≤ 1 FA / 10 h: {chosen}; default threshold: {default_text}. "
            f"False alarms (mean recall) by threshold: {swept}.")


def open_section(spot):
    hours = spot["hours"]
    engine, sphinx = spot["engine"], spot["sphinx"]
    lines = [f"## Open-vocabulary spotting, {len(spot['words'])} words, held-out real speech "
             f"({spot['utterances']} utterances, {hours:.2f} h)", "",
             "Recall: utterances whose transcript holds the word in which the word was reported. "
             "False alarms (FA): reports of a word in utterances whose transcript does not hold it.", "",
             "| word | utterances | engine @≤1 FA/10 h | engine @0.25 (default) | PocketSphinx @≤1 FA/10 h | "
             "PocketSphinx @1 (default) |", "|---|---:|---:|---:|---:|---:|"]
    for word in spot["words"]:
        lines.append(f"| {word} | {spot['holding'][word]} | {_cell(engine, word, 'chosen')} | "
                     f"{_cell(engine, word, 'default')} | {_cell(sphinx, word, 'chosen')} | "
                     f"{_cell(sphinx, word, 'default')} |")
    lines.append(f"| **mean recall** | | {_mean_text(engine, 'chosen')} | {_mean_text(engine, 'default')} | "
                 f"{_mean_text(sphinx, 'chosen')} | {_mean_text(sphinx, 'default')} |")
    lines.append(f"| **false alarms** | | {_fa_text(engine, 'chosen', hours)} | {_fa_text(engine, 'default', hours)} | "
                 f"{_fa_text(sphinx, 'chosen', hours)} | {_fa_text(sphinx, 'default', hours)} |")
    lines += ["", "Notes:",
              f"- ≤ 1 FA per 10 h over {hours:.2f} h allows {spot['allowed']} false alarm(s): the lowest swept "
              "threshold with at most that many over all words together. "
              "PocketSphinx's mean recall is over the words it can spell.",
              _points_note("Engine", engine, "engine", "0.25 (the keyword file's)"),
              _points_note("PocketSphinx", sphinx, "sphinx", "1 (-kws_threshold's)")]
    if sphinx is not None and sphinx.get("unspellable"):
        lines.append(f"- Not in PocketSphinx's dictionary: {', '.join(sorted(sphinx['unspellable']))}.")
    lines.append(f"- Word rule: {spot['rule']}")
    return lines


def default_section(dk):
    hours = dk["negative_hours"]
    engine, sphinx = dk["engine"], dk["sphinx"]
    lines = [f"## Default keywords, held-out synthetic voices, inside real speech with noise at {dk['snr']:g} dB SNR",
             "",
             f"{dk['voices']} held-out voices × {len(dk['keywords'])} keywords × {dk['repeats']} = "
             f"{dk['positives']} clips, each keyword inserted at a pause of a held-out real utterance. "
             f"False alarms counted on {dk['negatives']} held-out real utterances with the same noise and no "
             f"keyword: {hours:.2f} h of negative audio. Noise: {dk['noise']}.", "",
             "| keyword | clips | engine miss @≤1 FA/10 h | engine miss @0.25 | PocketSphinx miss @≤1 FA/10 h | "
             "PocketSphinx miss @1 |", "|---|---:|---:|---:|---:|---:|"]
    for keyword in dk["keywords"]:
        n = dk["clips"][keyword]
        lines.append(f"| {keyword} | {n} | {_cell(engine, keyword, 'chosen', True)} | "
                     f"{_cell(engine, keyword, 'default', True)} | {_cell(sphinx, keyword, 'chosen', True)} | "
                     f"{_cell(sphinx, keyword, 'default', True)} |")
    lines.append(f"| **false alarms on negatives** | | {_fa_text(engine, 'chosen', hours)} | "
                 f"{_fa_text(engine, 'default', hours)} | {_fa_text(sphinx, 'chosen', hours)} | "
                 f"{_fa_text(sphinx, 'default', hours)} |")
    lines += ["", "Notes:",
              f"- ≤ 1 FA per 10 h over {hours:.2f} h allows {dk['allowed']} false alarm(s).",
              _points_note("Engine", engine, "engine", "0.25"),
              _points_note("PocketSphinx", sphinx, "sphinx", "1")]
    if sphinx is not None and sphinx.get("unspellable"):
        lines.append(f"- Not in PocketSphinx's dictionary: {', '.join(sorted(sphinx['unspellable']))}.")
    return lines


TITLES = {"per": "Phoneme error rate", "open": "Open-vocabulary spotting", "default_keywords": "Default keywords"}


def markdown(results):
    lines = ["# Keyword-spotting evaluation", "",
             f"Model data: {results['model']}. Run of {results['date']}, {results['seconds']:.0f} s "
             f"with {results['jobs']} processes.", ""]
    for key, section in (("per", per_section), ("open", open_section), ("default_keywords", default_section)):
        if results.get(key) is not None:
            lines += section(results[key]) + [""]
        elif key in results.get("skipped", {}):
            lines += [f"## {TITLES[key]}: left out ({results['skipped'][key]})", ""]
    return "\n".join(lines)
