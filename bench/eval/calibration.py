"""The calibration of the default keyword file on the calibration half of the held-out speakers:
the threshold rule (one threshold per keyword length, fitted on the real words, since the default
keywords were never spoken by real speakers in our data), the keyword score, and which extra
spellings of each default keyword are kept. Runs go through zelkor-spot-sweep and are cached in the
work folder by what they depend on."""

import hashlib
import json
import os

import engine_runs
import scoring

OWN = -1.0  # zelkor-spot-sweep: each keyword's own threshold
SWEEP = (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95)
# The default keywords' own thresholds, raised on the negatives, may go higher than the real words';
# steps of 0.05 where the keywords' detections thin out, so that a threshold moved for the
# bundled recordings gives up no more than it must.
KEYWORD_SWEEP = (0.2, 0.3, 0.4, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.99)
SCORES = (1.0, 2.0)
# Keyword lengths (phoneme tokens) that share a threshold.
GROUPS = ((1, 3), (4, 5), (6, 14))
STREAM_GAP = 2.0  # seconds between clips when the files are one stream


def tokens_of(line):
    return [f for f in line.split("@", 1)[0].split() if f[0] not in ":#"]


def phrase_of(line):
    return line.split("@", 1)[1].strip()


def with_markers(line, score=1.0, threshold=None):
    """The line's tokens with the given score (left out when 1) and threshold, then its phrase."""
    fields = tokens_of(line) + ([f":{score:g}"] if score != 1.0 else []) + ([f"#{threshold:g}"] if threshold else [])
    return " ".join(fields) + " @" + phrase_of(line)


def group_of(count):
    return next(g for g in GROUPS if g[0] <= count <= g[1])


def group_name(group):
    return f"{group[0]}–{group[1]} phonemes"


def ruled(lines, rule, score=1.0):
    """Every line with the rule's threshold for its length and the score."""
    return [with_markers(line, score, rule[group_of(len(tokens_of(line)))]) for line in lines]


def false_alarms_of(reports, truth, members):
    """The false alarms of the members only (the others' reports are passed over)."""
    fas = scoring.false_alarms_by_keyword(reports, truth, members)
    return sum(fas.get(k, 0) for k in members)


def fit_rule(reports_by_threshold, truth, lengths, allowed):
    """{group: threshold}: per keyword length, the lowest threshold at which its keywords' false
    alarms over the files of truth stay within allowed; the highest swept when none does.
    lengths: {keyword: phoneme count}."""
    rule = {}
    for group in GROUPS:
        members = [k for k, n in lengths.items() if group[0] <= n <= group[1]]
        if not members:
            rule[group] = max(reports_by_threshold)
            continue
        passing = [t for t in sorted(reports_by_threshold)
                   if false_alarms_of(reports_by_threshold[t], truth, members) <= allowed]
        rule[group] = min(passing) if passing else max(reports_by_threshold)
    return rule


def raised(rule, reports, truth, lengths):
    """The rule with the threshold of the length whose keywords raised most false alarms one
    swept step higher (None when it is at the top)."""
    fas = scoring.false_alarms_by_keyword(reports, truth, list(lengths))
    by_group = {g: sum(fas.get(k, 0) for k in lengths if group_of(lengths[k]) == g) for g in rule}
    worst = max(by_group, key=lambda g: (by_group[g], g))
    higher = [t for t in SWEEP if t > rule[worst]]
    if not higher:
        return None
    out = dict(rule)
    out[worst] = higher[0]
    return out


