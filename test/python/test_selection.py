"""Choosing the regularization: the path of every optimal tree, SurvivalTreeCV, and where its
trainings run."""

import io
import math
import pathlib
import subprocess
import sys

import joblib
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import sksurv.metrics  # noqa: E402
from sklearn.model_selection import KFold  # noqa: E402

import reference  # noqa: E402
import tovik  # noqa: E402
from conftest_tovik import load_dataset, needs_native  # noqa: E402
from tovik.selection import SurvivalTreeCV, plot_regularization_path, regularization_path  # noqa: E402

pytestmark = needs_native

# Small data sets, as CSV text for the exhaustive reference search and as (X, y) for the estimator.
SMALL_CSV = {
    "veteran_40": reference.slice_csv(reference.load_data("veteran_coarse.csv"), rows=40,
                                      columns=["trt", "celltype", "karno"]),
    "random_24": reference.random_csv(3, rows=24),
}
# Every threshold, as the reference search binarizes, and small leaves so that large trees exist.
SMALL_SETTINGS = {"max_depth": 3, "max_thresholds": 0, "min_samples_leaf": 2}
FOLDS = KFold(4, shuffle=True, random_state=0)


def frame_of(csv_text):
    frame = pd.read_csv(io.StringIO(csv_text))
    return frame.drop(columns=["event", "time"]), tovik.Surv.from_arrays(frame["event"], frame["time"])


def envelope(path, regularization):
    """The smallest objective of the path's trees at a regularization."""
    return min(tree.loss + tree.n_leaves * regularization for tree in path)


def check_tiling(path):
    """Intervals that tile [floor, inf) by decreasing regularization, leaf counts that grow
    along them, and no more trainings than the bisection needs."""
    assert path[0].n_leaves == 1 and math.isinf(path[0].high)
    assert path[-1].low == path.floor
    for upper, lower in zip(path, path[1:]):
        assert lower.high == upper.low
        assert lower.n_leaves > upper.n_leaves
    for tree in path:
        assert tree.low <= tree.regularization <= tree.high
        assert tree.low <= tree.representative_regularization <= tree.high
    assert path.n_fits <= 2 * len(path) - 1


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


# --- the path ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, horizon", [*((name, None) for name in SMALL_CSV), ("veteran_40", "q60")])
def test_path_is_the_lower_envelope_of_the_exhaustive_search(name, horizon):
    # The reference optimum equals the path's envelope on a fine grid and at every breakpoint;
    # equal at both ends of an interval, a tree's line equals the concave optimum all across it.
    csv_text = SMALL_CSV[name]
    X, y = frame_of(csv_text)
    path = regularization_path(X, y, horizon=horizon, **SMALL_SETTINGS)
    check_tiling(path)
    assert len(path) >= 4
    end = None if horizon is None else np.percentile(y["time"], 60)
    assert [tree.estimator.horizon_ for tree in path] == [end] * len(path)

    breakpoints = [tree.low for tree in path]
    grid = np.geomspace(path.floor, 2 * path[0].low, 30)
    for regularization in [*breakpoints, *grid]:
        optimum = reference.optimal_objective(csv_text, regularization=regularization, depth_budget=4,
                                              minimum_captured_points=2, horizon=end)
        assert envelope(path, regularization) == pytest.approx(optimum, abs=1e-6), regularization


def test_path_holds_every_tree_the_trainer_finds_on_a_fine_grid():
    X, y = load_dataset("veteran.csv")
    path = regularization_path(X, y, max_depth=3)
    check_tiling(path)
    assert len(path) >= 5

    for regularization in np.geomspace(path.floor, 2 * path[0].low, 60):
        tree = tovik.SurvivalTree(max_depth=3, regularization=regularization).fit(X, y)
        on_path = path.tree_at(regularization)
        assert (tree.n_leaves_, tree.loss_) == (on_path.n_leaves, pytest.approx(on_path.loss, rel=1e-6)), regularization
        assert tree.objective_ == pytest.approx(on_path.loss + on_path.n_leaves * regularization, rel=1e-6)


class FreshTree(tovik.SurvivalTree):
    """A tree whose every training starts from nothing kept: it reads its table afresh, and first
    trains on other data, which makes the trainer forget the data set and leaf losses it keeps
    between trainings."""

    def _fit(self, *args, **kwargs):
        tovik.SurvivalTree(max_depth=1).fit(*frame_of(SMALL_CSV["random_24"]))
        return super()._fit(*args, **{**kwargs, "table": None})


