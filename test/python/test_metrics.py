"""Metrics against scikit-survival's functions of the same names, and the trainer's leaf loss
against a brute-force oracle."""

import lifelines
import numpy as np
import pytest
import sksurv.metrics

import tovik
from conftest_tovik import load_dataset


def veteran_target():
    return load_dataset("veteran.csv")[1]


def split_halves(y):
    """Alternate rows as train and test, keeping test times within the training follow-up."""
    train, test = y[::2], y[1::2]
    return train, test[test["time"] < train["time"].max()]


def exponential_curves(n_samples, times, seed):
    """Made-up survival estimates: one exponential curve per sample, rates drawn at random."""
    rates = np.random.default_rng(seed).uniform(0.001, 0.02, n_samples)
    return np.exp(-np.outer(rates, times))


def leaf_curves(y, leaves, times):
    """Each sample's leaf Kaplan–Meier curve at ``times``, estimated by lifelines."""
    curves = np.empty((y.size, times.size))
    for leaf in np.unique(leaves):
        members = leaves == leaf
        fitter = lifelines.KaplanMeierFitter().fit(y["time"][members], y["event"][members])
        curves[members] = fitter.survival_function_at_times(times).to_numpy()
    return curves


# --- concordance ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "make_estimate",
    [
        pytest.param(lambda y, rng: rng.normal(size=y.size), id="continuous_scores"),
        pytest.param(lambda y, rng: rng.integers(0, 4, y.size).astype(float), id="tied_scores"),
        pytest.param(lambda y, rng: -y["time"] + rng.normal(scale=50.0, size=y.size), id="informative_scores"),
        pytest.param(lambda y, rng: np.zeros(y.size), id="constant_scores"),
    ],
)
def test_concordance_index_matches_scikit_survival(make_estimate):
    y = veteran_target()
    estimate = make_estimate(y, np.random.default_rng(7))
    ours = tovik.concordance_index_censored(y["event"], y["time"], estimate)
    theirs = sksurv.metrics.concordance_index_censored(y["event"], y["time"], estimate)
    assert ours[0] == pytest.approx(theirs[0], abs=1e-8)
    assert ours[1:] == tuple(theirs[1:])


# --- Brier scores ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2])
# the times are taken a block at a time: the whole 7 at once, one by one, and 2, 2, 2 and 1 for the 67 test samples
@pytest.mark.parametrize("block_cells", [None, 1, 150])
def test_brier_scores_match_scikit_survival(seed, block_cells, monkeypatch):
    if block_cells is not None:
        monkeypatch.setattr(tovik.metrics, "_BRIER_BLOCK_CELLS", block_cells)
    train, test = split_halves(veteran_target())
    assert test.size == 67
    times = np.percentile(test["time"], [10, 25, 40, 50, 60, 75, 85])
    estimate = exponential_curves(test.size, times, seed)
    ours_times, ours = tovik.brier_score(train, test, estimate, times)
    theirs_times, theirs = sksurv.metrics.brier_score(train, test, estimate, times)
    np.testing.assert_allclose(ours_times, theirs_times)
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-8)
    assert tovik.integrated_brier_score(train, test, estimate, times) == pytest.approx(
        sksurv.metrics.integrated_brier_score(train, test, estimate, times), abs=1e-8
    )


def test_brier_score_takes_step_functions_as_estimates():
    y = veteran_target()
    times = np.percentile(y["time"], [20, 50, 80])
    grid = np.unique(y["time"])
    curves = exponential_curves(y.size, grid, 3)
    functions = [tovik.StepFunction(grid, curve, 1.0) for curve in curves]
    as_array = np.array([f(times) for f in functions])
    assert tovik.brier_score(y, y, np.array(functions, dtype=object), times)[1].tolist() == (
        tovik.brier_score(y, y, as_array, times)[1].tolist()
    )


# --- the trainer's leaf loss ----------------------------------------------------------------

def brute_force_leaf_loss(event, time, members, horizon=None):
    """The leaf loss from its definition, one sample and one grid interval at a time, over the
    whole follow-up or up to the horizon."""
    grid = sorted(set(time.tolist()))
    end = grid[-1] if horizon is None else min(horizon, grid[-1])
    scaled = [(min(g, end) - grid[0]) / (end - grid[0]) for g in grid]
    uncensored, g = [], 1.0
    for point in grid:
        at_risk = sum(t >= point for t in time)
        censored = sum(t == point and not e for t, e in zip(time, event))
        g *= 1.0 - censored / at_risk
        uncensored.append(g)
    survival, s = [], 1.0
    for point in grid:
        at_risk = sum(time[i] >= point for i in members)
        deaths = sum(time[i] == point and event[i] for i in members)
        s *= 1.0 - deaths / at_risk if at_risk else 1.0
        survival.append(s)
    total = 0.0
    for k in range(len(grid) - 1):
        width = scaled[k + 1] - scaled[k]
        for i in members:
            if time[i] > grid[k]:
                total += width * (1.0 - survival[k]) ** 2 / uncensored[k]
            elif event[i] and uncensored[grid.index(time[i])] > 0:
                total += width * survival[k] ** 2 / uncensored[grid.index(time[i])]
    return total / len(time)


