"""The search proves the optimum: its final bounds meet at the objective that an
independent exhaustive search finds, under every search option and worker count."""
import json
import os
import re

import numpy as np
import pytest

import checks
import libtovik
import reference
from conftest import DATA, DEFAULTS, TINY_CSV, configure, read_data

# Small data sets the exhaustive search solves in well under a second.
DATASETS = {
    "random_a": reference.random_csv(3, rows=24),
    "random_b": reference.random_csv(11, rows=26, integer_columns=3),
    "random_tied_times": reference.random_csv(5, rows=22, time_range=(1, 4)),
    "veteran_slice": reference.slice_csv(read_data("veteran.csv"), rows=30,
                                         columns=["trt", "celltype", "karno", "prior"]),
}

# Each search option against the defaults (minimum_captured_points lowered so small data can split).
OPTIONS = {
    "defaults": {},
    **{f"depth_{depth}": {"depth_budget": depth} for depth in (0, 1, 2, 3, 4, 5)},
    "rule_list": {"rule_list": True},
    "look_ahead_off": {"look_ahead": False},
    "feature_transform_off": {"feature_transform": False},
    "similar_support": {"similar_support": True},
    "feature_exchange": {"feature_exchange": True},
    "continuous_feature_exchange": {"continuous_feature_exchange": True},
    "minimum_one": {"minimum_captured_points": 1},
    "minimum_seven": {"minimum_captured_points": 7},
    "three_models": {"model_limit": 3},
    "three_models_depth_5": {"model_limit": 3, "depth_budget": 5},
    "two_workers": {"worker_limit": 2},
    "four_workers": {"worker_limit": 4},
}

BASE = {"minimum_captured_points": 2, "regularization": 0.01, "depth_budget": 4}


def optimum(csv_text, settings, labels=None):
    return reference.optimal_objective(
        csv_text, regularization=settings["regularization"], depth_budget=settings["depth_budget"],
        minimum_captured_points=settings["minimum_captured_points"], rule_list=settings.get("rule_list", False),
        reference_labels=labels)


@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("dataset", list(DATASETS))
def test_search_bounds_meet_at_reference_optimum(dataset, option):
    settings = {**BASE, **OPTIONS[option]}
    configure(**settings)
    csv_text = DATASETS[dataset]
    trees = json.loads(libtovik.fit(csv_text))
    expected = optimum(csv_text, settings)
    assert libtovik.status() == 0
    assert libtovik.lower_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.lower_bound() == libtovik.upper_bound()  # status 0: the bounds met
    # The greedy tree the search started from is a tree too: never better than the optimum.
    assert libtovik.greedy_objective() >= expected - 1e-6
    # Every returned tree, routed row by row, has exactly the proven objective.
    assert 1 <= len(trees) <= settings.get("model_limit", 1)
    for tree in trees:
        checks.check_tree(tree, csv_text, settings["regularization"], libtovik.lower_bound(),
                          libtovik.upper_bound(), minimum_captured_points=settings["minimum_captured_points"])
        if settings.get("rule_list"):
            assert checks.is_rule_list(tree)
        if settings["depth_budget"]:
            assert checks.tree_depth(tree) <= settings["depth_budget"]