def accept_spellings(base, candidates, evaluate, allowed):
    """The spellings kept, keyword by keyword in order: a keyword's extra lines are kept only when,
    with every line kept so far loaded, they raise its recall, lower no other keyword's recall and
    keep the false alarms within allowed (or no above those without them).
    base: {keyword: [lines]}; candidates: {keyword: [extra lines]}; evaluate(lines) -> ({keyword:
    recall}, false alarms). Returns (lines by keyword, decisions [(keyword, kept, reason)])."""
    current = {k: list(v) for k, v in base.items()}

    def flat(lines):
        return [line for k in lines for line in lines[k]]

    recall, fas = evaluate(flat(current))
    decisions = []
    for keyword, extra in candidates.items():
        if not extra:
            continue
        trial = dict(current, **{keyword: current[keyword] + list(extra)})
        new_recall, new_fas = evaluate(flat(trial))
        lowered = [k for k in new_recall if k != keyword and new_recall[k] < recall[k]]
        if lowered:
            reason = "lowers the recall of " + ", ".join(lowered)
        elif new_recall[keyword] <= recall[keyword]:
            reason = f"recall {recall[keyword]:.3f} -> {new_recall[keyword]:.3f}: not raised"
        elif new_fas > max(allowed, fas):
            reason = f"false alarms {fas} -> {new_fas}"
        else:
            reason = None
        decisions.append((keyword, reason is None, reason or f"recall {recall[keyword]:.3f} -> {new_recall[keyword]:.3f}"))
        if reason is None:
            current, recall, fas = trial, new_recall, new_fas
    return current, decisions


class Runs:
    """zelkor-spot-sweep over files, cached under WORK/runs by the keyword lines, the files, the
    thresholds, the stream gap and the library and model files they ran with."""

    def __init__(self, build_dir, work_dir, jobs, log):
        self.build_dir, self.jobs, self.log = build_dir, jobs, log
        self.folder = os.path.join(work_dir, "runs")
        self.keywords_folder = os.path.join(work_dir, "keyword_files")
        os.makedirs(self.folder, exist_ok=True)
        os.makedirs(self.keywords_folder, exist_ok=True)
        import eval_paths
        # What a run's detections depend on besides its inputs: the program, the library and the
        # model files, by content (a rebuild that changes nothing keeps the cache).
        h = hashlib.sha1()
        paths = [os.path.join(build_dir, "bench", "eval", "zelkor-spot-sweep"), eval_paths.TOKENS_PATH]
        paths += sorted(os.path.join(build_dir, n) for n in os.listdir(build_dir) if n.startswith("liborvel_zelkor.so"))
        for root, _, names in sorted(os.walk(os.path.join(eval_paths.MODEL_DIR, "data"))):
            paths += sorted(os.path.join(root, n) for n in names)
        for path in paths:
            with open(path, "rb") as f:
                h.update(hashlib.sha1(f.read()).digest())
        self.setup = h.hexdigest()

    def keyword_file(self, lines):
        text = "".join(line + "\n" for line in lines)
        path = os.path.join(self.keywords_folder, hashlib.sha1(text.encode("utf-8")).hexdigest()[:16] + ".txt")
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return path

    def __call__(self, lines, files, thresholds, gap=None, what=""):
        """{threshold: {file: [reported phrases]}}."""
        path = self.keyword_file(lines)
        key = hashlib.sha1(json.dumps([self.setup, open(path, encoding="utf-8").read(), sorted(files),
                                       list(thresholds), gap]).encode("utf-8")).hexdigest()
        cached = os.path.join(self.folder, key + ".json")
        if os.path.exists(cached):
            with open(cached, encoding="utf-8") as f:
                return {float(t): r for t, r in json.load(f).items()}
        self.log(f"spotting {what}: {len(files)} files, {len(lines)} keyword lines, thresholds "
                 f"{','.join(f'{t:g}' for t in thresholds)}" + ("" if gap is None else f", one stream, {gap:g} s gaps"))
        found = engine_runs.spot_sweep(self.build_dir, path, files, self.jobs, thresholds, stream_gap=gap)
        with open(cached + ".tmp", "w", encoding="utf-8") as f:
            json.dump({str(t): r for t, r in found.items()}, f)
        os.replace(cached + ".tmp", cached)
        return found


def keyword_thresholds(reports_by_threshold, truth, floors):
    """{keyword: threshold}: per keyword, the lowest swept threshold at which it raises no false
    alarm over the files of truth, or its floor (the length rule's) when that is higher; the
    highest swept when none is clean. floors: {keyword: threshold}."""
    out = {}
    for keyword, floor in floors.items():
        clean = [t for t in sorted(reports_by_threshold)
                 if false_alarms_of(reports_by_threshold[t], truth, [keyword]) == 0]
        out[keyword] = max(floor, min(clean) if clean else max(reports_by_threshold))
    return out


