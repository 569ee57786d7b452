"""What the benchmarks print of their timings: medians with quartiles."""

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