def fitted_state(tree):
    """Everything a fitted tree holds, but the seconds its training took."""
    saved = tree.to_dict()
    del saved["statistics"]["training_time"]
    return saved


@pytest.mark.parametrize("max_depth", [2, 3])
def test_path_with_kept_data_equals_the_path_of_fresh_trainings(max_depth):
    # The trainings of a path share their rows, and all but the first reuse what the first kept; the
    # path, its intervals and its fitted trees are those of trainings that each start afresh.
    X, y = load_dataset("gbsg.csv")
    settings = {"max_depth": max_depth, "max_thresholds": 6}
    kept = regularization_path(X, y, estimator=tovik.SurvivalTree(**settings))
    fresh = regularization_path(X, y, estimator=FreshTree(**settings))
    assert len(kept) >= 4
    assert kept.n_fits == fresh.n_fits
    for reused, anew in zip(kept, fresh, strict=True):
        assert (reused.low, reused.high, reused.n_leaves, reused.loss, reused.objective, reused.regularization) == (
            anew.low, anew.high, anew.n_leaves, anew.loss, anew.objective, anew.regularization)
        assert fitted_state(reused.estimator) == fitted_state(anew.estimator)
        np.testing.assert_array_equal(reused.estimator.predict(X), anew.estimator.predict(X))
    # the single leaf is explained as a fit of its own explains it
    single = tovik.SurvivalTree(regularization=kept[0].regularization, **settings).fit(X, y)
    assert kept[0].estimator.best_split_gain_ == single.best_split_gain_ > 0


def test_path_keeps_the_template_settings_and_their_fitted_trees():
    X, y = load_dataset("veteran.csv")
    path = regularization_path(X, y, estimator=tovik.SurvivalTree(max_depth=3, min_samples_leaf=30), max_depth=1)
    assert path.n_leaves.tolist() == [1, 2]
    for tree in path:
        assert tree.estimator.get_params()["min_samples_leaf"] == 30
        assert tree.estimator.regularization == tree.regularization
        assert tree.objective == pytest.approx(tree.loss + tree.n_leaves * tree.regularization, rel=1e-6)


def test_path_above_the_single_leaf_is_that_leaf_alone():
    X, y = load_dataset("veteran.csv")
    path = regularization_path(X, y, floor=1.0)
    assert [(tree.n_leaves, tree.low, tree.high) for tree in path] == [(1, 1.0, math.inf)]
    assert path.n_fits == 1


@pytest.mark.parametrize(
    "options, message",
    [
        ({"regularization": 0.1}, "regularization is what the path varies"),
        ({"floor": -0.1}, "floor must be a finite number"),
        ({"floor": math.inf}, "floor must be a finite number"),
        ({"max_depth": -1}, "max_depth"),
    ],
)
def test_path_rejects_bad_settings(options, message):
    with pytest.raises(ValueError, match=message):
        regularization_path(*frame_of(SMALL_CSV["veteran_40"]), **options)


def test_tree_at_rejects_a_regularization_below_the_floor():
    path = regularization_path(*frame_of(SMALL_CSV["veteran_40"]), max_depth=2)
    with pytest.raises(ValueError, match="below the path's floor"):
        path.tree_at(path.floor / 2)


# --- cross-validation -------------------------------------------------------------------------

def evaluation_times(y, horizon=None):
    """From the 10th to the 90th percentile of the times, or to the horizon."""
    low, high = np.percentile(y["time"], [10, 90])
    high = high if horizon is None else horizon
    return np.unique(y["time"][(y["time"] >= low) & (y["time"] <= high)])


def held_out_score(scoring, tree, X_test, y_test, y_all, horizon=None):
    """The score of a held-out fold, computed with scikit-survival."""
    if scoring == "concordance_index":
        return sksurv.metrics.concordance_index_censored(y_test["event"], y_test["time"], tree.predict(X_test))[0]
    times = evaluation_times(y_all, horizon)
    times = times[(times >= y_test["time"].min()) & (times < y_test["time"].max())]
    survival = np.array([curve(times) for curve in tree.predict_survival_function(X_test)])
    return -sksurv.metrics.integrated_brier_score(y_all, y_test, survival, times)


