"""Leaf statistics: the leaf table and the log-rank comparison of the leaves, checked against
lifelines and scikit-survival on trees fitted to the bundled data."""

import functools
import json
import pickle
import re
import sys
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from lifelines import KaplanMeierFitter
from lifelines.statistics import multivariate_logrank_test, pairwise_logrank_test
from lifelines.utils import median_survival_times
from sksurv.compare import compare_survival

import tovik
from tovik.nonparametric import exact_median_survival_time
from tovik.statistics import LeafComparison, adjusted_p_values, compare_leaves, leaf_rules, leaf_table
from conftest_tovik import DATA, load_dataset, needs_native, toy_model


def fit_tree(X, y, depth):
    """The one place where the tests build an estimator: ``depth`` levels of splits."""
    return tovik.SurvivalTree(max_depth=depth, regularization=0.001).fit(X, y)


@functools.lru_cache(maxsize=None)
def tree_on(name, depth):
    return fit_tree(*load_dataset(name), depth)


def lifelines_fit(y, rows, alpha=0.05):
    return KaplanMeierFitter(alpha=alpha).fit(y["time"][rows], y["event"][rows])


@needs_native
@pytest.mark.parametrize("name, depth, alpha", [("veteran.csv", 3, 0.05), ("pbc.csv", 2, 0.1)])
def test_leaf_table_equals_lifelines_on_each_leaf(name, depth, alpha):
    X, y = load_dataset(name)
    model = tree_on(name, depth)
    times = [90.0, 365.25, 2000.0]
    table = leaf_table(model, X, y, times=times, alpha=alpha)
    assert table["leaf"].tolist() == model.leaf_order()
    assert list(table.columns[-3:]) == ["S(90)", "S(365.25)", "S(2000)"]
    leaf_ids = model.apply(X)
    for _, row in table.iterrows():
        rows = leaf_ids == row["leaf"]
        fitter = lifelines_fit(y, rows, alpha)
        interval = median_survival_times(fitter.confidence_interval_).to_numpy().ravel()
        assert (row["n"], row["events"]) == (rows.sum(), y["event"][rows].sum())
        assert row["median"] == exact_median_survival_time(y["event"][rows], y["time"][rows])
        if row["median"] != fitter.median_survival_time_:  # only where the curve falls to exactly one half
            assert fitter.survival_function_at_times(row["median"]).iloc[0] == pytest.approx(0.5, abs=1e-12)
        np.testing.assert_array_equal(row[["median_lower", "median_upper"]].to_numpy(float), interval)
        np.testing.assert_allclose(row[-3:].to_numpy(float), fitter.survival_function_at_times(times), rtol=1e-12)
    assert table.attrs["alpha"] == alpha


@needs_native
def test_leaf_table_of_a_tree_with_a_horizon_reads_survival_there_unless_told_otherwise():
    X, y = load_dataset("veteran.csv")
    model = tovik.SurvivalTree(max_depth=2, regularization=0.001, horizon=150.5).fit(X, y)
    table = leaf_table(model)
    assert list(table.columns[-1:]) == ["S(150.5)"]
    leaf_ids = model.apply(X)
    for _, row in table.iterrows():
        expected = lifelines_fit(y, leaf_ids == row["leaf"]).survival_function_at_times([150.5]).iloc[0]
        assert row["S(150.5)"] == pytest.approx(expected, rel=1e-12)
    assert list(leaf_table(model, times=[30.0]).columns[-1:]) == ["S(30)"]
    whole_follow_up = tovik.SurvivalTree(max_depth=2, regularization=0.001, horizon=None).fit(X, y)
    assert not any(column.startswith("S(") for column in leaf_table(whole_follow_up).columns)


@needs_native
def test_held_out_rows_that_miss_a_leaf_leave_its_row_empty_and_it_out_of_the_test():
    X, y = load_dataset("veteran.csv")
    model = tree_on("veteran.csv", 2)
    missed = model.leaf_order()[1]
    kept = model.apply(X) != missed
    table = leaf_table(model, X[kept], y[kept], times=[30])
    empty = table.set_index("leaf").loc[missed]
    assert (empty["n"], empty["events"]) == (0, 0)
    assert empty[["median", "median_lower", "median_upper", "S(30)"]].isna().all()
    comparison = compare_leaves(model, X[kept], y[kept])
    assert (comparison.n_leaves, comparison.degrees_of_freedom) == (model.n_leaves_ - 1, model.n_leaves_ - 2)


def evaluates_true(clause, row):
    """Whether one condition of a rule holds for a row (a dict of column values, NaN if missing)."""
    clause = clause[1:-1] if clause.startswith("(") and clause.endswith(")") and " or " in clause else clause
    names = {name: f"c{j}" for j, name in enumerate(sorted(row, key=len, reverse=True))}
    scope = {names[name]: value for name, value in row.items()}
    for name, alias in names.items():
        clause = re.sub(rf"(?<![\w.\"]){re.escape(name)}(?![\w.\"])", alias, clause)
    body, missing_passes = (clause[: -len(" or missing")], True) if clause.endswith(" or missing") else (clause, False)
    if missing_passes and pd.isna(scope[re.search(r"\bc\d+\b", body).group(0)]):
        return True
    return bool(eval(body, {}, scope))


