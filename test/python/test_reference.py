"""Tests of the test oracle itself: binarization, the closed-form leaf loss against a
direct time-integration of the Brier score, the exhaustive optimum, and the tree checks."""

import copy
import functools
import json
import random

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import checks
import reference

# CSV order: times 5, 3, 3, 8 with events 1, 0, 1, 1. In time order the samples are
# row 1 (censored at 3), row 2 (event at 3), row 0 (5), row 3 (8).
WORKED = "x,g,event,time\n1,a,1,5\n0,b,0,3\n0,a,1,3\n1,b,1,8\n"
REGULARIZATION = reference.to_float32(0.01)
ONE_LEAF = 0.22604167 + REGULARIZATION  # the worked example as a single leaf
SPLIT_ON_G_OBJECTIVE = 0.06666667 + 2 * REGULARIZATION  # its best split, on g


def csv_with_feature(texts):
    """One feature column with the given texts, events alternating, distinct times."""
    rows = [f"{text},{row % 2},{row + 1}" for row, text in enumerate(texts)]
    return "\n".join(["f,event,time"] + rows) + "\n"


# ---------------------------------------------------------------- time grid and weights


def test_survival_worked_example_grid_and_weights():
    survival = reference.binarize(WORKED).survival
    assert survival.span == 5
    np.testing.assert_allclose(survival.time_grid, [0.6, 1.0, 1.6])
    np.testing.assert_array_equal(survival.time_index, [1, 0, 0, 2])
    np.testing.assert_allclose(survival.ipcw, [4 / 3] * 3)


@pytest.mark.parametrize(
    "times, events, weights",
    [
        pytest.param([1, 2], [1, 0], [1, 0], id="all_left_censored_at_end_weighs_zero"),
        pytest.param([1, 2, 2, 3], [0, 1, 0, 1], [4 / 3, 2, 2], id="censoring_at_a_point_counts_there"),
        pytest.param([2, 1, 3], [1, 1, 1], [1, 1, 1], id="no_censoring"),
    ],
)
def test_survival_ipcw_includes_censorings_at_the_point(times, events, weights):
    np.testing.assert_allclose(reference.Survival(times, events).ipcw, weights)


def test_survival_rejects_a_single_time():
    with pytest.raises(ValueError, match="two distinct"):
        reference.Survival([4, 4], [1, 0])


# ---------------------------------------------------------------- leaf loss


@pytest.mark.parametrize(
    "rows, curve, loss",
    [
        pytest.param([0, 1, 2, 3], [0.75, 0.375, 0], 0.22604167, id="whole_set"),
        pytest.param([0, 3], [1, 0.5, 0], 0.1, id="times_5_and_8"),
        pytest.param([1, 2], [0.5, 0.5, 0.5], 0.083333336, id="tied_at_3"),
        pytest.param([2], [0, 0, 0], 0.0, id="single_event_at_first_time"),
        pytest.param([1], [1, 1, 1], 0.0, id="single_censored"),
        pytest.param([], [1, 1, 1], 0.0, id="empty"),
    ],
)
def test_leaf_loss_worked_example(rows, curve, loss):
    survival = reference.binarize(WORKED).survival
    np.testing.assert_allclose(survival.kaplan_meier(rows), curve)
    assert survival.leaf_loss(rows) == pytest.approx(loss, abs=1e-7)


def test_leaf_loss_two_leaves_sum_below_the_whole_set():
    survival = reference.binarize(WORKED).survival
    assert survival.leaf_loss([1, 2]) + survival.leaf_loss([0, 3]) == pytest.approx(0.18333334, abs=1e-7)