@pytest.mark.parametrize(
    "scoring, selection, horizon",
    [
        ("neg_integrated_brier_score", "one_standard_error", None),
        ("neg_integrated_brier_score", "best", None),
        ("concordance_index", "one_standard_error", None),
        # every fold's trees read the 70th percentile on their own training rows; the score stops at the
        # 70th percentile of all the rows
        ("neg_integrated_brier_score", "best", "q70"),
    ],
)
def test_cv_choice_is_reproduced_by_a_plain_loop_over_folds(scoring, selection, horizon):
    X, y = load_dataset("veteran.csv")
    search = SurvivalTreeCV(estimator=tovik.SurvivalTree(max_depth=2, horizon=horizon), cv=FOLDS, scoring=scoring,
                            selection=selection).fit(X, y)
    regularizations = search.regularizations_
    np.testing.assert_allclose(regularizations, search.path_.regularizations)
    end = None if horizon is None else np.percentile(y["time"], 70)

    scores = np.array([
        [
            held_out_score(scoring, tovik.SurvivalTree(max_depth=2, regularization=value, horizon=horizon)
                           .fit(X.iloc[train], y[train]), X.iloc[test], y[test], y, end)
            for train, test in FOLDS.split(X)
        ]
        for value in regularizations
    ])
    mean = scores.mean(axis=1)
    best = np.argmax(mean)
    margin = scores[best].std(ddof=1) / 2 if selection == "one_standard_error" else 0.0  # sqrt(4 folds)
    chosen = max(np.flatnonzero(mean >= mean[best] - margin), key=lambda i: regularizations[i])

    results = search.cv_results_
    for k in range(4):
        np.testing.assert_allclose(results[f"split{k}_test_score"], scores[:, k], rtol=1e-9)
    np.testing.assert_allclose(results["mean_test_score"], mean, rtol=1e-9)
    np.testing.assert_allclose(results["std_test_score"], scores.std(axis=1), rtol=1e-9, atol=1e-12)
    assert results["rank_test_score"][best] == 1
    assert [params["regularization"] for params in results["params"]] == regularizations.tolist()
    assert search.best_index_ == chosen
    assert search.regularization_ == regularizations[chosen]
    assert search.best_score_ == pytest.approx(mean[chosen])

    refit = tovik.SurvivalTree(max_depth=2, regularization=search.regularization_, horizon=horizon).fit(X, y)
    assert search.best_estimator_.objective_ == pytest.approx(refit.objective_)
    np.testing.assert_array_equal(search.predict(X), refit.predict(X))
    # leaf ids differ between trainings; the rows they group do not
    assert len(set(zip(search.apply(X).tolist(), refit.apply(X).tolist()))) == refit.n_leaves_
    assert search.score(X, y) == refit.score(X, y)


def fewest_leaves(tree, X, y):
    return -tree.n_leaves_


def public_score(scoring, tree, X_test, y_test, y, times):
    """The score of a held-out fold under a tree, read through the tree's public methods (``y``, all
    the data, weighs the censoring; ``times`` are the search's evaluation times)."""
    if scoring == "neg_integrated_brier_score":
        times = times[(times >= y_test["time"].min()) & (times < y_test["time"].max())]
        return -tovik.metrics.integrated_brier_score(y, y_test, tree.predict_survival_function(X_test), times)
    if scoring == "concordance_index":
        return tree.score(X_test, y_test)
    return scoring(tree, X_test, y_test)


