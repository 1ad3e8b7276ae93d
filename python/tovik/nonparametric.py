"""Kaplan–Meier and Nelson–Aalen estimates on a fixed time grid, and the step functions that
carry them to users."""

from fractions import Fraction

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

    The curve is multiplied out in exact fractions: a curve that falls to exactly one half has its
    median there, whichever way the floating-point curve rounds."""
    event = np.asarray(event, dtype=bool)
    time = np.asarray(time, dtype=float)
    grid = np.unique(time)
    deaths, at_risk = _counts(event, time, grid)
    survival = Fraction(1)
    for point, died, present in zip(grid, deaths.astype(int), at_risk.astype(int)):
        if died:
            survival *= Fraction(int(present) - int(died), int(present))
            if survival <= Fraction(1, 2):
                return float(point)
    return float("inf")


def median_survival_time(grid, survival):
    """The first time at which the survival curve is at or below one half; inf if it never is.
    For a curve held only in floating point (``exact_median_survival_time`` decides ties)."""
    below = np.flatnonzero(np.asarray(survival) <= 0.5)
    return float(grid[below[0]]) if below.size else float("inf")
