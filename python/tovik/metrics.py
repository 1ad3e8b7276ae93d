"""Evaluation of survival predictions, with the signatures scikit-survival users know, and the
trainer's own leaf loss recomputed in double precision."""

import numpy as np

from ._validation import Horizon, check_event, check_y_survival, horizon_time

# Cells (test samples x times) of the Brier score computed at once.
_BRIER_BLOCK_CELLS = 1 << 18


class NoComparablePairs(ValueError):
    """The data has no pair of samples whose order of survival is known."""


# --- checks ---------------------------------------------------------------------------------

def _check_estimate_1d(estimate, n_samples):
    estimate = np.asarray(estimate, dtype=float)
    if estimate.ndim != 1 or estimate.size != n_samples:
        raise ValueError(f"estimate must be 1-D with one value per sample ({n_samples}); got shape {estimate.shape}")
    if not np.isfinite(estimate).all():
        raise ValueError(f"estimate must be finite; row {np.flatnonzero(~np.isfinite(estimate))[0]} is not")
    return estimate


def _check_concordance_inputs(event_indicator, event_time, estimate):
    event = check_event(event_indicator, "event_indicator")
    time = np.asarray(event_time, dtype=float)
    if time.ndim != 1 or time.size != event.size:
        raise ValueError(f"event_time must be 1-D with {event.size} values; got shape {time.shape}")
    if time.size < 2:
        raise ValueError("need at least two samples")
    if not event.any():
        raise ValueError("no events: every sample is censored")
    return event, time, _check_estimate_1d(estimate, time.size)


def _check_times(times, test_time):
    times = np.unique(np.atleast_1d(np.asarray(times, dtype=float)))
    if times.min() < test_time.min() or times.max() >= test_time.max():
        raise ValueError(
            f"all times must lie within the follow-up of the test data, [{test_time.min()}; {test_time.max()}[; "
            f"got [{times.min()}, {times.max()}]"
        )
    return times


def _check_estimate_2d(estimate, times, n_samples):
    """Survival probabilities at ``times``: an array (samples x times), or step functions."""
    estimate = np.asarray(estimate)
    if estimate.dtype == object:
        estimate = np.array([curve(times) for curve in estimate], dtype=float)
    estimate = estimate.astype(float, copy=False)
    if estimate.ndim == 1 and times.size == 1:
        estimate = estimate.reshape(-1, 1)
    if estimate.ndim != 2 or estimate.shape != (n_samples, times.size):
        raise ValueError(
            f"estimate must have one row per test sample and one column per time, ({n_samples}, {times.size}); "
            f"got {estimate.shape}"
        )
    return estimate


def _censoring_survival(event, time):
    """Kaplan–Meier estimate of the censoring distribution (events at a time leave the risk set
    before the censorings at that time): (unique times, probability of remaining uncensored)."""
    unique, position = np.unique(time, return_inverse=True)
    censored = np.bincount(position, weights=(~event).astype(float), minlength=unique.size)
    events = np.bincount(position, weights=event.astype(float), minlength=unique.size)
    leaving = np.bincount(position, minlength=unique.size)
    at_risk = time.size - np.concatenate(([0], np.cumsum(leaving)[:-1])) - events
    ratio = np.zeros(unique.size)
    np.divide(censored, at_risk, out=ratio, where=censored != 0)
    return unique, np.cumprod(1.0 - ratio)


def _censoring_weights_at(unique, probability, at):
    """1 / G(t) at each ``at``; 0 where G has reached 0 (such samples carry no weight)."""
    beyond = at > unique[-1]
    if probability[-1] > 0 and beyond.any():
        raise ValueError(f"time must be smaller than the largest observed time point {unique[-1]}")
    position = np.searchsorted(unique, at, side="right") - 1
    g = np.where(position >= 0, probability[np.maximum(position, 0)], 1.0)
    g[beyond] = 0.0
    weights = np.zeros_like(g)
    np.divide(1.0, g, out=weights, where=g > 0)
    return weights


# --- public functions -----------------------------------------------------------------------

def concordance_index_censored(event_indicator, event_time, estimate, tied_tol=1e-8):
    """Harrell's concordance index of risk scores (higher risk, shorter survival).

    A pair is comparable when the shorter time is an event, or when an event and a censoring
    share a time. Risks within ``tied_tol`` of each other count one half.
    Returns (cindex, concordant, discordant, tied_risk, tied_time).
    """
    event, time, estimate = _check_concordance_inputs(event_indicator, event_time, estimate)
    concordant = discordant = tied_risk = tied_time = comparable = 0
    for t in np.unique(time[event]):
        risks = estimate[event & (time == t)]
        censored_here = (~event) & (time == t)
        others = estimate[(time > t) | censored_here]
        if others.size == 0:
            continue
        difference = others[None, :] - risks[:, None]
        ties = np.abs(difference) <= tied_tol
        n_ties = int(ties.sum())
        n_concordant = int(((difference < 0) & ~ties).sum())
        concordant += n_concordant
        tied_risk += n_ties
        discordant += difference.size - n_concordant - n_ties
        tied_time += risks.size * int(censored_here.sum())
        comparable += difference.size
    if comparable == 0:
        raise NoComparablePairs("the data has no comparable pairs, so no concordance index can be estimated")
    return (concordant + 0.5 * tied_risk) / comparable, concordant, discordant, tied_risk, tied_time