@needs_native
@pytest.mark.parametrize("name, depth", [("veteran.csv", 3), ("lung.csv", 3), ("pbc.csv", 3)])
def test_each_rule_selects_exactly_the_rows_of_its_leaf(name, depth):
    X, _ = load_dataset(name)
    model = tree_on(name, depth)
    leaf_ids = model.apply(X)
    rules = leaf_rules(model)
    for index, row in enumerate(X.to_dict("records")):
        reached = [leaf for leaf, rule in rules.items() if all(evaluates_true(c, row) for c in rule.split(" and "))]
        assert reached == [leaf_ids[index]], (row, rules)


def test_rules_read_each_path_and_name_missing_values_on_the_no_side():
    model = toy_model()
    rules = leaf_rules(model)
    assert [rules[leaf] for leaf in model.leaf_order()] == [
        'age >= 50.5 and cell == "large"',
        'age >= 50.5 and (cell != "large" or missing)',
        '(age < 50.5 or missing) and grade == "2"',
        '(age < 50.5 or missing) and (grade != "2" or missing)',
    ]


@needs_native
def test_compare_leaves_equals_lifelines_and_scikit_survival():
    X, y = load_dataset("veteran.csv")
    model = tree_on("veteran.csv", 3)
    leaf_ids = model.apply(X)
    comparison = compare_leaves(model, X, y, pairwise=True, correction="holm")

    overall = multivariate_logrank_test(y["time"], leaf_ids, y["event"])
    assert comparison.statistic == pytest.approx(overall.test_statistic, rel=1e-12)
    assert comparison.p_value == pytest.approx(overall.p_value, rel=1e-9)
    assert comparison.degrees_of_freedom == model.n_leaves_ - 1
    chi2, p_value = compare_survival(y, leaf_ids)
    assert comparison.statistic == pytest.approx(chi2, rel=1e-9)
    assert comparison.p_value == pytest.approx(p_value, rel=1e-6)

    pairs = pairwise_logrank_test(y["time"], leaf_ids, y["event"]).summary
    table = comparison.pairwise
    assert len(table) == model.n_leaves_ * (model.n_leaves_ - 1) // 2
    for _, row in table.iterrows():
        expected = pairs.loc[tuple(sorted((row["leaf_a"], row["leaf_b"])))]
        assert row["statistic"] == pytest.approx(expected["test_statistic"], rel=1e-12)
        assert row["p_value"] == pytest.approx(expected["p"], rel=1e-9)
    np.testing.assert_array_equal(table["p_adjusted"], adjusted_p_values(table["p_value"], "holm"))
    assert "held-out" in repr(comparison) and "held-out" in compare_leaves.__doc__


@pytest.mark.parametrize("correction, expected", [
    ("holm", [0.04, 0.09, 0.09, 0.20]),
    ("bonferroni", [0.04, 0.16, 0.12, 0.80]),
    ("bh", [0.04, 0.16 / 3, 0.16 / 3, 0.20]),
    (None, [0.01, 0.04, 0.03, 0.20]),
])
def test_adjusted_p_values(correction, expected):
    np.testing.assert_allclose(adjusted_p_values([0.01, 0.04, 0.03, 0.20], correction), expected, rtol=1e-12)


@needs_native
@pytest.mark.parametrize("call, message", [
    (lambda m, X, y: compare_leaves(m, X, y, correction="sidak"), "correction must be one of"),
    (lambda m, X, y: leaf_table(m, X, y, alpha=1.5), "alpha must be"),
    (lambda m, X, y: leaf_table(m, X, y, times=[-1]), "times must be finite and >= 0"),
    (lambda m, X, y: leaf_table(m, X, y[:-1]), "X has 137 rows but y has 136"),
])
def test_bad_arguments_are_refused(call, message):
    X, y = load_dataset("veteran.csv")
    with pytest.raises(ValueError, match=message):
        call(tree_on("veteran.csv", 2), X, y)


def test_statistics_without_lifelines_say_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "lifelines", None)
    with pytest.raises(ImportError, match="pip install lifelines"):
        leaf_table(toy_model(), pd.DataFrame({"age": [1.0], "cell": ["a"], "grade": ["2"]}),
                   tovik.Surv.from_arrays([1], [1.0]))


def test_statistics_need_a_fitted_tree():
    X, y = pd.DataFrame({"a": [1.0, 2.0]}), tovik.Surv.from_arrays([1, 0], [1.0, 2.0])
    for function in (leaf_table, compare_leaves, lambda model, *_: leaf_rules(model)):
        with pytest.raises(tovik.NotFittedError):
            function(tovik.SurvivalTree(), X, y)


