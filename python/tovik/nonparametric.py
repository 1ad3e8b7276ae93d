"""Kaplan–Meier and Nelson–Aalen estimates on a fixed time grid, and the step functions that
carry them to users."""

import math

import numpy as np


class StepFunction:
    """A right-continuous step function: ``y[i]`` holds on ``[x[i], x[i+1])``, ``initial`` before
    ``x[0]``, and the last value after ``x[-1]``. Call it with one time or an array of times."""

    def __init__(self, x, y, initial):
        self.x = np.asarray(x, dtype=float)
        self.y = np.asarray(y, dtype=float)
        self.initial = float(initial)
        if self.x.shape != self.y.shape or self.x.ndim != 1:
            raise ValueError(f"x and y must be 1-D of equal length; got shapes {self.x.shape} and {self.y.shape}")

    def __call__(self, t):
        t = np.asarray(t, dtype=float)
        position = np.searchsorted(self.x, t, side="right") - 1
        values = np.where(position >= 0, self.y[np.maximum(position, 0)], self.initial)
        return values if values.ndim else float(values)

    def __eq__(self, other):
        return (
            isinstance(other, StepFunction)
            and self.initial == other.initial
            and np.array_equal(self.x, other.x)
            and np.array_equal(self.y, other.y)
        )

    __hash__ = None

    def __repr__(self):
        return f"StepFunction(x=<{self.x.size} times>, y=<{self.y.size} values>, initial={self.initial})"


def _counts(event, time, grid):
    """Events and samples at risk at each grid time (grid holds every distinct time)."""
    position = np.searchsorted(grid, time)
    deaths = np.bincount(position, weights=event.astype(float), minlength=grid.size)
    leaving = np.bincount(position, minlength=grid.size)
    at_risk = event.size - np.concatenate(([0], np.cumsum(leaving)[:-1]))
    return deaths, at_risk


def kaplan_meier(event, time, grid):
    """Product-limit survival of the samples (event, time), evaluated at every point of ``grid``,
    which must be sorted and contain every time of the samples. All ones for no samples."""
    event = np.asarray(event, dtype=bool)
    time = np.asarray(time, dtype=float)
    if event.size == 0:
        return np.ones(grid.size)
    deaths, at_risk = _counts(event, time, grid)
    factor = np.ones(grid.size)
    np.divide(at_risk - deaths, at_risk, out=factor, where=at_risk > 0)
    return np.cumprod(factor)


def nelson_aalen(event, time, grid):
    """Cumulative hazard of the samples, the sum of events over samples at risk, at ``grid``."""
    event = np.asarray(event, dtype=bool)
    time = np.asarray(time, dtype=float)
    if event.size == 0:
        return np.zeros(grid.size)
    deaths, at_risk = _counts(event, time, grid)
    increment = np.zeros(grid.size)
    np.divide(deaths, at_risk, out=increment, where=at_risk > 0)
    return np.cumsum(increment)


def exact_median_survival_time(event, time):
    """The first time at which the product-limit curve of the samples is at or below one half;
    inf if it never is, and for no samples.

    A curve that falls to exactly one half has its median there, whichever way the floating-point
    curve rounds: the floating-point curve only narrows down where the curve crosses one half, and
    the times in doubt are decided on the curve multiplied out in whole numbers."""
    event = np.asarray(event, dtype=bool)
    time = np.asarray(time, dtype=float)
    grid = np.unique(time)
    deaths, at_risk = _counts(event, time, grid)
    with_deaths = deaths > 0
    grid = grid[with_deaths]
    survivors = (at_risk - deaths)[with_deaths].astype(np.int64)
    at_risk = at_risk[with_deaths].astype(np.int64)
    if grid.size == 0:
        return float("inf")
    # After k factors the floating-point curve carries 2k - 1 roundings (k divisions, k - 1 products), so
    # its relative error is at most g = (2k - 1)u / (1 - (2k - 1)u) <= 4ku with u = 2**-53. Where it exceeds
    # (1 + 4ku) / 2 the curve itself is above one half, and where it is below (1 - 4ku) / 2 the curve is
    # below one half (the limits themselves round by at most u, within the slack); the median lies from the
    # first time not certainly above to the first certainly below.
    curve = np.cumprod(survivors / at_risk)
    slack = 4.0 * np.arange(1, grid.size + 1) * np.finfo(float).eps / 2
    in_doubt = np.flatnonzero(curve <= 0.5 * (1.0 + slack))
    if in_doubt.size == 0:
        return float("inf")
    first = int(in_doubt[0])
    if curve[first] < 0.5 * (1.0 - slack[first]):
        return float(grid[first])
    # the curve up to that time as a ratio of whole numbers, then one factor at a time
    numerator = math.prod(survivors[: first + 1].tolist())
    denominator = math.prod(at_risk[: first + 1].tolist())
    for position in range(first, grid.size):
        if position > first:
            numerator *= int(survivors[position])
            denominator *= int(at_risk[position])
        if 2 * numerator <= denominator:
            return float(grid[position])
    return float("inf")


def median_survival_time(grid, survival):
    """The first time at which the survival curve is at or below one half; inf if it never is.
    For a curve held only in floating point (``exact_median_survival_time`` decides ties)."""
    below = np.flatnonzero(np.asarray(survival) <= 0.5)
    return float(grid[below[0]]) if below.size else float("inf")