@pytest.mark.parametrize("scoring, first_chosen", [
    ("neg_integrated_brier_score", False),
    ("concordance_index", False),
    # the single leaf, whose refit is explained by a stump's training
    (fewest_leaves, True),
])
def test_cv_scores_and_refit_are_those_of_separate_fresh_fits(scoring, first_chosen):
    # A fold reads its rows once for all its trainings and its held-out rows once for all its trees, and
    # the refit is the tree trained on all the data right after the path; the scores are those of separate
    # fresh fits scored through their public methods, and the refit is indistinguishable from a fresh fit.
    X, y = load_dataset("veteran.csv")
    search = SurvivalTreeCV(estimator=tovik.SurvivalTree(max_depth=2), cv=FOLDS, scoring=scoring).fit(X, y)
    assert len(search.regularizations_) >= 3
    assert (search.best_index_ == 0) == first_chosen
    for k, (train, test) in enumerate(FOLDS.split(X)):
        for regularization, score in zip(search.regularizations_, search.cv_results_[f"split{k}_test_score"]):
            tree = FreshTree(max_depth=2, regularization=regularization).fit(X.iloc[train], y[train])
            expected = public_score(scoring, tree, X.iloc[test], y[test], y, search.times_)
            assert score == expected, (k, regularization)

    refit = FreshTree(max_depth=2, regularization=search.regularization_).fit(X, y)
    assert fitted_state(search.best_estimator_) == fitted_state(refit)
    assert search.best_estimator_.best_split_gain_ == refit.best_split_gain_
    assert (refit.best_split_gain_ is not None) == first_chosen
    np.testing.assert_array_equal(search.predict(X), refit.predict(X))


@pytest.mark.parametrize("percentile", [70, 8])
def test_cv_scoring_times_end_at_the_horizon_and_start_earlier_for_an_early_one(percentile):
    X, y = load_dataset("veteran.csv")
    time = y["time"]
    search = SurvivalTreeCV(estimator=tovik.SurvivalTree(max_depth=1, horizon=f"q{percentile}"), regularizations=[0.01],
                            cv=FOLDS).fit(X, y)
    end = np.percentile(time, percentile)
    start = min(np.percentile(time, 10), time.min() if end <= np.percentile(time, 10) else np.inf)
    np.testing.assert_array_equal(search.times_, np.unique(time[(time >= start) & (time <= end)]))
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))


def test_cv_names_a_fold_whose_follow_up_holds_too_few_evaluation_times():
    X, y = load_dataset("veteran.csv")
    search = SurvivalTreeCV(estimator=tovik.SurvivalTree(max_depth=1), regularizations=[0.01], cv=FOLDS,
                            times=[1.0, 2.0])
    with pytest.raises(ValueError, match=r"a held-out fold follows its samples over \[.*\), which holds [01] of the "
                                         r"evaluation times \(1 to 2\); the integrated Brier score needs two"):
        search.fit(X, y)


def test_one_standard_error_rule_prefers_a_smaller_tree_than_the_best_mean():
    # On veteran the best mean belongs to the largest depth-2 tree, but a two-leaf tree lies within
    # one standard error of it.
    X, y = load_dataset("veteran.csv")
    settings = {"estimator": tovik.SurvivalTree(max_depth=2), "cv": FOLDS}
    best = SurvivalTreeCV(selection="best", **settings).fit(X, y)
    simple = SurvivalTreeCV(selection="one_standard_error", **settings).fit(X, y)
    assert simple.best_estimator_.n_leaves_ < best.best_estimator_.n_leaves_


def test_cv_with_given_regularizations_and_a_callable_scoring():
    X, y = load_dataset("veteran.csv")
    search = SurvivalTreeCV(regularizations=[0.001, 1.0, 0.01], cv=3, scoring=lambda tree, X, y: -tree.n_leaves_,
                            selection="best").fit(X, y)
    assert search.path_ is None
    assert search.regularizations_.tolist() == [1.0, 0.01, 0.001]
    assert search.regularization_ == 1.0
    assert search.best_estimator_.n_leaves_ == 1
    assert search.n_splits_ == 3


@pytest.mark.parametrize(
    "options, message",
    [
        ({"scoring": "accuracy"}, "scoring must be"),
        ({"selection": "smallest"}, "selection must be"),
        ({"regularizations": []}, "regularizations must be"),
        ({"regularizations": [0.01, -1.0]}, "regularizations must be"),
    ],
)
def test_cv_rejects_bad_settings(options, message):
    with pytest.raises(ValueError, match=message):
        SurvivalTreeCV(**options).fit(*load_dataset("veteran.csv"))


def test_cv_predictions_need_a_fit():
    with pytest.raises(tovik.NotFittedError):
        SurvivalTreeCV().predict(load_dataset("veteran.csv")[0])


# --- where the trainings run ------------------------------------------------------------------

@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def scores_of(search):
    return {key: value for key, value in search.cv_results_.items() if "time" not in key}


