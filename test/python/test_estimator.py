"""SurvivalTree: fitting through the native trainer, routing rows, predictions, errors, saving."""

import contextlib
import io
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import time
import warnings

import lifelines
import numpy as np
import pandas as pd
import pytest
import sklearn.base
import sklearn.compose
import sklearn.impute
import sklearn.model_selection
import sklearn.pipeline
import sksurv.metrics

import checks
import conftest_tovik
import reference
import tovik
from tovik import _native
from tovik._validation import InvalidParameterError
from tovik.tree import read_tree, route
from conftest_tovik import TOY_TREE, load_dataset, needs_native, toy_model, veteran, veteran_tree  # noqa: F401


def walk(tree, row):
    """The leaf of a tree's JSON that a row (column name -> value) reaches: a missing value takes the
    side that the split records (its "missing", else its "missing_majority", else "false"), an unknown
    category fails every test."""
    while "prediction" not in tree:
        value = row[tree["name"]]
        if pd.isna(value):
            tree = tree[tree.get("missing", tree.get("missing_majority", "false"))]
            continue
        if tree["relation"] == ">=":
            passed = pd.notna(value) and value >= tree["reference"]
        else:
            passed = pd.notna(value) and value == tree["reference"]
        tree = tree["true" if passed else "false"]
    return tree["prediction"]


def same_partition(first, second):
    """Whether two leaf assignments group the rows alike (leaf ids differ between trainings)."""
    pairs = set(zip(first.tolist(), second.tolist()))
    return len(pairs) == len(set(first.tolist())) == len(set(second.tolist()))


def with_missing_values(X, every=5):
    """veteran with a missing karno in every ``every``-th row and a missing celltype in others;
    karno is centred so that thresholds on both sides of 0 occur (a missing value must not read
    as 0)."""
    X = X.copy()
    X["karno"] = X["karno"].astype(float) - 70.0
    X.loc[X.index[::every], "karno"] = np.nan
    X["celltype"] = X["celltype"].astype(object)
    X.loc[X.index[2::every], "celltype"] = None
    return X


def numbers_as_text(X):
    """Every numeric column as texts ('-10.0', '7'), missing values as None."""
    return X.apply(lambda column: column.map(lambda v: None if pd.isna(v) else str(v)).astype(object))


# --- routing, with a hand-written tree ------------------------------------------------------

@pytest.mark.parametrize(
    "age, cell, grade, leaf",
    [
        pytest.param(60.0, "large", "1", 0, id="threshold_passed_then_equal_text"),
        pytest.param(50.5, "small", "2", 1, id="threshold_is_inclusive"),
        pytest.param(50.4999, "large", "2", 2, id="just_below_threshold"),
        pytest.param(20.0, "large", "1", 3, id="both_tests_fail"),
        pytest.param(np.nan, "large", "2", 2, id="missing_number_goes_false"),
        pytest.param(60.0, None, "2", 1, id="missing_text_goes_false"),
        pytest.param(60.0, "huge", "2", 1, id="unseen_category_goes_false"),
        pytest.param(20.0, "large", "02", 3, id="other_spelling_of_number_is_other_text"),
        pytest.param(20.0, "large", 2, 2, id="integer_value_written_as_its_text"),
    ],
)
@pytest.mark.filterwarnings("ignore:X has values that training did not see")
def test_apply_routes_rows_with_the_trainers_tests(age, cell, grade, leaf):
    X = pd.DataFrame({"age": [age], "cell": pd.Series([cell], dtype=object), "grade": pd.Series([grade], dtype=object)})
    assert toy_model().apply(X).tolist() == [leaf]


def test_equality_on_an_integer_text_beyond_32_bits_finds_its_category():
    leaf = {"loss": 0.0, "complexity": 0.01, "name": "time"}
    node = {"feature": 0, "name": "code", "relation": "==", "type": "integral", "reference": 3000000000,
            "true": {**leaf, "prediction": 1}, "false": {**leaf, "prediction": 2}}
    split = read_tree(node, ["text"], {0: ["3000000000", "x"]})
    assert split.reference_text == "3000000000"
    assert route(split, [("text", np.array(["3000000000", "x", None], dtype=object))], 3).tolist() == [1, 2, 2]


def test_apply_matches_frames_by_name_and_arrays_by_position():
    rows = [[60.0, "large", "1"], [20.0, "small", "2"], [np.nan, "large", "x"]]
    array = np.array(rows, dtype=object)
    frame = pd.DataFrame(rows, columns=["age", "cell", "grade"])
    shuffled = frame[["grade", "age", "cell"]].assign(extra=[1, 2, 3])
    model = toy_model()
    assert model.apply(array).tolist() == model.apply(frame).tolist() == model.apply(shuffled).tolist() == [0, 2, 3]


@pytest.mark.parametrize(
    "edit, match",
    [
        pytest.param({"children": [{"in": [1, None], "then": {}}]}, "multiway", id="multiway_node"),
        pytest.param({"feature": 1}, "threshold split on column 1, which holds text", id="threshold_on_text"),
        pytest.param({"relation": "<"}, "unknown split relation", id="unknown_relation"),
        pytest.param({"feature": 7}, "3 feature columns", id="feature_out_of_range"),
    ],
)
def test_read_tree_rejects_nodes_it_cannot_route(edit, match):
    node = {**TOY_TREE, **edit}
    with pytest.raises(ValueError, match=match):
        read_tree(node, ["numeric", "text", "text"], {1: ["large", "small"], 2: ["1", "2", "x"]})


def test_predictions_follow_the_leaf_curves():
    model = toy_model()
    X = pd.DataFrame({"age": [60.0, 20.0], "cell": ["large", "small"], "grade": ["1", "2"]})  # leaves 0 and 2
    survival = model.predict_survival_function(X)
    assert survival[0].x.tolist() == [1.0, 2.0, 4.0, 7.0]
    assert survival[0]([0.5, 1.0, 3.9, 4.0, 100.0]).tolist() == [1.0, 0.9, 0.8, 0.5, 0.5]
    np.testing.assert_array_equal(model.predict_survival_function(X, return_array=True), [s.y for s in survival])
    hazard = model.predict_cumulative_hazard_function(X)
    assert hazard[1](0.0) == 0.0
    np.testing.assert_allclose(model.predict(X), [h.y[[0, 1, 3]].sum() for h in hazard])
    assert model.predict_median_survival_time(X).tolist() == [4.0, np.inf]