def brier_by_time_loop(times, events, members, horizon=None):
    """IPCW Brier score of the members' Kaplan-Meier curve, integrated over the raw time
    points sample by sample up to the last time (or the horizon, if earlier), divided by the
    span integrated over and by the number of samples."""
    points = sorted(set(times))
    end = points[-1] if horizon is None else min(horizon, points[-1])

    def product_limit(until, sample, counted):
        value = 1.0
        for point in points:
            if point > until:
                break
            at_risk = sum(1 for i in sample if times[i] >= point)
            hits = sum(1 for i in sample if times[i] == point and counted(i))
            if at_risk:
                value *= 1 - hits / at_risk
        return value

    def uncensored(until):
        return product_limit(until, range(len(times)), lambda i: not events[i])

    total = 0.0
    for i in members:
        for start, stop in zip(points, points[1:]):
            if start >= end:
                break
            width = min(stop, end) - start
            survival = product_limit(start, members, lambda j: events[j])
            if times[i] > start:
                total += width * (1 - survival) ** 2 / uncensored(start)
            elif events[i]:
                total += width * survival**2 / uncensored(times[i])
    return total / (end - points[0]) / len(times)


@settings(max_examples=40, deadline=None, database=None)
@given(seed=st.integers(0, 2**32 - 1), horizon=st.sampled_from([None, "at_a_time", "between_times", "past_the_end"]))
def test_leaf_loss_matches_time_integration_of_brier_score(seed, horizon):
    generator = random.Random(seed)
    data = reference.binarize(reference.random_csv(seed, rows=generator.randint(3, 25)))
    members = [row for row in range(len(data.times)) if generator.random() < 0.6]
    times, events = [float(t) for t in data.times], list(data.events)
    later = sorted(set(times))[1:]
    horizon = {None: None, "at_a_time": generator.choice(later), "between_times": generator.choice(later) - 0.5,
               "past_the_end": later[-1] + 2.0}[horizon]
    expected = brier_by_time_loop(times, events, members, horizon)
    survival = reference.Survival(data.times, data.events, horizon)
    assert survival.leaf_loss(members) == pytest.approx(expected, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("horizon", [3, 2.5])
def test_survival_rejects_a_horizon_at_or_before_the_first_time(horizon):
    with pytest.raises(ValueError, match="after the first time"):
        reference.Survival([3, 5, 8], [1, 0, 1], horizon)


# ---------------------------------------------------------------- binarization


@pytest.mark.parametrize(
    "texts, kind",
    [
        pytest.param(["1", "2", "3"], "Integral", id="integers"),
        pytest.param(["1", "2.5", "3"], "Rational", id="decimal"),
        pytest.param(["1", "2", "x"], "Categorical", id="word"),
        pytest.param(["1", "1e5", "2"], "Categorical", id="exponent"),
        pytest.param(["1", " 1", "2"], "Categorical", id="leading_space"),
        pytest.param(["no", "yes", "no"], "Binary", id="two_words"),
        pytest.param(["0", "1", "1"], "Binary", id="two_numbers"),
        pytest.param(["0", "1", "NA"], "Integral", id="two_numbers_and_missing"),
        pytest.param(["a", "b", ""], "Categorical", id="two_words_and_empty"),
        pytest.param(["4", "NA", "4"], "Redundant", id="one_value_and_missing"),
        pytest.param(["NA", "na", "NaN"], "Redundant", id="missing_everywhere"),
        pytest.param(["nan", "N/A", "x"], "Categorical", id="look_alikes_of_missing"),
    ],
)
def test_binarize_infers_column_type(texts, kind):
    data = reference.binarize(csv_with_feature(texts))
    assert data.types[0] == kind
    assert data.types[-1] == "Categorical"


@pytest.mark.parametrize(
    "texts, references, matrix",
    [
        pytest.param(["no", "yes", "yes"], ["yes"], [[0], [1], [1]], id="binary_words"),
        pytest.param(["red", "blue", "green"], ["blue", "green", "red"], np.eye(3)[[2, 0, 1]], id="categorical"),
        pytest.param(
            ["1", "10", "2", "5"],
            ["1", "10", "2", "5"],
            [[1, 0, 0, 0], [1, 1, 1, 1], [1, 0, 1, 0], [1, 0, 1, 1]],
            id="integral_byte_order",
        ),
        pytest.param(["+5", "5", "-1"], ["5", "-1", "5"], [[1, 1, 1], [1, 1, 1], [0, 1, 0]], id="integral_equal_texts"),
        pytest.param(["0.5", "1.5", "3"], ["1.000000", "2.250000"], [[0, 0], [1, 0], [1, 1]], id="rational_midpoints"),
        pytest.param(
            ["-0.0000001", "0.0000002", "5"], ["0.000000", "2.500000"], [[0, 0], [1, 0], [1, 1]], id="tiny_midpoint"
        ),
        pytest.param(["7", "NA", "7"], [], np.zeros((3, 0)), id="redundant"),
    ],
)
def test_binarize_encodes_one_column(texts, references, matrix):
    data = reference.binarize(csv_with_feature(texts))
    assert [f.reference for f in data.features] == references
    assert all(f.column == 0 and f.name == "f" for f in data.features)
    np.testing.assert_array_equal(data.matrix, matrix)


def test_binarize_table_of_integral_event_and_times():
    data = reference.binarize("x,event,time\n1,0,4\n2,1,3\n3,1,2\n2,0,1\n")
    assert [(f.column, f.relation, f.reference) for f in data.encodings[:4]] == [
        (0, ">=", "1"),
        (0, ">=", "2"),
        (0, ">=", "3"),
        (1, "==", "1"),
    ]
    assert len(data.encodings) == 8 and len(data.features) == 3
    np.testing.assert_array_equal(data.events, [False, True, True, False])
    assert data.times.dtype == np.float32


@pytest.mark.parametrize(
    "values, events",
    [
        pytest.param(["alive", "dead", "alive"], [False, True, False], id="words"),
        pytest.param(["1", "0", "0"], [True, False, False], id="digits"),
    ],
)
def test_binarize_event_is_the_later_text(values, events):
    text = "f,status,time\n" + "".join(f"{row},{v},{row + 1}\n" for row, v in enumerate(values))
    np.testing.assert_array_equal(reference.binarize(text).events, events)


def test_binarize_ignores_byte_order_mark_and_carriage_returns():
    plain = reference.binarize(WORKED)
    marked = reference.binarize("\ufeff" + WORKED.replace("\n", "\r\n"))
    assert marked.names == plain.names and marked.features == plain.features
    np.testing.assert_array_equal(marked.matrix, plain.matrix)


@pytest.mark.parametrize(
    "value, digits, rounded",
    [
        pytest.param(12345, 3, 12300, id="large"),
        pytest.param(125, 2, 130, id="half_away_from_zero"),
        pytest.param(-125, 2, -130, id="negative"),
        pytest.param(0.012345, 3, 0.0123, id="small"),
    ],
)
def test_limit_precision_keeps_significant_digits(value, digits, rounded):
    assert float(reference.limit_precision_float(value, digits)) == pytest.approx(rounded, rel=1e-6)


def test_binarize_precision_limit_merges_values():
    text = csv_with_feature(["121", "124", "121"])
    assert reference.binarize(text).types[0] == "Binary"
    limited = reference.binarize(text, precision_limit=2)
    assert limited.types[0] == "Redundant" and limited.values[0] == ["120"]


SPREAD = [str(v) for v in range(1, 11)]


@pytest.mark.parametrize(
    "texts, max_thresholds, references",
    [
        pytest.param(SPREAD, 4, ["3", "5", "7", "9"], id="integers_at_2_4_6_8_samples_below"),
        pytest.param([f"{v}.5" for v in range(1, 11)], 4, ["3.000000", "5.000000", "7.000000", "9.000000"],
                     id="decimals_at_midpoints"),
        pytest.param(SPREAD[:8] + ["50", "90"], 3, ["3", "6", "8"], id="dense_range_gets_the_splits"),
        pytest.param(["0"] * 6 + ["1", "2", "3", "4"], 3, ["1", "2"], id="ties_together_repeats_dropped"),
        pytest.param(["1", "2", "3"] + ["9"] * 7, 2, ["9"], id="mass_at_the_largest_value"),
        pytest.param(["NA", "", "NaN"] + SPREAD[:6], 2, ["3", "5"], id="missing_fields_not_counted"),
        pytest.param(["1", "10", "2", "5"], 4, ["1", "10", "2", "5"], id="within_the_limit_all_in_byte_order"),
        pytest.param(["0.5", "1.5", "3"], 2, ["1.000000", "2.250000"], id="decimals_within_the_limit"),
        pytest.param(["a", "b", "c", "d"], 1, ["a", "b", "c", "d"], id="words_untouched"),
        pytest.param(["1", "5", "5"], 1, ["5"], id="two_values_untouched"),
    ],
)
def test_binarize_max_thresholds_keeps_the_splits_nearest_to_quantiles(texts, max_thresholds, references):
    data = reference.binarize(csv_with_feature(texts), max_thresholds=max_thresholds)
    assert [f.reference for f in data.features] == references


def test_binarize_max_thresholds_rounds_before_counting():
    # 101, 102, 104 round to 100: n = 6 samples over 100, 110, 120, 130; 2 and 4 samples below.
    text = csv_with_feature(["101", "102", "104", "111", "121", "131"])
    data = reference.binarize(text, precision_limit=2, max_thresholds=2)
    assert [f.reference for f in data.features] == ["110", "120"]


@functools.lru_cache(maxsize=None)
def binarized(name, max_thresholds=0):
    return reference.binarize(reference.load_data(name), max_thresholds=max_thresholds)


@pytest.mark.parametrize("name", ["pbc.csv", "gbsg.csv"])
@pytest.mark.parametrize("max_thresholds", [1, 3, 8])
def test_binarize_max_thresholds_caps_each_column_and_never_parts_equal_values(name, max_thresholds):
    full, reduced = binarized(name), binarized(name, max_thresholds)
    for column, kind in enumerate(full.types[:-2]):
        kept = [f for f in reduced.features if f.column == column]
        every = [f for f in full.features if f.column == column]
        if kind in ("Integral", "Rational") and len(every) > max_thresholds:
            assert 0 < len(kept) <= max_thresholds and set(kept) < set(every)
        else:
            assert kept == every
    # Rows with the same field in a column agree on every feature of that column.
    for j, feature in enumerate(reduced.features):
        by_text = {}
        for row, fields in enumerate(reduced.fields):
            assert by_text.setdefault(fields[feature.column], reduced.matrix[row, j]) == reduced.matrix[row, j]


@pytest.mark.parametrize("name", ["veteran.csv", "lung.csv"])
def test_binarize_max_thresholds_at_least_the_distinct_values_keeps_every_feature(name):
    full = binarized(name)
    most = max(len(values) for values in full.values[:-2])
    for max_thresholds in (most, most + 5):
        assert binarized(name, max_thresholds).features == full.features


# ---------------------------------------------------------------- exhaustive optimum


@pytest.mark.parametrize(
    "options, objective",
    [
        pytest.param(dict(depth_budget=1), ONE_LEAF, id="depth_1_leaf"),
        pytest.param(dict(depth_budget=2), SPLIT_ON_G_OBJECTIVE, id="depth_2_split_on_g"),
        pytest.param(dict(depth_budget=3), 3 * REGULARIZATION, id="depth_3_three_pure_leaves"),
        pytest.param(dict(depth_budget=0), 3 * REGULARIZATION, id="unlimited_depth"),
        pytest.param(dict(depth_budget=3, rule_list=True), 3 * REGULARIZATION, id="rule_list"),
        pytest.param(dict(depth_budget=3, minimum_captured_points=2), SPLIT_ON_G_OBJECTIVE, id="sides_of_2"),
        pytest.param(dict(depth_budget=3, minimum_captured_points=3), ONE_LEAF, id="too_few_samples"),
        pytest.param(dict(depth_budget=3, regularization=0.3), 0.22604167 + 0.3, id="costly_leaves"),
        pytest.param(dict(depth_budget=3, reference_labels=[0.0] * 4), 3 * REGULARIZATION, id="zero_labels"),
        pytest.param(dict(depth_budget=3, reference_labels=[0.1] * 4), ONE_LEAF, id="labels_stop_split"),
    ],
)
def test_optimal_objective_worked_example(options, objective):
    options.setdefault("minimum_captured_points", 1)
    assert reference.optimal_objective(WORKED, **options) == pytest.approx(objective, abs=1e-7)


def test_optimal_objective_with_one_feature_splits_tied_pair_off():
    only_x = reference.slice_csv(WORKED, columns=["x"])
    assert only_x.splitlines()[0] == "x,event,time"
    expected = 0.18333334 + 2 * REGULARIZATION
    assert reference.optimal_objective(only_x, depth_budget=2, minimum_captured_points=1) == pytest.approx(expected)


def best_single_split(data, minimum):
    """Depth 2 directly: the leaf, or the best split into two leaves with enough samples a side."""
    survival, rows = data.survival, np.arange(len(data.times))
    best = survival.leaf_loss(rows) + REGULARIZATION
    for column in data.matrix.T:
        positive, negative = rows[column == 1], rows[column == 0]
        if min(len(positive), len(negative)) >= max(minimum, 1):
            best = min(best, survival.leaf_loss(positive) + survival.leaf_loss(negative) + 2 * REGULARIZATION)
    return best


SMALL_DATA = [pytest.param(reference.random_csv(seed, rows=20), id=f"random_{seed}") for seed in range(4)] + [
    pytest.param(
        reference.slice_csv(reference.load_data("veteran_coarse.csv"), rows=40, columns=["trt", "celltype", "karno"]),
        id="veteran_slice",
    )
]


@pytest.mark.parametrize("csv_text", SMALL_DATA)
@pytest.mark.parametrize("minimum", [1, 3])
def test_optimal_objective_at_depth_2_is_best_single_split(csv_text, minimum):
    data = reference.binarize(csv_text)
    found = reference.optimal_objective(data, depth_budget=2, minimum_captured_points=minimum)
    assert found == pytest.approx(best_single_split(data, minimum), abs=1e-12)


@pytest.mark.parametrize("csv_text", SMALL_DATA)
def test_optimal_objective_orders_under_relaxation(csv_text):
    data = reference.binarize(csv_text)

    def solve(depth, minimum=2, rule_list=False):
        return reference.optimal_objective(
            data, depth_budget=depth, minimum_captured_points=minimum, rule_list=rule_list
        )

    by_depth = [solve(depth) for depth in (1, 2, 3, 4, 0)]
    assert by_depth == sorted(by_depth, reverse=True)
    assert by_depth[-1] < by_depth[0]  # splitting pays off on these data sets
    assert solve(2, rule_list=True) == by_depth[1]
    assert solve(4, rule_list=True) >= by_depth[3]
    assert solve(4, minimum=4) >= by_depth[3]


# ---------------------------------------------------------------- tree checks


def leaf(prediction, loss):
    return {"complexity": REGULARIZATION, "loss": loss, "name": "time", "prediction": prediction}


# the depth-2 optimum of the worked example: g == "b" holds rows 1 and 3
SPLIT_ON_G = {
    "feature": 1,
    "name": "g",
    "reference": "b",
    "relation": "==",
    "type": "categorical",
    "true": leaf(1, 0.0),
    "false": leaf(2, 0.06666667),
}


def test_check_tree_accepts_the_optimum_and_returns_its_objective():
    objective = reference.optimal_objective(WORKED, depth_budget=2, minimum_captured_points=1)
    reported = SPLIT_ON_G_OBJECTIVE
    found = checks.check_tree(json.dumps(SPLIT_ON_G), WORKED, 0.01, reported, reported, minimum_captured_points=1)
    assert found == pytest.approx(objective, abs=1e-12)
    assert checks.tree_depth(SPLIT_ON_G) == 2 and checks.is_rule_list(SPLIT_ON_G)


def test_check_tree_accepts_the_multiway_form():
    summary = {
        "feature": 1,
        "name": "g",
        "type": "categorical",
        "children": [{"in": "b", "then": leaf(1, 0.0)}, {"in": "default", "then": leaf(2, 0.06666667)}],
    }
    found = checks.check_tree(summary, WORKED, 0.01, SPLIT_ON_G_OBJECTIVE, SPLIT_ON_G_OBJECTIVE)
    assert found == pytest.approx(SPLIT_ON_G_OBJECTIVE, abs=1e-7)


def altered(path, value):
    tree = copy.deepcopy(SPLIT_ON_G)
    *parents, key = path
    node = tree
    for step in parents:
        node = node[step]
    node[key] = value
    return tree


@pytest.mark.parametrize(
    "tree, message",
    [
        pytest.param(altered(["false", "loss"], 0.07), "reports loss", id="wrong_loss"),
        pytest.param(altered(["false", "complexity"], 0.01), "complexity", id="double_regularization"),
        pytest.param(altered(["false", "prediction"], 1), "distinct", id="repeated_prediction"),
        pytest.param(altered(["true", "name"], "g"), "named", id="leaf_name"),
        pytest.param(altered(["reference"], "c"), "reached by no row", id="empty_leaf"),
        pytest.param(altered(["name"], "x"), "column 1 is", id="split_name"),
    ],
)
def test_check_tree_rejects_a_faulty_tree(tree, message):
    bound = SPLIT_ON_G_OBJECTIVE
    with pytest.raises(AssertionError, match=message):
        checks.check_tree(tree, WORKED, 0.01, bound, bound)


def test_check_tree_rejects_an_objective_off_the_bounds():
    with pytest.raises(AssertionError, match="lower bound"):
        checks.check_tree(SPLIT_ON_G, WORKED, 0.01, 0.08, None)


def split(name, relation, reference_value, kind, true, false):
    return {
        "feature": 0,
        "name": name,
        "reference": reference_value,
        "relation": relation,
        "type": kind,
        "true": true,
        "false": false,
    }


def multiway(name, kind, branches):
    return {"feature": 0, "name": name, "type": kind, "children": [{"in": i, "then": t} for i, t in branches]}


AGE_THRESHOLDS = split(
    "age", ">=", 30, "integral", split("age", ">=", 50, "integral", leaf(1, 0), leaf(2, 0)), leaf(3, 0)
)
AGE_INTERVALS = multiway(
    "age", "integral", [([50, None], leaf(1, 0)), ([30, 50], leaf(2, 0)), ([None, 30], leaf(3, 0))]
)
COLOUR_VALUES = multiway(
    "colour", "categorical", [("red", leaf(1, 0)), ("blue", leaf(2, 0)), ("default", leaf(3, 0))]
)


@pytest.mark.parametrize(
    "tree, field, prediction",
    [
        pytest.param(AGE_THRESHOLDS, "50", 1, id="threshold_met"),
        pytest.param(AGE_THRESHOLDS, "9", 3, id="numeric_not_byte_order"),
        pytest.param(AGE_THRESHOLDS, "NA", 3, id="missing_fails_threshold"),
        pytest.param(split("t", ">=", -5, "integral", leaf(1, 0), leaf(2, 0)), "NA", 2, id="missing_is_not_zero"),
        pytest.param(split("n", ">=", 2**62 + 2, "integral", leaf(1, 0), leaf(2, 0)), str(2**62 + 1), 2,
                     id="integral_is_exact_in_64_bits"),
        pytest.param(split("f", ">=", 1.5, "rational", leaf(1, 0), leaf(2, 0)), "1.5", 1, id="rational_met"),
        pytest.param(split("f", ">=", 1.5, "rational", leaf(1, 0), leaf(2, 0)), "NaN", 2, id="rational_nan"),
        pytest.param(split("f", "==", 1, "integral", leaf(1, 0), leaf(2, 0)), "1", 1, id="binary_integral_equal"),
        pytest.param(split("f", "==", 0, "integral", leaf(1, 0), leaf(2, 0)), "x", 2, id="word_is_not_zero"),
        pytest.param(split("f", "==", "yes", "categorical", leaf(1, 0), leaf(2, 0)), "yes", 1, id="categorical_equal"),
        pytest.param(AGE_INTERVALS, "50", 1, id="interval_lower_end_included"),
        pytest.param(AGE_INTERVALS, "49", 2, id="interval_middle"),
        pytest.param(AGE_INTERVALS, "-3", 3, id="interval_unbounded_below"),
        pytest.param(COLOUR_VALUES, "blue", 2, id="categorical_value"),
        pytest.param(COLOUR_VALUES, "green", 3, id="categorical_default"),
    ],
)
def test_route_reaches_leaf(tree, field, prediction):
    assert checks.route(tree, {tree["name"]: field})["prediction"] == prediction