@needs_native
@pytest.mark.parametrize("how", ["fitted", "pickled", "saved"])
def test_without_rows_a_tree_describes_its_training_rows_from_the_counts_it_keeps(how):
    X, y = load_dataset("veteran.csv")
    model = tree_on("veteran.csv", 2)
    kept = {
        "fitted": model,
        "pickled": pickle.loads(pickle.dumps(model)),
        "saved": tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict()))),
    }[how]
    pd.testing.assert_frame_equal(kept.leaf_table(times=[30]), leaf_table(model, X, y, times=[30]))
    by_rows, by_counts = compare_leaves(model, X, y, pairwise=True), kept.compare_leaves(pairwise=True)
    assert by_counts.statistic == pytest.approx(by_rows.statistic, rel=1e-12)
    pd.testing.assert_frame_equal(by_counts.pairwise, by_rows.pairwise, rtol=1e-12)


@needs_native
def test_a_version_2_save_keeps_no_counts_and_asks_for_the_rows():
    X, y = load_dataset("veteran.csv")
    saved = tovik.SurvivalTree.from_dict(json.loads((DATA / "veteran_tree_version2.json").read_text()))
    # saved before the loss had a horizon: the same tree as a fit over the whole follow-up
    fresh = tovik.SurvivalTree(max_depth=2, regularization=0.001, horizon=None).fit(X, y)
    np.testing.assert_array_equal(saved.apply(X), fresh.apply(X))
    for call in (saved.leaf_table, saved.compare_leaves):
        with pytest.raises(ValueError, match="save of version 2, which keeps no counts .*: pass X and y"):
            call()
    # the save predates the sides of missing values, so its rules keep the old "or missing" on every "no" side
    old, new = saved.leaf_table(X, y), leaf_table(fresh, X, y)
    pd.testing.assert_frame_equal(old.drop(columns="rule"), new.drop(columns="rule"))
    assert list(old["rule"].str.replace(" or missing", "").str.replace(r"\((.*)\)", r"\1", regex=True)) == list(new["rule"])


@needs_native
@pytest.mark.parametrize("depth, rows", [(0, slice(None)), (2, slice(0, 1))])
def test_with_fewer_than_two_leaves_reached_there_is_nothing_to_compare(depth, rows):
    X, y = load_dataset("veteran.csv")
    model = tree_on("veteran.csv", depth)
    comparison = model.compare_leaves(X.iloc[rows], y[rows], pairwise=True)
    assert (comparison.comparable, comparison.n_leaves, comparison.degrees_of_freedom) == (False, 1, 0)
    assert np.isnan(comparison.statistic) and np.isnan(comparison.p_value) and comparison.pairwise is None
    assert "nothing to compare: the rows reach 1 leaf" in repr(comparison)


@pytest.mark.parametrize("p_value, shown", [(0.0, "p < 1e-300"), (1e-320, "p < 1e-300"), (0.0123, "p = 0.0123")])
def test_p_values_too_small_for_floating_point_print_as_a_bound(p_value, shown):
    pairs = pd.DataFrame({"leaf_a": [0], "leaf_b": [1], "statistic": [9.0], "p_value": [p_value], "p_adjusted": [p_value]})
    text = repr(LeafComparison(statistic=2e3, degrees_of_freedom=1, p_value=p_value, n_leaves=2, pairwise=pairs,
                               correction="holm"))
    assert shown in text and text.count(shown.replace("p = ", "").replace("p ", "")) == 3
    assert " 0.0 " not in text and "= 0)" not in text


def _median_in_fractions(event, time):
    survival = Fraction(1)
    for point in np.unique(time):
        at_point = time == point
        died = int(event[at_point].sum())
        present = int((time >= point).sum())
        if died:
            survival *= Fraction(present - died, present)
            if survival <= Fraction(1, 2):
                return float(point)
    return float("inf")


@pytest.mark.parametrize("seed", range(40))
def test_exact_median_equals_the_curve_multiplied_out_in_fractions(seed):
    # few distinct times and many ties, so that many curves land on exactly one half
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(0, 300))
    time = rng.integers(1, int(rng.integers(2, 40)), rows).astype(float)
    event = rng.random(rows) < rng.uniform(0.05, 1.0)
    assert exact_median_survival_time(event, time) == _median_in_fractions(event, time)


@pytest.mark.parametrize("deaths, rows", [(12, 24), (6, 12), (49, 98), (1, 2), (0, 5)])
def test_exact_median_is_taken_where_the_curve_is_exactly_one_half(deaths, rows):
    # one death at a time among `rows` samples: the curve is exactly 1/2 after rows/2 of them, where
    # its floating-point product can read just above
    event, time = np.arange(rows) < deaths, np.arange(1.0, rows + 1.0)
    expected = float(rows // 2) if 2 * deaths >= rows else float("inf")
    assert exact_median_survival_time(event, time) == expected == _median_in_fractions(event, time)