@pytest.mark.parametrize(
    "n_samples, n_times, n_leaves, seed, horizon",
    [
        pytest.param(4, 3, 1, 0, None, id="tiny_single_leaf"),
        pytest.param(30, 6, 3, 1, None, id="many_ties"),
        pytest.param(40, 40, 4, 2, None, id="few_ties"),
        pytest.param(25, 4, 5, 3, None, id="small_leaves"),
        pytest.param(30, 6, 3, 1, 4.0, id="many_ties_horizon_at_a_time"),
        pytest.param(40, 40, 4, 2, 25.5, id="few_ties_horizon_between_times"),
        pytest.param(40, 40, 4, 2, "q60", id="few_ties_horizon_percentile"),
        pytest.param(25, 4, 5, 3, 9.0, id="small_leaves_horizon_past_the_end"),
    ],
)
def test_leaf_losses_match_a_brute_force_oracle(n_samples, n_times, n_leaves, seed, horizon):
    rng = np.random.default_rng(seed)
    time = rng.integers(1, n_times + 1, n_samples).astype(float)
    time[:2] = [1.0, float(n_times)]
    event = rng.random(n_samples) < 0.6
    event[:2] = [True, False]
    leaves = rng.integers(0, n_leaves, n_samples)
    losses = tovik.leaf_losses(tovik.Surv.from_arrays(event, time), leaves, horizon=horizon)
    end = np.percentile(time, 60) if horizon == "q60" else horizon
    for leaf, loss in losses.items():
        expected = brute_force_leaf_loss(event, time, np.flatnonzero(leaves == leaf), end)
        assert loss == pytest.approx(expected, abs=1e-12)


def test_leaf_losses_of_a_worked_example():
    # times 3, 3, 5, 8 with the sample at 3 censored: censoring weights 4/3 at every point;
    # whole set: S = 3/4, 3/8, 0 over steps 0.4, 0.6, so the loss is
    # [0.4 (1/16)(3) + 0.6 (25/64)(2)] (4/3) / 4 + (4/3)[0.4 (9/16) + 0.6 (9/64) + 0.6 (9/64)] / 4 = 0.2260417.
    y = tovik.Surv.from_arrays([False, True, True, True], [3.0, 3.0, 5.0, 8.0])
    assert tovik.leaf_losses(y, np.zeros(4))[0] == pytest.approx(0.22604166666666667, abs=1e-12)
    assert tovik.leaf_losses(y, np.array([0, 0, 1, 1])) == pytest.approx({0: 1 / 12, 1: 0.1}, abs=1e-12)


@pytest.mark.parametrize("horizon", [None, 100.0, 100.25])
def test_leaf_loss_is_a_left_endpoint_integral_of_the_brier_score_not_the_trapezoid_one(horizon):
    y = veteran_target().copy()
    y["time"][~y["event"]] += 0.5  # no event shares its time with a censoring: both censoring estimates agree
    leaves = np.random.default_rng(5).integers(0, 3, y.size)
    grid = np.unique(y["time"])
    # up to a horizon (an event time, or a quarter past it), each step counts for its part before the horizon
    end = grid[-1] if horizon is None else horizon
    steps = np.diff(np.minimum(grid, end)) / (end - grid[0])
    _, scores = sksurv.metrics.brier_score(y, y, leaf_curves(y, leaves, grid[:-1]), grid[:-1])
    tree_loss = sum(tovik.leaf_losses(y, leaves, horizon=horizon).values())
    assert tree_loss == pytest.approx(np.sum(steps * scores), abs=1e-10)
    trapezoid = sksurv.metrics.integrated_brier_score(y, y, leaf_curves(y, leaves, grid[:-1]), grid[:-1])
    assert abs(trapezoid - tree_loss) > 1e-4


# --- errors ---------------------------------------------------------------------------------

def error_cases():
    y = veteran_target()
    train, test = split_halves(y)
    times = np.percentile(test["time"], [25, 50])
    curves = exponential_curves(test.size, times, 0)
    return [
        pytest.param(lambda: tovik.concordance_index_censored(np.zeros(3, bool), [1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
                     ValueError, "every sample is censored", id="all_censored"),
        pytest.param(lambda: tovik.concordance_index_censored([True, True], [1.0, 1.0], [1.0, 2.0]),
                     tovik.NoComparablePairs, "no comparable pairs", id="no_comparable_pairs"),
        pytest.param(lambda: tovik.concordance_index_censored([True, False], [1.0, 2.0], [1.0]),
                     ValueError, "one value per sample", id="short_estimate"),
        pytest.param(lambda: tovik.brier_score(train, test, curves, [test["time"].max()]),
                     ValueError, "within the follow-up", id="time_beyond_follow_up"),
        pytest.param(lambda: tovik.brier_score(train, test, curves[:, :1], times),
                     ValueError, "one column per time", id="estimate_too_narrow"),
        pytest.param(lambda: tovik.integrated_brier_score(train, test, curves[:, :1], times[:1]),
                     ValueError, "at least two time points", id="single_time"),
        pytest.param(lambda: tovik.leaf_losses(y, np.zeros(3)), ValueError, "one leaf per training sample",
                     id="leaves_too_short"),
        pytest.param(lambda: tovik.leaf_losses(y, np.zeros(y.size), horizon="90"), ValueError,
                     "horizon must be None, a time > 0 or a percentile", id="horizon_without_q"),
        pytest.param(lambda: tovik.leaf_losses(y, np.zeros(y.size), horizon=0.5), ValueError,
                     "horizon 0.5 lies at or before the first training time", id="horizon_before_the_first_time"),
    ]


@pytest.mark.parametrize("call, error, match", error_cases())
def test_metrics_reject_bad_input(call, error, match):
    with pytest.raises(error, match=match):
        call()
