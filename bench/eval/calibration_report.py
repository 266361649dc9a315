"""The markdown report of bench/eval/calibrate from its results (as written to results.json)."""


def pct(hits, n):
    return f"{100.0 * hits / n:.0f} %" if n else "–"


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else float("nan")


def recall_of(summary, word):
    if summary is None or word not in summary["recall"]:
        return None
    hits, n = summary["recall"][word]
    return hits / n if n else None


def cell(value, miss=False):
    if value is None:
        return "–"
    return f"{100.0 * ((1.0 - value) if miss else value):.0f} %"


def hours_line(half):
    parts = ", ".join(f"{k} {v:.2f} h" for k, v in half["hours"].items())
    return (f"{half['speakers']} speakers, {len(half['voices'])} synthetic voices; negative set "
            f"{half['negative_hours']:.2f} h ({parts})")


def fa_line(summary, what):
    return (f"{what}: {summary['false_alarms']} false alarm(s) in {summary['hours']:.2f} h = "
            f"{summary['per_hour']:.3f} per hour")


def calibration_section(c):
    out = ["## Calibration (calibration half only)", "",
           f"- Material: {hours_line(c['half'])}.",
           f"- Real words: the clean held-out utterances and the negative set together, {c['hours']:.2f} h; "
           f"one false alarm per 10 h allows {c['allowed']}.", "",
           "| score | threshold by keyword length | mean recall | false alarms |", "|---|---|---|---|"]
    for t in c["tried"]:
        rule = ", ".join(f"{k}: {v:g}" for k, v in t["rule"].items())
        out.append(f"| {t['score']:g} | {rule} | {100 * t['summary']['mean_recall']:.1f} % | "
                   f"{t['summary']['false_alarms']} |")
    best = c["best"]
    out += ["", f"Chosen: score {best['score']:g}, thresholds {', '.join(f'{k}: {v:g}' for k, v in best['rule'].items())}.",
            "", "Extra spellings of the default keywords (default keyword clips of the half's voices and its negative "
            f"set, {c['half']['negative_hours']:.2f} h, {c['keyword_allowed']} false alarm(s) allowed):", ""]
    for keyword, kept, reason in c["decisions"]:
        out.append(f"- {keyword}: {'kept' if kept else 'refused'} ({reason})")
    if c.get("keyword_thresholds"):
        out += ["", "Default keywords' thresholds (each the lowest with no false alarm of its own on the half's negative "
                "set, or its length's by the rule when that is higher): "
                + ", ".join(f"{k} {v:g}" for k, v in c["keyword_thresholds"].items()) + "."]
    if c.get("lowered_for_demo"):
        out += ["", "Lowered to where the bundled recordings still give them (the highest swept threshold that does): "
                + ", ".join(f"{k} {v:g}" for k, v in sorted(c["lowered_for_demo"].items())) + "."]
    old, new = c["keyword_files"]["previous"], c["keyword_files"]["new"]
    out += ["", f"- File in place: mean recall {100 * old['mean_recall']:.1f} %, {old['false_alarms']} false alarm(s); "
            f"proposed: {100 * new['mean_recall']:.1f} %, {new['false_alarms']} false alarm(s) "
            f"({c['keyword_allowed']} allowed).",
            "- Bundled recordings with the proposed file: " + "; ".join(
                f"{d['recording']} expected {', '.join(d['expected'])}, found {', '.join(d['found']) or 'nothing'}"
                + (f" (missing {', '.join(d['missing'])})" if d["missing"] else "") for d in c.get("demo", [])) + ".",
            "- " + ("The proposed file replaces the one in place: " if c["better"] else
                    "The file in place is kept: ") + c["reason"] + "."]
    if not c["better"]:
        out += ["", "Proposed keyword file (not shipped):", "", "```"] + c["new_lines"] + ["```"]
    return out


def curve_section(curve):
    """Recall against false alarms per hour at every threshold run, both systems on the same audio."""
    out = ["### Recall against false alarms, both systems on the same audio", "",
           f"The half's real and noisy utterances and background recordings ({curve['hours']['real']:.2f} h) for "
           f"the real words; its default keyword clips and the same negatives without synthetic speech "
           f"({curve['hours']['keywords']:.2f} h of negatives) for the default keywords. Every keyword at the one "
           "threshold given.", "",
           "| system | threshold | real words: mean recall | false alarms per hour | default keywords: mean recall "
           "| false alarms per hour |", "|---|---|---|---|---|---|"]
    for system in ("engine", "sphinx"):
        points = curve.get(system)
        if not points:
            continue
        name = "engine" if system == "engine" else "PocketSphinx"
        for t in sorted(set(points["real"]) | set(points["keywords"]), key=float):
            real, keywords = points["real"].get(t), points["keywords"].get(t)
            out.append(f"| {name} | {float(t):g} | " + " | ".join(
                "– | –" if p is None else f"{100 * p['mean_recall']:.1f} % | {p['per_hour']:.2f}"
                for p in (real, keywords)) + " |")
    return out