def horizon_of(csv_text, kind):
    """A horizon of the given kind for the data: the middle one of the event times, or halfway between two
    adjacent times about three quarters along the grid."""
    data = reference.binarize(csv_text)
    points = np.unique(data.times)
    event_points = np.unique(data.times[data.events])
    if kind == "at_an_event_time":
        return float(event_points[len(event_points) // 2])
    place = (len(points) - 1) * 3 // 4
    return float(points[place] + points[place + 1]) / 2


@pytest.mark.parametrize("option", ["defaults", "depth_3", "rule_list", "two_workers"])
@pytest.mark.parametrize("kind", ["at_an_event_time", "between_two_times"])
@pytest.mark.parametrize("dataset", list(DATASETS))
def test_search_with_a_horizon_meets_reference_optimum(dataset, kind, option):
    csv_text = DATASETS[dataset]
    horizon = horizon_of(csv_text, kind)
    settings = {**BASE, **OPTIONS[option], "time_horizon": horizon}
    configure(**settings)
    trees = json.loads(libtovik.fit(csv_text))
    expected = reference.optimal_objective(
        csv_text, regularization=settings["regularization"], depth_budget=settings["depth_budget"],
        minimum_captured_points=settings["minimum_captured_points"], rule_list=settings.get("rule_list", False),
        horizon=horizon)
    assert libtovik.status() == 0
    assert libtovik.lower_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.upper_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.greedy_objective() >= expected - 1e-6
    checks.check_tree(trees[0], csv_text, settings["regularization"], libtovik.lower_bound(), libtovik.upper_bound(),
                      minimum_captured_points=settings["minimum_captured_points"], horizon=horizon)


@pytest.mark.parametrize("name", ["veteran_coarse.csv", "gbsg_coarse.csv"])
def test_horizon_at_or_past_the_last_time_changes_no_bit(name):
    csv_text = read_data(name)
    last = float(reference.binarize(csv_text).times.max())
    found = []
    for horizon in (0, last, 2 * last):
        configure(depth_budget=4, regularization=0.002, time_horizon=horizon)
        trees = checks.without_leaf_numbers(libtovik.fit(csv_text))
        found.append((trees, libtovik.lower_bound(), libtovik.upper_bound(), libtovik.greedy_objective()))
    assert found[0] == found[1] == found[2]


@pytest.mark.parametrize("name", ["veteran_coarse.csv", "pbc_coarse.csv"])
def test_root_solved_in_bulk_with_a_horizon_meets_the_search(name):
    # The bulk solver of the root and the search without it prove the same optimum up to a horizon.
    csv_text = read_data(name)
    horizon = float(np.percentile(reference.binarize(csv_text).times, 70))
    optima = []
    for option in ({}, {"continuous_feature_exchange": True}):
        configure(**BASE, **option, time_horizon=horizon)
        trees = json.loads(libtovik.fit(csv_text))
        assert libtovik.status() == 0
        checks.check_tree(trees[0], csv_text, BASE["regularization"], libtovik.lower_bound(), libtovik.upper_bound(),
                          horizon=horizon)
        optima.append(libtovik.upper_bound())
    assert optima[0] == pytest.approx(optima[1], rel=1e-6)


def test_horizon_at_or_before_the_first_time_is_refused_and_the_next_fit_works():
    configure(time_horizon=10)  # the first time of TINY_CSV is 10
    with pytest.raises(ValueError, match=r"time_horizon 10 lies at or before the first survival time \(column "
                                         r"\"time\"\), 10"):
        libtovik.fit(TINY_CSV)
    configure(time_horizon=0)
    assert json.loads(libtovik.fit(TINY_CSV))


@pytest.mark.parametrize("regularization", [
    pytest.param(0.9, id="just_below_one"),
    pytest.param(1.5, id="above_one"),
    pytest.param(100.0, id="far_above_one"),
])
def test_large_regularization_returns_the_single_leaf(regularization):
    # The single leaf costs regularization + its loss, more than 1 here; it is still the optimum.
    settings = {**BASE, "regularization": regularization}
    configure(**settings)
    csv_text = DATASETS["random_a"]
    trees = json.loads(libtovik.fit(csv_text))
    assert libtovik.status() == 0
    assert len(trees) == 1 and checks.is_leaf(trees[0])
    expected = optimum(csv_text, settings)
    assert libtovik.upper_bound() == pytest.approx(expected, rel=1e-6)
    checks.check_tree(trees[0], csv_text, regularization, libtovik.lower_bound(), libtovik.upper_bound())


@pytest.mark.parametrize("dataset", ["random_a", "veteran_slice"])
def test_search_with_reference_labels_keeps_optimum(dataset, tmp_path):
    csv_text = DATASETS[dataset]
    rows = csv_text.count("\n") - 1
    # Zero is a lower bound of every sample's share of any leaf loss.
    labels = [0.0] * rows
    path = tmp_path / "labels.csv"
    path.write_text("label\n" + "".join(f"{value}\n" for value in labels))
    settings = {**BASE, "reference_LB": True, "path_to_labels": str(path)}
    configure(**settings)
    libtovik.fit(csv_text)
    expected = optimum(csv_text, settings, labels)
    assert libtovik.status() == 0
    assert libtovik.lower_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.upper_bound() == pytest.approx(expected, abs=1e-5)


# Numeric columns with more distinct values than the thresholds kept: integers, decimals, words, missing fields.
REDUCED_DATASETS = {
    "random_a": DATASETS["random_a"],
    "pbc_slice": reference.slice_csv(read_data("pbc.csv"), rows=28,
                                     columns=["age", "sex", "edema", "bili", "albumin"]),
    "lung_slice": reference.slice_csv(read_data("lung.csv"), rows=30,
                                      columns=["age", "ph.ecog", "meal.cal", "wt.loss"]),
}


@pytest.mark.parametrize("placement", ["quantile", "supervised"])
@pytest.mark.parametrize("max_thresholds", [1, 3])
@pytest.mark.parametrize("dataset", list(REDUCED_DATASETS))
def test_search_over_kept_thresholds_meets_reference_optimum(dataset, max_thresholds, placement):
    settings = {**BASE, "max_thresholds": max_thresholds, "threshold_placement": placement}
    configure(**settings)
    csv_text = REDUCED_DATASETS[dataset]
    trees = json.loads(libtovik.fit(csv_text))
    kept = reference.binarize(csv_text, max_thresholds=max_thresholds, threshold_placement=placement,
                              minimum_captured_points=BASE["minimum_captured_points"])
    expected = optimum(kept, settings)
    assert libtovik.status() == 0
    assert libtovik.lower_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.upper_bound() == pytest.approx(expected, abs=1e-5)
    checks.check_tree(trees[0], csv_text, settings["regularization"], libtovik.lower_bound(),
                      libtovik.upper_bound(), minimum_captured_points=settings["minimum_captured_points"])
    assert checks.numeric_splits(trees[0]) <= checks.kept_thresholds(kept)


def tail_table(rows=40, tail=6, seed=3):
    """One column x = 1..rows whose `tail` largest values all die early, the others late or censored: the one
    split that matters leaves the tail above it, far from the column's median."""
    rng = np.random.default_rng(seed)
    lines = ["x,event,time"]
    for x in range(1, rows + 1):
        early = x > rows - tail
        event = 1 if early else int(rng.random() < 0.5)
        time = rng.integers(1, 10) if early else rng.integers(20, 100)
        lines.append(f"{x},{event},{time}")
    return "\n".join(lines) + "\n", rows - tail + 1


@pytest.mark.parametrize("rows, tail", [(40, 6), (60, 5), (30, 20)])
def test_supervised_placement_keeps_the_split_that_quantiles_miss(rows, tail):
    csv_text, tail_start = tail_table(rows, tail)
    settings = {**BASE, "depth_budget": 2, "regularization": 0.0, "minimum_captured_points": 3, "max_thresholds": 1}
    # the best split over every threshold, by the exhaustive search
    best = reference.optimal_objective(csv_text, regularization=0.0, depth_budget=2, minimum_captured_points=3)
    found = {}
    for placement in ("quantile", "supervised"):
        configure(**settings, threshold_placement=placement)
        trees = json.loads(libtovik.fit(csv_text))
        assert libtovik.status() == 0
        found[placement] = (libtovik.upper_bound(), checks.numeric_splits(trees[0]))
    assert found["supervised"][0] == pytest.approx(best, abs=1e-6)
    assert found["supervised"][1] == {("x", float(tail_start))}
    assert found["quantile"][0] > best + 1e-4  # the fixture shows the fault: the median split is worse
    # a search with a horizon still gets the thresholds placed over the whole follow-up
    configure(**settings, threshold_placement="supervised", time_horizon=50.0)
    assert checks.numeric_splits(json.loads(libtovik.fit(csv_text))[0]) == {("x", float(tail_start))}


def test_max_thresholds_at_least_the_distinct_values_changes_nothing():
    csv_text = read_data("veteran.csv")
    most = max(len(values) for values in reference.binarize(csv_text).values[:-2])
    found = []
    for max_thresholds in (0, most, most + 1):
        configure(depth_budget=3, max_thresholds=max_thresholds)
        trees = checks.without_leaf_numbers(libtovik.fit(csv_text))
        found.append((trees, libtovik.lower_bound(), libtovik.upper_bound(), libtovik.status()))
    assert found[0] == found[1] == found[2]


def test_real_data_converges_to_same_optimum_with_one_and_two_workers():
    csv_text = read_data("veteran_coarse.csv")
    results = []
    for workers in (1, 2):
        configure(depth_budget=5, worker_limit=workers)
        libtovik.fit(csv_text)
        assert libtovik.status() == 0
        assert libtovik.upper_bound() - libtovik.lower_bound() < 2 ** -23
        results.append(libtovik.upper_bound())
    assert results[0] == pytest.approx(results[1], abs=1e-6)


def test_two_workers_stop_when_work_runs_out():
    # A root that cannot be split leaves nothing to do after the first message; with
    # several workers the search must still end on its own.
    configure(worker_limit=2, minimum_captured_points=50)
    assert json.loads(libtovik.fit(DATASETS["random_a"])) != []
    assert libtovik.status() == 0


def test_verbose_search_prints_progress_and_summary(capfd):
    configure(**BASE, verbose=True)
    libtovik.fit(DATASETS["random_a"])
    out = capfd.readouterr().out
    number = r"-?[0-9.e+-]+"
    assert re.search(rf"^Time: {number}, Objective: \[{number}, {number}\], Boundary: {number}, "
                     rf"Graph Size: \d+, Queue Size: \d+$", out, re.M)
    lines = out.splitlines()
    start = lines.index("Optimization Complete")
    lower, upper = libtovik.lower_bound(), libtovik.upper_bound()
    assert re.fullmatch(rf"Training Duration: {number} seconds", lines[start + 1])
    assert lines[start + 2] == f"Number of Iterations: {libtovik.iterations()} iterations"
    assert lines[start + 3] == f"Size of Graph: {libtovik.size()} nodes"
    assert re.fullmatch(rf"Greedy Objective: {number}", lines[start + 4])
    assert float(lines[start + 4].split()[-1]) >= upper - 1e-6
    assert lines[start + 5] == f"Objective Boundary: [{lower:.6g}, {upper:.6g}]"
    assert lines[start + 6] == "Optimality Gap: 0"
    assert "Starting Optimization" in lines and "Initializing Optimization Framework" in lines


def test_profile_file_has_header_and_one_row_per_progress_event(tmp_path):
    path = tmp_path / "profile.csv"
    configure(**BASE, profile=str(path))
    libtovik.fit(DATASETS["random_a"])
    lines = path.read_text().splitlines()
    assert lines[0] == "iterations,time,lowerbound,upperbound,graph_size,queue_size,explore,exploit"
    rows = [line.split(",") for line in lines[1:]]
    assert rows and all(len(row) == 8 for row in rows)
    assert float(rows[-1][2]) == pytest.approx(libtovik.lower_bound(), rel=1e-5)
    assert float(rows[-1][3]) == pytest.approx(libtovik.upper_bound(), rel=1e-5)
    explored = sum(int(row[6]) for row in rows)
    exploited = sum(int(row[7]) for row in rows)
    # The step that completes the search handles a message but is not counted as an iteration.
    assert explored + exploited in (libtovik.iterations(), libtovik.iterations() + 1)


def test_timing_file_gets_each_training_time_appended(tmp_path):
    path = tmp_path / "timing.txt"
    configure(**BASE, timing=str(path))
    times = []
    for _ in range(2):
        libtovik.fit(DATASETS["random_a"])
        times.append(f"{libtovik.time():g}")
    assert path.read_text() == "".join(times)


def test_time_limit_ends_long_search_with_status_two(capfd):
    configure(depth_budget=6, minimum_captured_points=1, time_limit=1, regularization=0.001)
    libtovik.fit((DATA / "gbsg.csv").read_text())
    assert libtovik.status() == 2
    assert 1.0 <= libtovik.time() < 10.0
    assert capfd.readouterr().out == "", "nothing is printed without verbose"


INTERRUPTED_TRAINING = """
import json, signal, sys, time, libtovik
# A shell that starts a job in the background makes it ignore Ctrl-C, and children inherit that.
signal.signal(signal.SIGINT, signal.default_int_handler)
libtovik.configure(json.dumps({"depth_budget": 6, "minimum_captured_points": 1, "regularization": 0.0001,
                               "worker_limit": int(sys.argv[2])}))
data = open(sys.argv[1]).read()
print("ready", flush=True)
start = time.time()
try:
    libtovik.fit(data)
except KeyboardInterrupt:
    print("interrupted", libtovik.status(), round(time.time() - start), flush=True)
"""


@pytest.mark.parametrize("workers", [1, 2])
def test_interrupt_signal_ends_training_with_keyboard_interrupt(workers):
    import signal
    import subprocess
    import sys
    import time

    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_TRAINING, str(DATA / "gbsg.csv"), str(workers)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.0)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    # The search stops as at a time limit, then the interpreter's KeyboardInterrupt is raised.
    assert out.splitlines()[-1].split()[:2] == ["interrupted", "2"]


def test_tree_uses_stored_children_that_were_never_linked():
    # Without feature_transform a split's bounds come from children stored through other parents; a
    # subproblem resolved by them at once explores nothing, so the tree must find those children by key.
    csv_text = reference.random_csv(6, rows=16, integer_columns=2, time_range=(1, 5))
    settings = {"minimum_captured_points": 1, "regularization": 0.005, "depth_budget": 0, "feature_transform": False}
    configure(**settings)
    trees = json.loads(libtovik.fit(csv_text))
    assert libtovik.status() == 0
    checks.check_tree(trees[0], csv_text, settings["regularization"], libtovik.lower_bound(), libtovik.upper_bound())


@pytest.mark.parametrize("columns", ["constant_feature", "no_feature"])
@pytest.mark.parametrize("workers", [1, 3])
def test_data_without_binary_features_gives_the_single_leaf(columns, workers):
    rows = "".join(f"{'1,' if columns == 'constant_feature' else ''}{i % 2},{i + 1}\n" for i in range(20))
    header = "x,event,time\n" if columns == "constant_feature" else "event,time\n"
    configure(worker_limit=workers)
    trees = json.loads(libtovik.fit(header + rows))
    assert libtovik.status() == 0
    assert [sorted(tree) for tree in trees] == [["complexity", "loss", "name", "prediction"]]
    checks.check_tree(trees[0], header + rows, 0.01, libtovik.lower_bound(), libtovik.upper_bound())


@pytest.mark.parametrize("workers", [1, 2])
def test_memory_limit_stops_search_with_its_best_tree(capfd, workers):
    csv_text = read_data("pbc_coarse.csv")
    configure(depth_budget=6, regularization=0.001, memory_limit=8, worker_limit=workers, verbose=True)
    trees = json.loads(libtovik.fit(csv_text))
    assert libtovik.status() == 2
    assert "memory limit reached: 8 MiB" in capfd.readouterr().out
    objective = checks.check_tree(trees[0], csv_text, 0.001, None, None, minimum_captured_points=7)
    assert libtovik.lower_bound() < objective


EXHAUSTED_MEMORY = """
import json, resource, sys, libtovik
data = open(sys.argv[1]).read()
libtovik.configure(json.dumps({"depth_budget": 7, "regularization": 0.0001, "minimum_captured_points": 1,
                               "worker_limit": int(sys.argv[2])}))
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    libtovik.fit(data)
    print("finished")
except MemoryError:
    print("MemoryError")
libtovik.configure(json.dumps({"depth_budget": 3}))
print(len(json.loads(libtovik.fit(data))), libtovik.status())
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the mapped memory from /proc")
@pytest.mark.parametrize("workers", [1, 2])
def test_exhausted_memory_raises_memory_error_and_next_fit_works(workers):
    # A worker that cannot allocate stops the search; the caller gets MemoryError, not a report of a fault.
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", EXHAUSTED_MEMORY, str(DATA / "pbc_coarse.csv"), str(workers)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["MemoryError", "1 0"]


@pytest.mark.parametrize("workers", [1, 2])
def test_search_stopped_at_once_returns_the_greedy_tree(workers):
    csv_text = read_data("gbsg.csv")
    configure(depth_budget=4, regularization=0.002, time_limit=1e-6, worker_limit=workers)
    trees = json.loads(libtovik.fit(csv_text))
    assert libtovik.status() == 2
    objective = checks.check_tree(trees[0], csv_text, 0.002, None, None, minimum_captured_points=7)
    assert objective == pytest.approx(libtovik.greedy_objective(), abs=1e-6)
    assert checks.tree_depth(trees[0]) <= 4


def wide_csv(rows=1000, seed=1):
    """Three continuous columns with a distinct value on every row: thousands of binary features."""
    import random

    generator = random.Random(seed)
    lines = [f"{generator.random():.6f},{generator.random():.6f},{generator.random():.6f},{i % 2},{i + 1}"
             for i in range(rows)]
    return "a,b,c,event,time\n" + "\n".join(lines) + "\n"


@pytest.mark.parametrize("workers", [1, 2])
def test_time_limit_holds_inside_one_long_step(workers):
    # The root's first step alone (every split of every one of its sides) would take half a minute here.
    configure(depth_budget=3, time_limit=0.5, worker_limit=workers)
    trees = json.loads(libtovik.fit(wide_csv()))
    assert libtovik.status() == 2
    assert libtovik.time() < 5.0
    objective = sum(leaf["loss"] + leaf["complexity"] for leaf in checks.leaves(trees[0]))
    assert objective == pytest.approx(libtovik.upper_bound(), abs=1e-6)
    assert objective <= libtovik.greedy_objective() + 1e-6
    assert libtovik.lower_bound() <= libtovik.upper_bound()


@pytest.mark.parametrize("after", [
    {"regularization": 0.0005},
    {"regularization": 0.0005, "worker_limit": 2, "time_limit": 100},
    {"minimum_captured_points": 20},
    {"minimum_captured_points": 2},
    {"depth_budget": 3},
    {"depth_budget": 5},
    {"max_thresholds": 2},
    {"precision_limit": 1},
    {"bucketize": True, "number_of_buckets": 4},
])
def test_a_training_after_one_on_the_same_text_returns_what_a_first_one_does(after):
    # A training keeps its data set and the leaf losses of the root's cuts for the next training on the same
    # text, which must load and score anew when a setting other than the regularization or a search-only one
    # differs. A training on other data first forgets what was kept. Every change here changes the optimum.
    csv_text = read_data("veteran.csv")
    before = {"depth_budget": 4, "regularization": 0.002, "max_thresholds": 6}

    def outcome(settings):
        configure(**{**DEFAULTS, **before, **settings})
        trees = checks.without_leaf_numbers(libtovik.fit(csv_text))
        return trees, libtovik.status(), libtovik.lower_bound(), libtovik.upper_bound()

    libtovik.fit(TINY_CSV)
    first = outcome(after)
    assert outcome({}) != first
    assert outcome(after) == first
    assert first[1] == 0


@pytest.mark.parametrize("depth", [4, 5])
def test_trainings_at_other_regularizations_on_the_same_text_return_what_first_ones_do(depth):
    # A root solved in bulk keeps the leaf losses of its cuts, three features deep at depth budget 4 and four
    # deep at 5, for the next training on the same text: whatever the regularization, reading them gives what
    # scoring them afresh does.
    csv_text = read_data("veteran.csv")

    def outcome(regularization):
        configure(**{**DEFAULTS, "depth_budget": depth, "regularization": regularization, "max_thresholds": 6})
        trees = checks.without_leaf_numbers(libtovik.fit(csv_text))
        return trees, libtovik.status(), libtovik.lower_bound(), libtovik.upper_bound()

    def first(regularization):
        libtovik.fit(TINY_CSV)  # a training on other data forgets what was kept
        return outcome(regularization)

    regularizations = (0.002, 0.0005, 0.002)
    libtovik.fit(TINY_CSV)
    following = [outcome(regularization) for regularization in regularizations]
    assert following == [first(regularization) for regularization in regularizations]
    assert following[0][3] != following[1][3]


@pytest.mark.parametrize("name", ["veteran_coarse.csv", "lung_coarse.csv", "gbsg_coarse.csv", "pbc_coarse.csv"])
@pytest.mark.parametrize("regularization", [0.01, 0.001])
def test_root_solved_in_bulk_meets_the_search(name, regularization):
    # At depth budget 4 the root's subproblems are solved in bulk; with an option that the bulk solver leaves
    # to the search (it prunes nothing on binary columns), the search proves the same optimum.
    csv_text = read_data(name)
    settings = {**BASE, "minimum_captured_points": 7, "regularization": regularization}
    optima = []
    for option in ({}, {"continuous_feature_exchange": True}):
        configure(**settings, **option)
        trees = json.loads(libtovik.fit(csv_text))
        assert libtovik.status() == 0
        assert libtovik.lower_bound() == pytest.approx(libtovik.upper_bound(), abs=1e-6)
        checks.check_tree(trees[0], csv_text, regularization, libtovik.lower_bound(), libtovik.upper_bound(),
                          minimum_captured_points=7)
        optima.append(libtovik.upper_bound())
    assert optima[0] == pytest.approx(optima[1], rel=1e-6)


# Tables with missing fields in numeric, text and two-valued columns.
MISSING_DATASETS = {
    "random_missing_a": reference.random_csv(5, rows=20, missing=0.25),
    "random_missing_b": reference.random_csv(14, rows=22, integer_columns=3, categorical=False, missing=0.2),
    "lung_slice": REDUCED_DATASETS["lung_slice"],
}
MISSING_SIDE_OPTIONS = {
    **{f"depth_{depth}": {"depth_budget": depth} for depth in (2, 3, 4)},
    "continuous_feature_exchange": {"continuous_feature_exchange": True},
    "max_thresholds_3": {"max_thresholds": 3, "depth_budget": 3},
    "non_binary": {"non_binary": True, "depth_budget": 3},
}


@pytest.mark.parametrize("option", list(MISSING_SIDE_OPTIONS))
@pytest.mark.parametrize("dataset", list(MISSING_DATASETS))
def test_search_with_both_missing_sides_meets_reference_on_doubled_features(dataset, option):
    settings = {**BASE, "choose_missing_side": True, **MISSING_SIDE_OPTIONS[option]}
    configure(**settings)
    csv_text = MISSING_DATASETS[dataset]
    trees = json.loads(libtovik.fit(csv_text))
    doubled = reference.binarize(csv_text, max_thresholds=settings.get("max_thresholds", 0), choose_missing_side=True)
    expected = optimum(doubled, settings)
    assert libtovik.status() == 0
    assert libtovik.lower_bound() == pytest.approx(expected, abs=1e-5)
    assert libtovik.upper_bound() == pytest.approx(expected, abs=1e-5)
    # routed with each split's side for missing fields, the tree has the proven objective
    checks.check_tree(trees[0], csv_text, settings["regularization"], libtovik.lower_bound(),
                      libtovik.upper_bound(), minimum_captured_points=settings["minimum_captured_points"])


def transformed_column(csv_text, column, change):
    """The CSV text with every present field of one column replaced by change(field)."""
    names, rows = reference.tokenize(csv_text)
    place = names.index(column)
    for row in rows:
        if row[place] not in reference.MISSING_TEXTS:
            row[place] = change(row[place])
    return "\n".join(",".join(line) for line in [names, *rows]) + "\n"


INVARIANCE_CASES = {
    "negated_integers": (MISSING_DATASETS["random_missing_b"], "x0", lambda text: str(-int(text)), True),
    "negated_decimals": (REDUCED_DATASETS["lung_slice"], "wt.loss", lambda text: str(-float(text)), False),
    "renamed_categories": (MISSING_DATASETS["random_missing_a"], "colour",
                           {"blue": "red", "green": "blue", "red": "a green"}.get, False),
}


@pytest.mark.parametrize("max_thresholds, placement", [(0, "quantile"), (3, "quantile"), (3, "supervised")])
@pytest.mark.parametrize("case", list(INVARIANCE_CASES))
def test_optimum_with_both_missing_sides_ignores_how_a_column_is_coded(case, max_thresholds, placement):
    csv_text, column, change, known_to_differ = INVARIANCE_CASES[case]
    recoded = transformed_column(csv_text, column, change)
    found = {}
    for choose in (False, True):
        for text in (csv_text, recoded):
            configure(**BASE, max_thresholds=max_thresholds, choose_missing_side=choose,
                      threshold_placement=placement)
            libtovik.fit(text)
            assert libtovik.status() == 0
            found[choose, text] = libtovik.upper_bound()
    assert found[True, csv_text] == pytest.approx(found[True, recoded], abs=1e-6)
    # both sides can only improve on missing values on the "false" side
    assert found[True, csv_text] <= found[False, csv_text] + 1e-6
    if known_to_differ and not max_thresholds:  # the table shows the fault: with one side, coding matters
        assert found[False, csv_text] != pytest.approx(found[False, recoded], abs=1e-6)