@pytest.mark.parametrize(
    "call, error, match",
    [
        pytest.param(lambda: tovik.SurvivalTree().apply([[1.0]]), tovik.NotFittedError, "not fitted", id="not_fitted"),
        pytest.param(lambda: toy_model().apply(pd.DataFrame({"age": [1.0]})), ValueError, r"lacks .*'cell', 'grade'",
                     id="missing_feature"),
        pytest.param(lambda: toy_model().apply(pd.DataFrame({"age": ["old"], "cell": ["a"], "grade": ["1"]})),
                     ValueError, "'age' holds numbers, but row 0 has 'old'", id="text_in_numeric_feature"),
        pytest.param(lambda: toy_model().apply(np.zeros((2, 4))), ValueError, "4 columns, but the tree was fitted on 3",
                     id="wrong_width"),
        pytest.param(lambda: toy_model().apply(pd.DataFrame({"age": [np.inf], "cell": ["a"], "grade": ["1"]})),
                     ValueError, "'age' must be finite", id="infinite_value"),
    ],
)
def test_prediction_rejects_bad_input(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_numeric_cells_read_back_as_the_same_double_without_exponent():
    rng = np.random.default_rng(11)
    values = np.concatenate([rng.normal(size=200) * 10.0 ** rng.integers(-30, 30, 200), [0.1, -0.0, 1e20, 5e-324, 62.0]])
    cells = tovik._columns.cell_texts(values, "numeric")
    assert all("e" not in cell and "." in cell for cell in cells)
    assert [float(cell) for cell in cells] == [v + 0.0 for v in values]
    assert tovik._columns.cell_texts(np.array([np.nan]), "numeric").tolist() == ["NaN"]


@pytest.mark.parametrize(
    "event, time, match",
    [
        pytest.param([0, 2], [1.0, 2.0], "event must hold booleans or 0 and 1; row 1 has 2", id="event_not_binary"),
        pytest.param(["yes", "no"], [1.0, 2.0], "event must hold booleans", id="event_as_words"),
        pytest.param([True, False], [1.0], "event has 2 values but time has 1", id="length_mismatch"),
        pytest.param([True, False], [1.0, np.inf], "time must be finite; row 1 has inf", id="infinite_time"),
    ],
)
def test_surv_rejects_bad_targets(event, time, match):
    with pytest.raises(ValueError, match=match):
        tovik.Surv.from_arrays(event, time)


# --- unfinished searches, without the native module ------------------------------------------

def fake_outcome(status, trees):
    return _native.Outcome(trees=trees, status=status, time=1.0, iterations=5, size=5,
                           lower_bound=0.05, upper_bound=0.2, model_loss=0.1, greedy_objective=0.25)


@pytest.mark.parametrize(
    "status, trees, match",
    [
        pytest.param(2, [{"prediction": 0, "loss": 0.1, "complexity": 0.01}], "status 2", id="time_out"),
        pytest.param(1, [{"prediction": 0, "loss": 0.1, "complexity": 0.01}], "status 1, possible non-convergence",
                     id="non_convergence"),
    ],
)
def test_fit_warns_when_the_search_ends_unproven(monkeypatch, veteran, status, trees, match):
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: fake_outcome(status, trees))
    with pytest.warns(tovik.ConvergenceWarning, match=rf"{match}.*objective 0\.11; the optimum is at least 0\.05"):
        model = tovik.SurvivalTree().fit(*veteran)
    assert model.status_ == status and model.n_leaves_ == 1


@pytest.mark.parametrize("call", [
    pytest.param(lambda model, X, y: model.fit(X, y), id="fit"),
    pytest.param(lambda model, X, y: model.fit_with_diagnostics(X, y), id="fit_with_diagnostics"),
])
def test_convergence_warning_points_at_the_users_call(monkeypatch, veteran, call):
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: fake_outcome(2, ONE_LEAF))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(tovik.SurvivalTree(), *veteran)
    [warning] = [w for w in caught if issubclass(w.category, tovik.ConvergenceWarning)]
    assert warning.filename == __file__, warning.filename


@pytest.mark.parametrize("status, trainings, explained", [(0, 2, True), (2, 1, False)])
def test_only_a_proven_single_leaf_costs_the_fit_that_explains_it(monkeypatch, veteran, status, trainings,
                                                                   explained):
    calls = []
    monkeypatch.setattr(_native, "train",
                        lambda settings, csv, progress: calls.append(settings) or fake_outcome(status, ONE_LEAF))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = tovik.SurvivalTree().fit(*veteran)
    assert len(calls) == trainings
    assert (model.best_split_gain_ is not None) == explained


def test_fit_raises_when_the_trainer_returns_no_tree(monkeypatch, veteran):
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: fake_outcome(1, []))
    with pytest.raises(RuntimeError, match="found no tree"):
        tovik.SurvivalTree().fit(*veteran)


ONE_LEAF = [{"prediction": 0, "loss": 0.1, "complexity": 0.01}]


@pytest.mark.parametrize(
    "params, named, unnamed",
    [
        pytest.param({"time_limit": 1, "regularization": 0.01, "max_thresholds": 15},
                     ["reached the time limit of 1 s", "max_thresholds=7; now 15", "max_depth=2; now 3",
                      "regularization (now 0.01)", "time_limit, now 1 s"],
                     [], id="time_limit"),
        pytest.param({"time_limit": 5, "memory_limit": 100, "max_thresholds": 0, "max_depth": None},
                     ["reached the memory limit of 100 MiB", "max_thresholds=15; now every one",
                      "max_depth=3; now None", "memory_limit, now 100 MiB"], [], id="memory_limit_before_time"),
        pytest.param({"time_limit": 0, "memory_limit": None, "max_thresholds": 1, "max_depth": 1},
                     ["stopped with work left", "time_limit, now none", "memory_limit, now none"],
                     ["max_thresholds", "max_depth"], id="nothing_left_to_shrink_but_regularization"),
    ],
)
def test_unfinished_search_warning_names_the_settings_to_change(monkeypatch, veteran, params, named, unnamed):
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: fake_outcome(2, ONE_LEAF))
    with pytest.warns(tovik.ConvergenceWarning) as caught:
        tovik.SurvivalTree(**params).fit(*veteran)
    message = str(caught[0].message)
    assert all(part in message for part in named), message
    assert not any(part in message for part in unnamed), message


def physical_memory_mib():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2**20


@pytest.mark.parametrize(
    "memory_limit, expected",
    [
        pytest.param("auto", lambda sent: 0 < sent <= physical_memory_mib() // 2, id="auto_is_at_most_half"),
        pytest.param(None, lambda sent: sent == 0, id="none_is_no_limit"),
        pytest.param(0, lambda sent: sent == 0, id="zero_is_no_limit"),
        pytest.param(512, lambda sent: sent == 512, id="mebibytes"),
    ],
)
def test_memory_limit_reaches_the_trainer_in_mebibytes(monkeypatch, veteran, memory_limit, expected):
    sent = {}
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: sent.update(settings) or fake_outcome(0, ONE_LEAF))
    model = tovik.SurvivalTree(memory_limit=memory_limit).fit(*veteran)
    assert expected(sent["memory_limit"])
    assert model.get_params()["memory_limit"] == memory_limit


# --- the real trainer ----------------------------------------------------------------------

