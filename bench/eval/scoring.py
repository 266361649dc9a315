"""Scores of keyword reports against what each utterance holds: recall per keyword, false alarms,
and the operating threshold. reports: {utterance: [reported keyword, ...]} at one threshold; truth:
{utterance: set of keywords its transcript holds}."""

FA_PER_HOUR_LIMIT = 0.1  # at most one false alarm per 10 hours


def recall_by_keyword(reports, truth, keywords):
    """keyword -> (utterances holding it that reported it, utterances holding it)."""
    out = {}
    for keyword in keywords:
        holding = [u for u, present in truth.items() if keyword in present]
        hits = sum(1 for u in holding if keyword in reports.get(u, ()))
        out[keyword] = (hits, len(holding))
    return out


def false_alarms_by_keyword(reports, truth, keywords):
    """keyword -> reports of it in utterances (of truth) that do not hold it; every report counts."""
    out = {k: 0 for k in keywords}
    for utterance, present in truth.items():
        for keyword in reports.get(utterance, ()):
            if keyword not in present:
                out[keyword] = out.get(keyword, 0) + 1
    return out


def mean_recall(recalls):
    """The mean of the per-keyword recalls over keywords that occur at all."""
    rates = [hits / n for hits, n in recalls.values() if n > 0]
    return sum(rates) / len(rates) if rates else float("nan")


def allowed_false_alarms(hours, limit=FA_PER_HOUR_LIMIT):
    """The most false alarms that keep the rate at or below the limit over this much audio."""
    return int(hours * limit + 1e-9)


def operating_threshold(false_alarm_totals, hours, limit=FA_PER_HOUR_LIMIT):
    """The lowest threshold whose false alarms stay within the limit ({threshold: total}), or None
    when none does."""
    allowed = allowed_false_alarms(hours, limit)
    passing = [t for t, n in false_alarm_totals.items() if n <= allowed]
    return min(passing) if passing else None