def brier_score(survival_train, survival_test, estimate, times):
    """Time-dependent Brier score with inverse-probability-of-censoring weights.

    ``estimate`` holds survival probabilities of the test samples at ``times`` (an array of
    shape samples x times, or the step functions of ``predict_survival_function``); the
    censoring distribution is estimated on ``survival_train``. Returns (times, scores).
    """
    train_event, train_time = check_y_survival(survival_train)
    test_event, test_time = check_y_survival(survival_test)
    times = _check_times(times, test_time)
    estimate = _check_estimate_2d(estimate, times, test_time.size)
    unique, probability = _censoring_survival(train_event, train_time)
    weight_at_time = _censoring_weights_at(unique, probability, times)
    weight_at_sample = _censoring_weights_at(unique, probability, test_time)
    # One row per time, each score the mean of a contiguous row, taken a block of times at a time so that
    # the temporaries stay small.
    estimate = np.ascontiguousarray(estimate.T)
    scores = np.empty(times.size)
    block = max(1, _BRIER_BLOCK_CELLS // max(test_time.size, 1))
    for start in range(0, times.size, block):
        at = times[start:start + block, None]
        dead = (test_time <= at) & test_event
        alive = test_time > at
        part = estimate[start:start + block]
        scores[start:start + block] = np.mean(
            np.square(part) * dead * weight_at_sample
            + np.square(1.0 - part) * alive * weight_at_time[start:start + block, None],
            axis=1,
        )
    return times, scores


def integrated_brier_score(survival_train, survival_test, estimate, times):
    """The Brier score integrated over ``times`` by the trapezoid rule, divided by their span."""
    times, scores = brier_score(survival_train, survival_test, estimate, times)
    if times.size < 2:
        raise ValueError("at least two time points must be given")
    return float(np.trapezoid(scores, times) / (times[-1] - times[0]))


def leaf_losses(survival_train, leaves, horizon=None):
    """The trainer's loss of every leaf, recomputed in double precision on the training data.

    ``leaves`` gives each training sample's leaf (for example ``SurvivalTree.apply(X)``);
    ``horizon`` is the tree's (a time, a percentile of the training times such as "q90", or
    None for the whole follow-up; a fitted tree's ``horizon_`` gives the same losses).
    Returns {leaf id: loss}; a tree's loss is the sum, and its objective adds the
    regularization once per leaf. The loss of leaf L, with the grid t_0 < ... < t_(T-1) of all
    distinct training times rescaled to [0, 1], steps d_k = t_(k+1) - t_k, w_k = 1 / G(t_k) from
    the Kaplan-Meier estimate G of the censoring distribution (censorings at t_k counted among
    all samples still at risk there) and S the Kaplan-Meier curve of L's own samples, is

        1/N [ sum_k d_k (1 - S_k)^2 w_k #{i in L alive after t_k}
              + sum_(i in L, event) w_(t_i) sum_(k >= t_i) d_k S_k^2 ],

    a left-endpoint sum over the whole training span, divided by the N training samples. With a
    horizon h before the last time, the sum stops at h: the grid is rescaled so that [t_0, h]
    becomes [0, 1], and a step counts only for its part before h.
    """
    event, time = check_y_survival(survival_train)
    leaves = np.asarray(leaves)
    if leaves.shape != time.shape:
        raise ValueError(f"leaves must give one leaf per training sample ({time.size}); got shape {leaves.shape}")
    grid = np.unique(time)
    if grid.size < 2:
        raise ValueError("the training times must span an interval: they are all equal")
    end = horizon_time("horizon", Horizon().check("horizon", horizon), time)
    if end is None:
        step = np.diff((grid - grid[0]) / (grid[-1] - grid[0]))
    else:
        step = np.diff((np.minimum(grid, end) - grid[0]) / (end - grid[0]))
    index = np.searchsorted(grid, time)
    weight = _trainer_censoring_weights(event, index, grid.size)
    losses = {}
    for leaf in np.unique(leaves):
        members = leaves == leaf
        losses[leaf.item()] = _leaf_loss(event[members], index[members], step, weight) / time.size
    return losses


def _trainer_censoring_weights(event, index, n_points):
    """1 / G at each grid point, where G multiplies (1 - censored / at risk) over the points up
    to and including it, at risk counting every sample not gone before the point; 0 once G is 0."""
    censored = np.bincount(index, weights=(~event).astype(float), minlength=n_points)
    leaving = np.bincount(index, minlength=n_points)
    at_risk = index.size - np.concatenate(([0], np.cumsum(leaving)[:-1]))
    factor = np.ones(n_points)
    np.divide(at_risk - censored, at_risk, out=factor, where=at_risk > 0)
    g = np.cumprod(factor)
    weight = np.zeros(n_points)
    np.divide(1.0, g, out=weight, where=g > 0)
    return weight


def _leaf_loss(event, index, step, weight):
    n_points = weight.size
    deaths = np.bincount(index, weights=event.astype(float), minlength=n_points)
    leaving = np.bincount(index, minlength=n_points)
    at_risk = index.size - np.concatenate(([0], np.cumsum(leaving)[:-1]))
    factor = np.ones(n_points)
    np.divide(at_risk - deaths, at_risk, out=factor, where=at_risk > 0)
    survival = np.cumprod(factor)[:-1]
    alive_after = index.size - np.cumsum(leaving)[:-1]
    alive_part = np.sum(step * np.square(1.0 - survival) * weight[:-1] * alive_after)
    tail = np.concatenate((np.cumsum((step * np.square(survival))[::-1])[::-1], [0.0]))
    dead_part = np.sum(weight[index[event]] * tail[index[event]])
    return float(alive_part + dead_part)