@needs_native
def test_fit_stopped_at_a_fractional_time_limit_reports_one_gap_everywhere():
    X, y = load_dataset("gbsg.csv")
    with pytest.warns(tovik.ConvergenceWarning, match=r"reached the time limit of 0\.5 s \(status 2\)") as caught:
        model = tovik.SurvivalTree(max_depth=5, min_samples_leaf=1, regularization=0.0001, time_limit=0.5).fit(X, y)
    assert model.status_ == 2
    assert 0.5 <= model.training_time_ < 1.0, "the half second reached the trainer unrounded"
    assert len(model.apply(X)) == len(X)
    # the returned tree is the upper bound, and the gap is measured from it in the attributes and the warning
    assert model.upper_bound_ == model.objective_
    assert model.gap_ == pytest.approx(model.objective_ - model.lower_bound_) and model.gap_ >= 0
    stated = re.search(r"objective (\S+); the optimum is at least (\S+) \(gap (\S+)\)", str(caught[0].message))
    assert float(stated[1]) == pytest.approx(model.objective_, rel=1e-5)
    assert float(stated[2]) == pytest.approx(model.lower_bound_, rel=1e-5)
    assert float(stated[3]) == pytest.approx(model.gap_, rel=1e-2)
    # however early the search stopped, its tree is at least as good as the greedy one it started from
    assert model.objective_ <= model.greedy_objective_ + 1e-6


def objective_cases():
    veteran_X, veteran_y = load_dataset("veteran.csv")
    lung_X, lung_y = load_dataset("lung_coarse.csv")
    return [
        pytest.param(veteran_X, veteran_y, {"max_depth": 2, "regularization": 0.001}, id="veteran_two_levels"),
        pytest.param(with_missing_values(veteran_X), veteran_y, {"max_depth": 2, "regularization": 0.001},
                     id="veteran_missing_values"),
        pytest.param(veteran_X, veteran_y, {"max_depth": 3, "regularization": 0.002, "rule_list": True},
                     id="veteran_rule_list"),
        pytest.param(lung_X, lung_y, {"max_depth": 2, "regularization": 0.002}, id="lung_coarse_missing_values"),
        pytest.param(numbers_as_text(with_missing_values(veteran_X)), veteran_y, {"max_depth": 2, "regularization": 0.001},
                     id="veteran_numbers_as_text"),
        pytest.param(veteran_X, veteran_y, {"max_depth": 2, "regularization": 0.001, "horizon": "q70"},
                     id="veteran_horizon_percentile"),
        # lung's times are whole numbers: 200.5 falls between two of them
        pytest.param(lung_X, lung_y, {"max_depth": 2, "regularization": 0.002, "horizon": 200.5},
                     id="lung_coarse_horizon_between_times"),
    ]


@needs_native
@pytest.mark.parametrize("X, y, params", objective_cases())
def test_fit_objective_equals_leaf_losses_recomputed_on_the_training_data(X, y, params):
    model = tovik.SurvivalTree(**params).fit(X, y)
    recomputed = tovik.leaf_losses(y, model.apply(X), horizon=model.horizon_)
    reported = {leaf_id: None for leaf_id in model.leaf_order()}
    assert set(recomputed) == set(reported), "training rows must reach exactly the tree's leaves"
    for leaf in tovik.tree.leaves(model._nodes[0]):
        assert recomputed[leaf.leaf_id] == pytest.approx(leaf.loss, abs=1e-5)
    assert model.status_ == 0
    assert model.objective_ == pytest.approx(sum(recomputed.values()) + params["regularization"] * model.n_leaves_, abs=1e-5)
    assert model.objective_ == pytest.approx(model.upper_bound_, abs=1e-5)
    assert model.lower_bound_ == pytest.approx(model.upper_bound_, abs=1e-6)
    assert sum(s.n_samples for s in model.leaves_.values()) == len(X)


@needs_native
def test_fit_gives_one_tree_from_frame_array_and_duration_columns(veteran):
    X, y = veteran
    numeric = X[["karno", "diagtime", "age", "prior"]]
    params = {"max_depth": 2, "regularization": 0.002}
    from_frame = tovik.SurvivalTree(**params).fit(numeric, y)
    from_array = tovik.SurvivalTree(**params).fit(numeric.to_numpy(), y)
    from_columns = tovik.SurvivalTree(**params).fit(
        numeric.assign(dead=y["event"], days=y["time"]), duration_col="days", event_col="dead"
    )
    assert from_array.feature_names_in_.tolist() == ["x0", "x1", "x2", "x3"]
    assert same_partition(from_frame.apply(numeric), from_columns.apply(numeric))
    assert same_partition(from_frame.apply(numeric), from_array.apply(numeric.to_numpy()))
    assert from_frame.objective_ == from_array.objective_ == from_columns.objective_


@needs_native
@pytest.mark.filterwarnings("ignore:X has values that training did not see")
def test_missing_and_unseen_values_follow_their_recorded_sides(veteran, veteran_tree):
    X, _ = veteran
    tree = veteran_tree.trees_[0]
    assert (tree["name"], tree["true"]["name"]) == ("karno", "celltype"), "the rows below must meet both splits"
    new = pd.concat([X.head(3)] * 2, ignore_index=True)
    new["karno"] = [np.nan, 90.0, 90.0, np.nan, 90.0, 20.0]
    new["celltype"] = pd.Series(["squamous", "never seen", None, "NA", "squamous", "large"], dtype=object)
    expected = [walk(tree, row) for _, row in new.iterrows()]
    assert veteran_tree.apply(new).tolist() == expected
    assert len(set(expected)) >= 3


@needs_native
def test_median_is_where_the_curve_reaches_exactly_one_half_and_survives_saving():
    # 12 events one by one among 24 samples: the curve is exactly 1/2 at time 12, where its float
    # product reads 0.5000000000000001
    X = pd.DataFrame({"x": np.zeros(24)})
    y = tovik.Surv.from_arrays(np.arange(24) < 12, np.arange(1.0, 25.0))
    model = tovik.SurvivalTree(max_depth=1).fit(X, y)
    assert model.leaves_[0].survival[11] > 0.5
    assert model.predict_median_survival_time(X[:1]).tolist() == [12.0]
    saved = tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict())))
    assert saved.predict_median_survival_time(X[:1]).tolist() == [12.0]


