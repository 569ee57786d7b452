"""Timing shared by the benchmarks: the forms of a step taking turns, and what
is printed of their timings, medians with quartiles."""

import statistics


def quartiles(values):
    """(median, q1, q3) of `values`."""
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q1, q3


def scaled(values, scale, width, decimals):
    """The median (q1-q3) of `values` times `scale`."""
    median, q1, q3 = quartiles([v * scale for v in values])
    return f"{median:{width}.{decimals}f} ({q1:.{decimals}f}-{q3:.{decimals}f})"


def ratio(top, bottom):
    """The median (q1-q3) of the ratios taken pair by pair (within a round)."""
    median, q1, q3 = quartiles([a / b for a, b in zip(top, bottom)])
    return f"{median:5.2f} ({q1:.2f}-{q3:.2f})"


def in_turns(forms, rounds, sample, warmup=0):
    """One sample of each form per round: {name: [what `sample(form)` returned,
    round by round]}, the first `warmup` rounds left out.

    `forms` are (name, form) pairs. They take turns, starting one further each
    round, so that a slow stretch of the machine falls on all of them alike.
    """
    samples = {name: [] for name, _ in forms}
    for r in range(warmup + rounds):
        shift = r % len(forms)
        for name, form in forms[shift:] + forms[:shift]:
            value = sample(form)
            if r >= warmup:
                samples[name].append(value)
    return samples