def test_results_are_identical_in_one_process_in_two_and_on_a_dask_cluster(dask_client):
    from dask.distributed import get_task_stream

    X, y = load_dataset("veteran.csv")
    settings = {"estimator": tovik.SurvivalTree(max_depth=2), "cv": FOLDS}
    serial = SurvivalTreeCV(n_jobs=1, **settings).fit(X, y)
    processes = SurvivalTreeCV(n_jobs=2, **settings).fit(X, y)
    with get_task_stream(dask_client) as stream, joblib.parallel_backend("dask"):
        cluster = SurvivalTreeCV(**settings).fit(X, y)
    assert stream.data, "the trainings did not run on the cluster"

    for other in (processes, cluster):
        assert scores_of(other).keys() == scores_of(serial).keys()
        for key, value in scores_of(serial).items():
            np.testing.assert_array_equal(scores_of(other)[key], value, err_msg=key)
        assert other.regularization_ == serial.regularization_
        assert other.best_estimator_.objective_ == serial.best_estimator_.objective_
        np.testing.assert_array_equal(other.predict(X), serial.predict(X))


# --- the picture ------------------------------------------------------------------------------

def test_plot_draws_the_training_loss_and_the_cv_scores_by_leaf_count():
    X, y = load_dataset("veteran.csv")
    search = SurvivalTreeCV(estimator=tovik.SurvivalTree(max_depth=2), cv=FOLDS).fit(X, y)
    path = search.path_

    ax = plot_regularization_path(path, search.cv_results_, chosen=search.regularization_)
    loss_line = ax.lines[0]
    assert ax.lines[-1].get_xdata()[0] == search.best_estimator_.n_leaves_, "the chosen tree is marked"
    np.testing.assert_array_equal(loss_line.get_xdata(), path.n_leaves)
    np.testing.assert_array_equal(loss_line.get_ydata(), path.losses)
    score_ax = next(other for other in ax.figure.axes if other is not ax)
    (bars,) = score_ax.containers
    np.testing.assert_array_equal(bars.lines[0].get_xdata(), path.n_leaves)
    np.testing.assert_array_equal(bars.lines[0].get_ydata(), -search.cv_results_["mean_test_score"])
    assert score_ax.get_ylabel() == "held-out integrated Brier score\n(mean ± 1 standard error; lower is better)"
    assert np.all(bars.lines[0].get_ydata() > 0), "the integrated Brier score itself, not minus it"
    concordance = plot_regularization_path(path, search.cv_results_, scoring="concordance_index")
    assert concordance.figure.axes[-1].get_ylabel().startswith("held-out concordance index")

    _, given = plt.subplots()
    assert plot_regularization_path(path, ax=given) is given
    assert len(given.figure.axes) == 1


# Fits on veteran with missing ages in a fresh process under the warning filter of argv[1], marking
# on standard error where each of the caller's calls ends.
_WARNING_SCRIPT = """
import sys, warnings
import numpy as np
from sklearn.model_selection import KFold
import tovik
sys.path.insert(0, {test_dir!r})
from conftest_tovik import load_dataset
X, y = load_dataset("veteran.csv")
X = X.assign(age=X["age"].where(np.arange(len(X)) % 10 != 0))
warnings.simplefilter(sys.argv[1])
template = tovik.SurvivalTree(max_depth=1)
tovik.SurvivalTreeCV(estimator=template, cv=KFold(3, shuffle=True, random_state=0), n_jobs=2).fit(X, y)
print("END cross-validation", file=sys.stderr)
tovik.regularization_path(X, y, estimator=template)
print("END path", file=sys.stderr)
for _ in range(2):
    template.fit(X, y)
print("END two fits", file=sys.stderr)
"""


@pytest.mark.parametrize("action, expected", [("always", [1, 1, 2]), ("ignore", [0, 0, 0])])
def test_searches_warn_of_missing_values_once_and_respect_the_callers_filter_in_workers(action, expected):
    script = _WARNING_SCRIPT.format(test_dir=str(pathlib.Path(__file__).parent))
    run = subprocess.run([sys.executable, "-c", script, action], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    parts = run.stderr.split("END ")
    assert len(parts) == 4 and parts[-1] == "two fits\n"
    assert [part.count("MissingValuesWarning: X has missing values (age: 14)") for part in parts[:3]] == expected
    assert [part.count("Warning") for part in parts[:3]] == expected, "no other warning"