@needs_native
@pytest.mark.parametrize("horizon", [None, "q50"])
def test_leaf_curves_equal_lifelines_estimates_of_the_leaf_samples(veteran, veteran_tree, horizon):
    # a horizon changes the loss, not what a leaf predicts: its whole curve, past the horizon too
    X, y = veteran
    if horizon is not None:
        veteran_tree = sklearn.base.clone(veteran_tree).set_params(horizon=horizon).fit(X, y)
    leaf_ids = veteran_tree.apply(X)
    times = veteran_tree.unique_times_
    np.testing.assert_array_equal(times, np.unique(y["time"]))
    for leaf_id, summary in veteran_tree.leaves_.items():
        members = leaf_ids == leaf_id
        kaplan_meier = lifelines.KaplanMeierFitter().fit(y["time"][members], y["event"][members])
        nelson_aalen = lifelines.NelsonAalenFitter(nelson_aalen_smoothing=False).fit(y["time"][members], y["event"][members])
        np.testing.assert_allclose(summary.survival, kaplan_meier.survival_function_at_times(times), atol=1e-8)
        np.testing.assert_allclose(summary.cumulative_hazard, nelson_aalen.cumulative_hazard_at_times(times), atol=1e-8)
        # lifelines reads its median off a floating-point curve, which can round just above a half where
        # the curve falls to exactly one half: read lifelines' curve with a rounding's slack instead
        lifelines_curve = kaplan_meier.survival_function_at_times(times).to_numpy()
        at_or_below_half = times[lifelines_curve <= 0.5 + 1e-12]
        assert summary.median_survival_time == (at_or_below_half[0] if at_or_below_half.size else np.inf)
    row = int(np.flatnonzero(leaf_ids == leaf_ids[0])[0])
    curve = veteran_tree.predict_survival_function(X.iloc[[row]])[0]
    midpoints = (times[1:] + times[:-1]) / 2
    expected = lifelines.KaplanMeierFitter().fit(y["time"][leaf_ids == leaf_ids[0]], y["event"][leaf_ids == leaf_ids[0]])
    np.testing.assert_allclose(curve(midpoints), expected.survival_function_at_times(midpoints), atol=1e-8)


@needs_native
def test_score_is_the_concordance_of_the_risk_scores(veteran, veteran_tree):
    X, y = veteran
    expected = sksurv.metrics.concordance_index_censored(y["event"], y["time"], veteran_tree.predict(X))[0]
    assert veteran_tree.score(X, y) == pytest.approx(expected, abs=1e-8)


@needs_native
def test_clone_params_and_pickle_follow_scikit_learn(veteran, veteran_tree):
    X, y = veteran
    estimator = tovik.SurvivalTree(max_depth=1, regularization=0.02)
    twin = sklearn.base.clone(estimator)
    assert twin.get_params() == estimator.get_params() and twin is not estimator
    assert twin.set_params(max_depth=3) is twin and twin.max_depth == 3
    with pytest.raises(ValueError, match="Invalid parameter 'depth'"):
        twin.set_params(depth=4)
    restored = pickle.loads(pickle.dumps(veteran_tree))
    np.testing.assert_array_equal(restored.predict_survival_function(X, return_array=True),
                                  veteran_tree.predict_survival_function(X, return_array=True))
    assert not hasattr(sklearn.base.clone(veteran_tree), "trees_")


@needs_native
def test_to_dict_survives_a_json_round_trip(veteran, veteran_tree):
    X, _ = veteran
    restored = tovik.SurvivalTree.from_dict(json.loads(json.dumps(veteran_tree.to_dict())))
    assert restored.apply(X).tolist() == veteran_tree.apply(X).tolist()
    np.testing.assert_array_equal(restored.predict(X), veteran_tree.predict(X))
    assert restored.export_text() == veteran_tree.export_text()
    assert restored.get_params() == veteran_tree.get_params()
    with pytest.raises(ValueError, match="not a saved tovik.SurvivalTree"):
        tovik.SurvivalTree.from_dict({"trees": []})


@needs_native
@pytest.mark.parametrize("horizon, read", [
    pytest.param(None, lambda time: None, id="none"),
    pytest.param("q90", lambda time: np.percentile(time, 90), id="percentile"),
    pytest.param(150.5, lambda time: 150.5, id="time"),
    pytest.param(1e6, lambda time: time.max(), id="past_the_last_time"),
])
def test_horizon_is_read_on_the_training_times_and_kept_by_a_save(veteran, horizon, read):
    X, y = veteran
    model = tovik.SurvivalTree(max_depth=2, regularization=0.001, horizon=horizon).fit(X, y)
    assert model.horizon_ == (None if horizon is None else pytest.approx(read(y["time"])))
    restored = tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict())))
    assert restored.horizon_ == model.horizon_ and restored.get_params() == model.get_params()
    restored = pickle.loads(pickle.dumps(model))
    assert restored.horizon_ == model.horizon_ and restored.horizon == horizon
    if horizon == 1e6:  # the whole follow-up, as without a horizon
        whole = tovik.SurvivalTree(max_depth=2, regularization=0.001, horizon=None).fit(X, y)
        assert (model.trees_, model.objective_) == (whole.trees_, whole.objective_)


@needs_native
def test_export_text_shows_every_rule_and_leaf(veteran_tree):
    text = veteran_tree.export_text()
    assert text.splitlines()[0].startswith(f"# survival tree 1 of 1: {veteran_tree.n_leaves_} leaves, objective ")
    assert "if karno >= " in text and 'celltype == "' in text
    for leaf_id, summary in veteran_tree.leaves_.items():
        assert f"leaf {leaf_id}: {summary.n_samples} samples, {summary.n_events} events, median survival " in text


@needs_native
@pytest.mark.parametrize("data_set", ["veteran.csv", "lung_coarse.csv", "gbsg.csv"])
@pytest.mark.filterwarnings("ignore:X has missing values")
def test_auto_regularization_is_a_fraction_of_the_trainers_single_leaf_loss(data_set):
    X, y = load_dataset(data_set)
    single_leaf = tovik.SurvivalTree(max_depth=0, regularization=0.0).fit(X, y)
    written = io.StringIO()
    with contextlib.redirect_stdout(written):
        auto = tovik.SurvivalTree(max_depth=1, verbose=1).fit(X, y)
    fraction = tovik.estimator.AUTO_REGULARIZATION_FRACTION * min(
        1.0, np.sqrt(tovik.estimator.AUTO_REGULARIZATION_ROWS / len(y)))
    assert auto.regularization_ == pytest.approx(fraction * single_leaf.loss_, rel=1e-5)
    assert f"({fraction * 100:.3g} % of the loss of a single leaf)" in written.getvalue()
    assert auto.objective_ == pytest.approx(auto.loss_ + auto.n_leaves_ * auto.regularization_, rel=1e-5)
    assert auto.get_params()["regularization"] == "auto"
    assert tovik.SurvivalTree(max_depth=1, regularization=0.02).fit(X, y).regularization_ == 0.02