def raised_keyword(thresholds, reports, truth, steps):
    """The thresholds with that of the keyword which raised most false alarms, of those below the
    top of steps, one step higher (None when no such keyword raised any)."""
    fas = scoring.false_alarms_by_keyword(reports, truth, list(thresholds))
    movable = [k for k in thresholds if fas.get(k, 0) and any(t > thresholds[k] for t in steps)]
    if not movable:
        return None
    worst = max(movable, key=lambda k: (fas[k], k))
    return dict(thresholds, **{worst: min(t for t in steps if t > thresholds[worst])})


def lowered_for(thresholds, lacking, steps):
    """The thresholds with those of the lacking keywords one step of steps lower (None when one of
    them is at the bottom already): a keyword the bundled recordings must give is found there at the
    highest swept threshold that gives it."""
    out = dict(thresholds)
    for keyword in lacking:
        lower = [t for t in steps if t < thresholds[keyword]]
        if not lower:
            return None
        out[keyword] = max(lower)
    return out


def with_thresholds(lines, thresholds, score=1.0):
    """Every line with its keyword's threshold and the score."""
    return [with_markers(line, score, thresholds[phrase_of(line)]) for line in lines]


def choose_file(in_place, proposed, allowed):
    """(replace, reason): whether the proposed keyword file should replace the one in place, from
    their summaries on the calibration half. Only a file within the false-alarm limit can be
    shipped; between two within it, the higher mean recall wins (a tie keeps the file in place)."""
    def within(s):
        return s["false_alarms"] <= allowed

    if not within(proposed) and not within(in_place):
        return False, (f"neither file is within the false-alarm limit ({allowed} allowed: {in_place['false_alarms']} "
                       f"in place, {proposed['false_alarms']} proposed)")
    if not within(proposed):
        return False, f"the proposed file is over the false-alarm limit ({proposed['false_alarms']} > {allowed})"
    if not within(in_place):
        return True, f"only the proposed file is within the false-alarm limit ({proposed['false_alarms']} <= {allowed})"
    if proposed["mean_recall"] > in_place["mean_recall"]:
        return True, "both within the false-alarm limit; the proposed file has the higher mean recall"
    return False, "both within the false-alarm limit; the proposed file's mean recall is not higher"


def summary(reports, truth, keywords, hours):
    """Recall per keyword, mean recall, false alarms per keyword, their total and rate per hour."""
    recall = scoring.recall_by_keyword(reports, truth, keywords)
    fas = {k: n for k, n in scoring.false_alarms_by_keyword(reports, truth, keywords).items() if k in keywords}
    return {"recall": recall, "mean_recall": scoring.mean_recall(recall), "false_alarms_by_keyword": fas,
            "false_alarms": sum(fas.values()), "hours": hours,
            "per_hour": sum(fas.values()) / hours if hours > 0 else float("nan")}


def decision(in_place, proposed, allowed, demo_lost, in_place_lost=()):
    """(replace, reason): choose_file's answer, refused when the proposed file loses a keyword the
    bundled recordings are expected to give; a file in place that loses one (the model changed
    under it) gives way to a proposed file that keeps them all. demo_lost, in_place_lost:
    [(recording, [keywords missing])] of each file."""
    def losses(pairs):
        return "; ".join(f"{', '.join(k)} in {r}" for r, k in pairs if k)

    lost, lost_in_place = losses(demo_lost), losses(in_place_lost)
    if lost:
        replace, reason = choose_file(in_place, proposed, allowed)
        return False, reason + f"; the proposed file loses {lost}, which the bundled recordings are expected to " \
            "give, so it may not replace the file in place"
    if lost_in_place:
        return True, f"the file in place loses {lost_in_place}, which the bundled recordings are expected to give; " \
            f"the proposed file keeps them ({proposed['false_alarms']} false alarms, {allowed} allowed)"
    return choose_file(in_place, proposed, allowed)