def test_section(t, words, shipped):
    half = t["half"]
    real, keywords, sphinx = t["real"], t["keywords"], t.get("sphinx")
    out = ["## Test half (reported, never tuned on)", "", f"- Material: {hours_line(half)}; "
           f"{half['clips']} default keyword clips.", "",
           "### Real words at the shipped rule", "",
           "| word | utterances | recall, clip per engine | recall, one stream | PocketSphinx recall (default threshold) |",
           "|---|---|---|---|---|"]
    groups = {"open": words["open"], "commands": words["commands"]}
    for name, group in groups.items():
        for w in group:
            n = real["fresh"]["recall"][w][1]
            if n:
                out.append(f"| {w} | {n} | {cell(recall_of(real['fresh'], w))} | {cell(recall_of(real['stream'], w))} | "
                           f"{cell(recall_of(sphinx['real'], w) if sphinx else None)} |")
    out.append("")
    for name, group in groups.items():
        present = [w for w in group if real["fresh"]["recall"][w][1]]
        fresh = mean(recall_of(real["fresh"], w) for w in present)
        stream = mean(recall_of(real["stream"], w) for w in present)
        line = (f"- Mean miss, {'open-vocabulary words' if name == 'open' else 'spoken commands'} ({len(present)}): "
                f"{100 * (1 - fresh):.1f} % (clip per engine), {100 * (1 - stream):.1f} % (one stream)")
        if sphinx:
            spelled = [w for w in present if w in sphinx["real"]["recall"]]
            line += f"; PocketSphinx {100 * (1 - mean(recall_of(sphinx['real'], w) for w in spelled)):.1f} % over {len(spelled)}"
        out.append(line)
    if words.get("short_commands"):
        out.append("- Left out: the one-syllable commands (" + ", ".join(words["short_commands"]) + "); loaded with the "
                   "others they take most of their detections, and no threshold keeps their false alarms near the limit.")
    out.append("- " + fa_line(real["fresh"], "False alarms of the real words, clip per engine"))
    out.append("- " + fa_line(real["stream"], "one stream"))
    if sphinx:
        out.append("- " + fa_line(sphinx["real"], "PocketSphinx"))
    out += ["", "### Default keywords (held-out voices inside real speech with noise)", "",
            f"| keyword | clips | miss, clip per engine | miss, one stream | miss, {t.get('other_name') or 'other file'} "
            "| PocketSphinx miss |", "|---|---|---|---|---|---|"]
    previous = t.get("other_keywords")
    for k, (hits, n) in keywords["fresh"]["recall"].items():
        out.append(f"| {k} | {n} | {cell(recall_of(keywords['fresh'], k), True)} | "
                   f"{cell(recall_of(keywords['stream'], k), True)} | {cell(recall_of(previous, k), True)} | "
                   f"{cell(recall_of(sphinx['keywords'], k) if sphinx else None, True)} |")
    out += ["", "- " + fa_line(keywords["fresh"], "False alarms of the default keywords, clip per engine"),
            "- " + fa_line(keywords["stream"], "one stream")]
    if previous:
        out.append("- " + fa_line(previous, f"the {t['other_name']}"))
    if sphinx:
        out.append("- " + fa_line(sphinx["keywords"], "PocketSphinx"))
        if sphinx["unspellable"]:
            out.append("- Not in PocketSphinx's dictionary: " + ", ".join(sphinx["unspellable"]) + ".")
    if t.get("curve"):
        out += [""] + curve_section(t["curve"])
    out += ["", "Shipped keyword file:", "", "```"] + shipped + ["```"]
    return out


TITLE = "# Keywords on real speakers: calibration half and test half (`bench/eval/calibrate`)"


def demoted(text):
    """The report one heading level lower, as a section of model/evaluation.md."""
    return "\n".join("#" + line if line.startswith("#") else line for line in text.splitlines())


def markdown(results):
    out = [TITLE, "", f"Run {results['date']}, {results['seconds'] / 60:.0f} min. "
           "Held-out speakers and voices split by a fixed seeded rule (bench/eval/heldout_split.tsv).", ""]
    if "tried" in results.get("calibration", {}):
        out += calibration_section(results["calibration"]) + [""]
    if "test" in results:
        out += test_section(results["test"], results["words"], results["shipped"])
    return "\n".join(out)