@needs_native
def test_auto_regularization_shrinks_with_the_rows_only_beyond_its_threshold(veteran):
    """Stacking copies of a table leaves the single leaf's loss per sample unchanged, so the penalty
    relative to that loss shows the share: the same for any table up to the threshold of rows, then
    halved by four times the rows."""
    X, y = veteran
    rows = tovik.estimator.AUTO_REGULARIZATION_ROWS

    def share(copies, n_rows):
        stacked_X = pd.concat([X.iloc[:n_rows]] * copies, ignore_index=True)
        stacked_y = np.concatenate([y[:n_rows]] * copies)
        auto = tovik.SurvivalTree(max_depth=0).fit(stacked_X, stacked_y)
        single_leaf = tovik.SurvivalTree(max_depth=0, regularization=0.0).fit(stacked_X, stacked_y)
        return auto.regularization_ / single_leaf.loss_

    small, at_threshold = share(1, rows // 4), share(4, rows // 4)
    assert small == pytest.approx(tovik.estimator.AUTO_REGULARIZATION_FRACTION, rel=1e-5)
    assert at_threshold == pytest.approx(small, rel=1e-5)
    assert share(16, rows // 4) == pytest.approx(small / 2, rel=1e-5)


@needs_native
def test_a_single_leaf_says_which_penalty_would_split_it(veteran):
    X, y = veteran
    alone = tovik.SurvivalTree(max_depth=2, regularization=0.05).fit(X, y)
    assert alone.n_leaves_ == 1 and 0 < alone.best_split_gain_ < 0.05
    note = alone.export_text().splitlines()[1]
    assert note.startswith("# a single leaf: no split lowered the loss by more than the penalty of a leaf, 0.05")
    assert f"below {alone.best_split_gain_:.4g} gives two leaves or more" in note
    below = tovik.SurvivalTree(max_depth=2, regularization=0.99 * alone.best_split_gain_).fit(X, y)
    assert below.n_leaves_ >= 2 and below.best_split_gain_ is None and "a single leaf" not in below.export_text()
    assert "a single leaf" in tovik.SurvivalTree.from_dict(json.loads(json.dumps(alone.to_dict()))).export_text()
    written = io.StringIO()
    with contextlib.redirect_stdout(written):
        tovik.SurvivalTree(max_depth=0, verbose=1).fit(X, y)
    assert "penalty per leaf: " in written.getvalue()
    assert written.getvalue().rstrip().endswith("max_depth=0 allows no split")


@needs_native
def test_fit_reports_no_tree_below_an_impossible_upper_bound(veteran, capfd):
    with pytest.raises(RuntimeError, match="found no tree.*upperbound=0.001"):
        tovik.SurvivalTree(max_depth=1, upperbound=0.001).fit(*veteran)
    assert capfd.readouterr().out == ""


def bad_fit_cases():
    X, y = load_dataset("veteran.csv")
    event, time = y["event"], y["time"]

    def raw_y(event_values, time_values):
        raw = np.empty(len(event_values), dtype=[("event", bool), ("time", float)])
        raw["event"], raw["time"] = event_values, time_values
        return raw

    def edited(column, row, value, dtype=object):
        copy = X.copy()
        copy[column] = copy[column].astype(dtype)
        copy.loc[copy.index[row], column] = value
        return copy

    codes = X.assign(grade=pd.Series(["1", "01", "x"] * 46, dtype=object)[: len(X)].to_numpy())
    default = {}
    return [
        pytest.param(X, raw_y(np.zeros(len(X), bool), time), default, ValueError, "no events in y", id="all_censored"),
        pytest.param(X, raw_y(np.ones(len(X), bool), time), default, ValueError, "no censored sample", id="all_events"),
        pytest.param(X, raw_y(event, np.r_[-1.0, time[1:]]), default, ValueError, r"time must be >= 0; row 0 has -1.0",
                     id="negative_time"),
        pytest.param(X, raw_y(event, np.r_[time[:3], np.nan, time[4:]]), default, ValueError,
                     "time must be finite; row 3 has nan", id="missing_time"),
        pytest.param(X.iloc[:-1], y, default, ValueError, "X has 136 rows but y has 137", id="length_mismatch"),
        pytest.param(X, time, default, ValueError, "structured array", id="plain_y"),
        pytest.param(X.iloc[:, :0], y, default, ValueError, "no feature columns", id="no_features"),
        pytest.param(X.rename(columns={"celltype": "cell,type"}), y, default, ValueError,
                     "column name 'cell,type' contains a comma", id="comma_in_a_column_name"),
        pytest.param(X.rename(columns={"age": "age\nyears"}), y, default, ValueError, "contains a line break",
                     id="line_break_in_name"),
        pytest.param(edited("karno", 2, np.inf, float), y, default, ValueError, "'karno' must be finite or missing; row 2",
                     id="infinite_feature"),
        pytest.param(codes, y, default, ValueError, "'grade' has the values '01' and '1', which read as the same number",
                     id="two_spellings_of_one_number"),
        pytest.param(X.assign(day=pd.Timestamp("2020-01-01")), y, default, ValueError, "dates", id="date_feature"),
        pytest.param(X.assign(code=np.arange(len(X), dtype=np.int64) + 2**53), y, default, ValueError,
                     r"feature 'code' has the integer 9007199254740993 in row 1, beyond \+-2\*\*53",
                     id="int64_beyond_double"),
        pytest.param(X.assign(code=np.r_[np.zeros(len(X) - 1, np.int64), -(2**53) - 1]), y, default, ValueError,
                     rf"feature 'code' has the integer -9007199254740993 in row {len(X) - 1}", id="int64_below_double"),
        pytest.param(X.assign(code=np.r_[np.zeros(3, np.uint64), np.uint64(2**64 - 1), np.zeros(len(X) - 4, np.uint64)]),
                     y, default, ValueError, "feature 'code' has the integer 18446744073709551615 in row 3",
                     id="uint64_beyond_double"),
        pytest.param(X.assign(code=pd.array([None, 2**53 + 1] + [1] * (len(X) - 2), dtype="Int64")), y, default,
                     ValueError, "feature 'code' has the integer 9007199254740993 in row 1", id="nullable_int_beyond_double"),
        pytest.param(X.assign(code=[str(-(2**60))] + ["1"] * (len(X) - 1)), y, default, ValueError,
                     "feature 'code' has the integer -1152921504606846976 in row 0", id="integer_text_beyond_double"),
        pytest.param(X, y, {"max_depth": -1}, ValueError, "max_depth must be None or an integer >= 0 and <= 254; got -1",
                     id="negative_depth"),
        pytest.param(X, y, {"regularization": "0.1"}, ValueError, "regularization must be \"auto\" or a finite number", id="text_penalty"),
        pytest.param(X, y, {"max_depth": "3"}, TypeError, "max_depth must be None or an integer >= 0 and <= 254; got '3'",
                     id="text_depth_is_type_error"),
        pytest.param(X, y, {"regularization": -0.5}, ValueError, "regularization must be \"auto\" or a finite number >= 0.0",
                     id="negative_penalty"),
        pytest.param(X, y, {"precision_limit": 18}, ValueError, "precision_limit must be an integer >= 0 and <= 17",
                     id="precision_beyond_double"),
        pytest.param(X, y, {"time_limit": -0.5}, ValueError, "time_limit must be a finite number >= 0.0",
                     id="negative_time_limit"),
        pytest.param(X, y, {"worker_limit": 0}, ValueError, "worker_limit must be an integer >= 1", id="no_workers"),
        pytest.param(X, y, {"max_thresholds": -1}, ValueError, "max_thresholds must be an integer >= 0; got -1",
                     id="negative_thresholds"),
        pytest.param(X, y, {"memory_limit": "half"}, ValueError,
                     "memory_limit must be \"auto\", None or an integer >= 0 and <= 4294967295 \\(MiB; 0 means none\\); "
                     "got 'half'", id="unknown_memory_word"),
        pytest.param(X, y, {"memory_limit": 1.5}, TypeError, "memory_limit must be \"auto\", None or an integer",
                     id="fractional_memory_is_type_error"),
        pytest.param(X, y, {"memory_limit": -1}, ValueError, "memory_limit must be \"auto\", None or an integer",
                     id="negative_memory"),
        pytest.param(X, y, {"model_limit": 0}, ValueError, "model_limit must be an integer >= 1", id="no_models"),
        pytest.param(X, y, {"rule_list": "yes"}, ValueError, "rule_list must be True or False", id="text_flag"),
        pytest.param(X, y, {"verbose": "loud"}, TypeError, "verbose must be None, a bool or an integer >= 0",
                     id="text_verbosity"),
        pytest.param(X, y, {"handle_unknown": "raise"}, ValueError,
                     "handle_unknown must be one of 'warn', 'error', 'ignore'; got 'raise'", id="unknown_handling"),
        pytest.param(X, y, {"reference_LB": True}, ValueError, "reference_LB needs path_to_labels", id="labels_without_path"),
        *[pytest.param(X, y, {"horizon": horizon}, InvalidParameterError,
                       "horizon must be None, a time > 0 or a percentile of the training times such as \"q90\"",
                       id=f"horizon_{name}")
          for name, horizon in [("q0", "q0"), ("beyond_q100", "q100.5"), ("other_letter", "p90"), ("text_time", "90"),
                                ("signed_percentile", "q-5"), ("zero", 0), ("negative", -3.0), ("nan", np.nan),
                                ("flag", True), ("list", [90])]],
        pytest.param(X, y, {"horizon": 1}, InvalidParameterError,
                     "horizon 1 lies at or before the first training time, 1, so the loss would integrate over nothing",
                     id="horizon_at_the_first_time"),
        pytest.param(X, y, {"horizon": "q0.1"}, InvalidParameterError,
                     "horizon \"q0.1\", the time 1, lies at or before the first training time, 1,",
                     id="horizon_percentile_at_the_first_time"),
        pytest.param(X, y, {"reference_LB": True, "path_to_labels": "/nonexistent/labels.csv"}, FileNotFoundError,
                     "path_to_labels='/nonexistent/labels.csv'", id="missing_label_file"),
    ]


@needs_native
@pytest.mark.parametrize("max_thresholds", [15, 3, None], ids=["15", "3", "default"])
def test_fit_splits_numeric_columns_only_at_the_thresholds_kept(max_thresholds):
    X, y = load_dataset("gbsg.csv")
    given = {} if max_thresholds is None else {"max_thresholds": max_thresholds}
    model = tovik.SurvivalTree(max_depth=2, regularization=0.001, **given).fit(X, y)
    kept = reference.binarize(reference.load_data("gbsg.csv"), max_thresholds=model.max_thresholds,
                              threshold_placement="supervised", minimum_captured_points=model.min_samples_leaf)
    splits = checks.numeric_splits(model.trees_[0])
    assert splits and splits <= checks.kept_thresholds(kept)
    assert model.status_ == 0


@needs_native
def test_integers_beyond_32_bits_are_split_and_routed_exactly():
    rows = np.arange(40)
    event = rows % 2 == 1
    X = pd.DataFrame({"code": 3 * 10**9 + 10 * event.astype(np.int64) + rows % 3})
    y = tovik.Surv.from_arrays(event, np.where(event, 5.0, 50.0) + rows)
    model = tovik.SurvivalTree(max_depth=1, min_samples_leaf=3, time_limit=60.5).fit(X, y)
    split = model.trees_[0]
    assert split["type"] == "integral" and split["reference"] in set(X["code"].tolist())
    assert same_partition(model.apply(X), (X["code"] >= split["reference"]).to_numpy())
    assert model.objective_ == pytest.approx(sum(tovik.leaf_losses(y, model.apply(X), horizon=model.horizon_).values()) + model.regularization_ * 2,
                                             abs=1e-5)


@needs_native
@pytest.mark.parametrize("X, y, params, error, match", bad_fit_cases())
def test_fit_rejects_bad_input_and_recovers(X, y, params, error, match, veteran, capfd):
    with pytest.raises(error, match=match):
        tovik.SurvivalTree(**params).fit(X, y)
    good = tovik.SurvivalTree(max_depth=1).fit(*veteran)
    assert good.status_ == 0 and good.n_leaves_ >= 1
    capfd.readouterr()  # the trainer reports a missing label file on standard output


@pytest.mark.parametrize(
    "kwargs, match",
    [
        pytest.param({"duration_col": "time"}, "must be given together", id="duration_without_event"),
        pytest.param({"duration_col": "time", "event_col": "status"}, "no column 'status'", id="unknown_event_column"),
        pytest.param({}, "y is required", id="no_target"),
    ],
)
def test_fit_in_dataframe_style_names_its_columns(kwargs, match):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "event": [1, 0, 1], "time": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match=match):
        tovik.SurvivalTree().fit(frame, **kwargs)


@needs_native
def test_fits_from_two_threads_take_turns_with_their_own_settings():
    # The trainer runs one training at a time and keeps its settings between calls: the package makes a
    # second thread wait for the first, and each fit keeps its own settings.
    import threading

    X, y = load_dataset("gbsg.csv")
    start = threading.Barrier(2)
    fitted, errors = {}, []

    def fit(max_depth):
        try:
            start.wait()
            fitted[max_depth] = tovik.SurvivalTree(max_depth=max_depth, regularization=0.001).fit(X, y)
        except Exception as error:  # reported below, with the thread's settings
            errors.append((max_depth, error))

    threads = [threading.Thread(target=fit, args=(depth,)) for depth in (1, 3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert fitted[1].depth_ <= 1 < fitted[3].depth_ <= 3
    assert fitted[1].status_ == fitted[3].status_ == 0


# --- scikit-learn and scikit-survival around the estimator -----------------------------------

def largest_time_in_training(y, n_splits=3):
    """Shuffled folds whose training part holds the latest time: scikit-survival's censoring estimate
    cannot be evaluated beyond the training follow-up."""
    latest = int(np.argmax(y["time"]))
    folds = sklearn.model_selection.KFold(n_splits, shuffle=True, random_state=0).split(np.zeros(len(y)))
    return [(np.append(train, test[test == latest]), test[test != latest]) for train, test in folds]


@needs_native
@pytest.mark.filterwarnings("ignore:X has missing values")
def test_grid_search_over_a_pipeline_picks_the_best_scored_candidate(veteran):
    X, y = veteran
    X = with_missing_values(X)
    impute = sklearn.compose.make_column_transformer(
        (sklearn.impute.SimpleImputer(strategy="median"), ["karno"]), remainder="passthrough",
        verbose_feature_names_out=False,
    ).set_output(transform="pandas")
    pipeline = sklearn.pipeline.make_pipeline(impute, tovik.SurvivalTree(max_depth=1))
    search = sklearn.model_selection.GridSearchCV(
        pipeline, {"survivaltree__regularization": [0.5, 0.002]}, cv=largest_time_in_training(y), error_score="raise"
    ).fit(X, y)
    scores = search.cv_results_["mean_test_score"]
    assert np.isfinite(scores).all() and scores[0] != scores[1]
    assert search.best_params_["survivaltree__regularization"] == [0.5, 0.002][int(np.argmax(scores))]
    assert search.best_estimator_[-1].feature_names_in_.tolist() == ["karno", "trt", "celltype", "diagtime", "age", "prior"]


@needs_native
def test_cross_val_score_and_the_scikit_survival_scorers_score_every_fold(veteran):
    X, y = veteran
    folds = largest_time_in_training(y)
    times = np.percentile(y["time"], [25, 50, 75])
    estimators = [
        tovik.SurvivalTree(max_depth=1),
        sksurv.metrics.as_integrated_brier_score_scorer(tovik.SurvivalTree(max_depth=1), times),
        sksurv.metrics.as_concordance_index_ipcw_scorer(tovik.SurvivalTree(max_depth=1), tau=times[-1]),
    ]
    for estimator in estimators:
        scores = sklearn.model_selection.cross_val_score(estimator, X, y, cv=folds, error_score="raise")
        assert np.isfinite(scores).all() and len(scores) == 3, (estimator, scores)
    train, test = folds[0]
    tree = tovik.SurvivalTree(max_depth=1).fit(X.iloc[train], y[train])
    curves = tree.predict_survival_function(X.iloc[test], return_array=True)
    expected = sksurv.metrics.integrated_brier_score(y[train], y[test], curves[:, np.searchsorted(tree.unique_times_, times, "right") - 1], times)
    ibs_scorer = sksurv.metrics.as_integrated_brier_score_scorer(tovik.SurvivalTree(max_depth=1), times)
    assert ibs_scorer.fit(X.iloc[train], y[train]).score(X.iloc[test], y[test]) == pytest.approx(-expected)


def test_tags_declare_a_target_missing_values_and_text():
    tags = tovik.SurvivalTree().__sklearn_tags__()
    assert tags.target_tags.required
    assert tags.input_tags.allow_nan and tags.input_tags.string and tags.input_tags.categorical


@pytest.mark.parametrize(
    "max_depth, depth_budget",
    [pytest.param(3, 4, id="default"), pytest.param(0, 1, id="single_leaf"), pytest.param(None, 0, id="unlimited")],
)
def test_max_depth_counts_split_levels_for_the_trainer(monkeypatch, veteran, max_depth, depth_budget):
    calls = []
    monkeypatch.setattr(_native, "train", lambda settings, csv, progress: calls.append(settings) or fake_outcome(0, ONE_LEAF))
    tovik.SurvivalTree(max_depth=max_depth, min_samples_leaf=3).fit(*veteran)
    sent = calls[0]  # a single leaf then asks for the best split, at depth budget 2
    assert (sent["depth_budget"], sent["minimum_captured_points"]) == (depth_budget, 3)
    assert sent["verbose"] is False and sent["model"] == ""


# --- column kinds, leaf numbers, missing values ------------------------------------------------

def stage_data(stage_column):
    """Stage 2 lives shortest, stages 1 and 3 long: only an equality split parts stage 2 from the others."""
    rows = np.arange(60)
    stage = rows % 3 + 1
    time = np.where(stage == 2, 5.0 + rows, 200.0 + rows)
    return pd.DataFrame({"stage": stage_column(stage)}), tovik.Surv.from_arrays(rows % 5 != 0, time)


@needs_native
@pytest.mark.parametrize(
    "stage_column, text",
    [
        pytest.param(pd.Categorical, "2", id="categorical_of_integers"),
        pytest.param(lambda s: pd.Categorical([None] + s[1:].tolist()), "2", id="categorical_of_integers_and_missing"),
        pytest.param(lambda s: pd.Categorical(s.astype(float)), "2.0", id="categorical_of_floats"),
        pytest.param(lambda s: pd.Series(s.astype(str), dtype="string"), "2", id="string_dtype"),
    ],
)
def test_categories_that_look_like_numbers_are_split_by_equality(stage_column, text):
    X, y = stage_data(stage_column)
    model = tovik.SurvivalTree(max_depth=1, min_samples_leaf=3).fit(X, y)
    assert model.feature_kinds_ == ["text"]
    assert {k: model.trees_[0][k] for k in ("relation", "type", "reference")} == {
        "relation": "==", "type": "categorical", "reference": text}
    assert f'if stage == "{text}":' in model.export_text()
    assert same_partition(model.apply(X), (X["stage"].astype(str) == text).to_numpy())
    restored = tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict())))
    assert restored.apply(X).tolist() == model.apply(X).tolist()


def leaf_numbers_everywhere(model, X):
    """The leaf numbers of the first tree as apply, leaves_, leaf_order, export_text, trees_ and to_dict give them."""
    return {
        "apply": sorted(set(model.apply(X).tolist())),
        "leaves_": sorted(model.leaves_),
        "leaf_order": model.leaf_order(),
        "export_text": [int(n) for n in re.findall(r"leaf (\d+):", model.export_text())],
        "trees_": tovik.tree.leaf_numbers(model.trees_[0]),
        "to_dict": [entry["id"] for entry in model.to_dict()["leaves"]],
    }


@needs_native
def test_leaves_are_numbered_from_left_to_right_the_same_on_every_fit(veteran):
    X, y = veteran
    first, second = (tovik.SurvivalTree(max_depth=2, regularization=0.001).fit(X, y) for _ in range(2))
    numbers = leaf_numbers_everywhere(first, X)
    expected = list(range(first.n_leaves_))
    assert all(sorted(found) == expected for found in numbers.values()), numbers
    assert numbers["leaf_order"] == numbers["export_text"] == numbers["trees_"] == expected
    assert leaf_numbers_everywhere(second, X) == numbers
    assert second.apply(X).tolist() == first.apply(X).tolist()


@needs_native
def test_each_of_several_trees_is_numbered_on_its_own():
    # pairs of samples told apart by a or by b with equal objectives: two optimal trees
    rows = [(int(c < 2 if t <= 5 else c == 2), int(c != 1 if t <= 5 else c == 1), int(t != 10 or c != 0), t)
            for t in range(1, 11) for c in range(3)]
    data = pd.DataFrame(rows, columns=["a", "b", "event", "time"])
    model = tovik.SurvivalTree(max_depth=1, min_samples_leaf=1, regularization=0.001, model_limit=3).fit(
        data, duration_col="time", event_col="event")
    assert len(model.trees_) == 2
    for index, tree in enumerate(model.trees_):
        assert tovik.tree.leaf_numbers(tree) == [0, 1]
        assert re.findall(r"leaf (\d+):", model.export_text(index)) == ["0", "1"]
    # the second tree's leaf 0 is not the first tree's: only the first keeps training curves
    assert "samples" in model.export_text(0) and "samples" not in model.export_text(1)


def test_a_version_1_save_reads_with_the_new_names_and_leaf_numbers():
    model = toy_model()  # saved with depth_budget 3 and the trainer's leaf numbers 11 to 14
    assert model.get_params()["max_depth"] == 2 and "depth_budget" not in model.get_params()
    # saved before the horizon existed: trained over the whole follow-up, whatever today's default
    assert model.get_params()["horizon"] is None and model.horizon_ is None
    assert model.leaf_order() == sorted(model.leaves_) == tovik.tree.leaf_numbers(model.trees_[0]) == [0, 1, 2, 3]
    resaved = model.to_dict()
    assert resaved["version"] == 3 and resaved["params"]["max_depth"] == 2
    assert tovik.SurvivalTree.from_dict(resaved).leaves_.keys() == model.leaves_.keys()


@needs_native
def test_fit_warns_of_missing_values_and_export_text_says_where_they_go(veteran):
    X, y = veteran
    with pytest.warns(UserWarning, match=r"X has missing values \(celltype: 27, karno: 28\); .* side the search chose"):
        model = tovik.SurvivalTree(max_depth=2, regularization=0.001).fit(with_missing_values(X), y)
    text = model.export_text()
    # both columns had missing values: one side of every split takes them
    assert text.count("or missing") == text.count("if ") > 0


# --- output and Ctrl-C ---------------------------------------------------------------------------

# A search that cannot finish within its time limit and runs long enough for the progress line (every
# threshold kept: with the default six, gbsg at this depth is proven within the limit).
LONG_SEARCH = {"max_depth": 5, "min_samples_leaf": 1, "regularization": 0.0001, "max_thresholds": 0}


@needs_native
def test_verbose_fit_writes_its_summary_and_progress_to_sys_stdout(capfd):
    X, y = load_dataset("gbsg.csv")
    written = io.StringIO()
    with contextlib.redirect_stdout(written), pytest.warns(tovik.ConvergenceWarning):
        tovik.SurvivalTree(**LONG_SEARCH, time_limit=2.5, verbose=1).fit(X, y)
    text = written.getvalue()
    head, *progress = text.split("\r")
    assert head.startswith(f"SurvivalTree: {len(X)} samples ({int(y['event'].sum())} events, ")
    assert "max_depth=5, min_samples_leaf=1, " in head and "depth_budget" not in head
    features = re.findall(r"^  (\S+) +(numeric|text)", head, re.MULTILINE)
    assert [name for name, _ in features] == X.columns.tolist()
    assert progress, "a search of 2.5 s draws the progress line"
    for line in progress[:-1]:
        assert re.fullmatch(r"\[[#.]{20}\] +\d+\.\d s  lower bound \S+  upper bound \S+  gap \S+ *", line), line
    assert re.search(r"\n(SurvivalTree: \d+ leaves, objective \S+ \(unproven, gap \S+\))", progress[-1])
    assert capfd.readouterr().out == "", "nothing reaches the process's standard output past sys.stdout"


@needs_native
@pytest.mark.parametrize("verbose", [pytest.param(0, id="quiet"), pytest.param(None, id="default_not_a_terminal")])
def test_fit_without_verbose_writes_nothing_even_in_a_long_search(verbose, capfd):
    X, y = load_dataset("gbsg.csv")
    written = io.StringIO()
    with contextlib.redirect_stdout(written), pytest.warns(tovik.ConvergenceWarning):
        tovik.SurvivalTree(**LONG_SEARCH, time_limit=2, verbose=verbose).fit(X, y)
    assert written.getvalue() == "" and capfd.readouterr().out == ""


INTERRUPTED_FIT = """
import json, signal, sys, warnings
import pandas as pd
import tovik
data = pd.read_csv({path!r})
X, y = data.drop(columns=["event", "time"]), tovik.Surv.from_arrays(data["event"], data["time"])
model = tovik.SurvivalTree(**{params!r}, time_limit=100, verbose=0)
result = {{}}
# the handler the process started with (a child of a background job starts with Ctrl-C ignored)
before = signal.getsignal(signal.SIGINT)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print("FITTING", flush=True)
    try:
        model.fit(X, y)
        result["ended"] = "returned"
    except KeyboardInterrupt:
        result["ended"] = "KeyboardInterrupt"
result["warnings"] = [str(w.message) for w in caught if issubclass(w.category, tovik.ConvergenceWarning)]
result["status"] = getattr(model, "status_", None)
result["rows_routed"] = len(model.apply(X)) if hasattr(model, "leaves_") else 0
result["handler_restored"] = signal.getsignal(signal.SIGINT) is before
print("RESULT " + json.dumps(result), flush=True)
"""


@needs_native
def test_ctrl_c_stops_the_search_and_leaves_the_best_tree_fitted():
    script = INTERRUPTED_FIT.format(path=str(conftest_tovik.DATA / "gbsg.csv"), params=LONG_SEARCH)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "FITTING\n"
    time.sleep(1.0)  # into the search
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    result = json.loads(out.split("RESULT ", 1)[1])
    assert result["ended"] == "KeyboardInterrupt"
    assert result["status"] == 2 and result["rows_routed"] == 686
    assert len(result["warnings"]) == 1 and "was interrupted after" in result["warnings"][0]
    assert result["handler_restored"]


@needs_native
def test_diagnostic_files_are_written_by_fit_with_diagnostics_only(veteran, tmp_path):
    model_file, timing_file = tmp_path / "trees.json", tmp_path / "timing.txt"
    model = tovik.SurvivalTree(max_depth=1, regularization=0.001).fit_with_diagnostics(
        *veteran, model_file=str(model_file), timing_file=str(timing_file))
    written = json.loads(model_file.read_text())
    assert model.n_leaves_ == 2
    assert len(written) == 1 and written[0]["reference"] == model.trees_[0]["reference"]
    assert float(timing_file.read_text()) >= 0
    model_file.unlink()
    tovik.SurvivalTree(max_depth=1, regularization=0.001).fit(*veteran)
    assert not model_file.exists(), "a plain fit leaves the trainer's outputs off"
