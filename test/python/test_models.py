"""The outcome of a training seen from Python: status codes, printed lines, the returned
trees and the model file, the diagnostics, and the trees checked against the data."""
import functools
import json
import re

import pytest

import checks
import libtovik
import reference
from conftest import TINY_CSV, configure, read_data

NO_MODEL_REPORT = (
    "\033[1;31mIntegrityViolation Detected during Optimization:\n"
    "  ErrorContext: No model\n"
    "  Reason: No model found - either user-provided upper bound assumption was too strong, "
    "or there was a false convergence\033[0m\n"
)


def twin_csv():
    """Thirty rows in triples of equal time and event. Feature a holds two rows of each
    early triple and one of each late triple, feature b another such choice, so splitting
    on a or on b gives two different partitions with equal objectives."""
    rows = []
    for time in range(1, 11):
        for copy in range(3):
            early = time <= 5
            a = int(copy < 2 if early else copy == 2)
            b = int(copy != 1 if early else copy == 1)
            event = int(time != 10 or copy != 0)
            rows.append(f"{a},{b},{event},{time}\n")
    return "a,b,event,time\n" + "".join(rows)


@functools.lru_cache(maxsize=None)
def real_data(name):
    return read_data(name)


def fit_trees(csv_text):
    text = libtovik.fit(csv_text)
    return text, json.loads(text)


def without_predictions(node):
    """A tree with the leaf sequence numbers removed; they keep growing from one training to the next."""
    if "prediction" in node:
        return {key: value for key, value in node.items() if key != "prediction"}
    return {key: without_predictions(value) if isinstance(value, dict) else value for key, value in node.items()}


def test_fit_converged_returns_checked_tree_with_status_zero(capfd):
    configure(verbose=True, regularization=0.01, minimum_captured_points=2)
    capfd.readouterr()
    _, trees = fit_trees(TINY_CSV)
    out = capfd.readouterr().out

    assert libtovik.status() == 0
    assert len(trees) == 1
    objective = checks.check_tree(trees[0], TINY_CSV, 0.01, libtovik.lower_bound(), libtovik.upper_bound())
    assert libtovik.model_loss() == pytest.approx(objective - 0.01 * len(checks.leaves(trees[0])), abs=1e-5)
    assert re.search(r"\nSummary calls: \d+\nIBS calls: \d+\nModels Generated: 1\nLoss: \S+\nComplexity: \S+\n", out)
    assert "possible" not in out


@pytest.mark.parametrize("verbose, diagnostics", [
    pytest.param(False, False, id="quiet"),
    pytest.param(True, False, id="verbose"),
    pytest.param(False, True, id="diagnosed"),
])
def test_fit_time_out_reports_status_two(capfd, verbose, diagnostics):
    configure(depth_budget=4, regularization=0.002, time_limit=1, verbose=verbose, diagnostics=diagnostics)
    capfd.readouterr()
    libtovik.fit(real_data("gbsg.csv"))
    out = capfd.readouterr().out

    assert libtovik.status() == 2
    assert bool(re.search(r"\npossible timeout: \d+(\.\d+)? 1 queue emtpy: [01]\n", out)) == verbose
    diagnosis = re.search(r"Non-convergence Detected\. Beginning Diagnosis\nNon-Convergent Task\n.*Diagnosis complete\n",
                          out, re.DOTALL)
    assert bool(diagnosis) == diagnostics
    assert out != "" or not (verbose or diagnostics)


def test_fit_time_out_reports_the_returned_trees_objective_as_upper_bound():
    # The search cannot finish within the second; the extracted tree beats what the root's bound records.
    csv_text = real_data("pbc_coarse.csv")
    configure(depth_budget=6, minimum_captured_points=1, regularization=0.001, time_limit=1)
    _, trees = fit_trees(csv_text)

    assert libtovik.status() == 2
    checks.check_tree(trees[0], csv_text, 0.001, None, libtovik.upper_bound(), minimum_captured_points=1)
    assert libtovik.lower_bound() <= libtovik.upper_bound()


@pytest.mark.parametrize("verbose, diagnostics", [
    pytest.param(False, False, id="quiet"),
    pytest.param(True, False, id="verbose"),
    pytest.param(False, True, id="diagnosed"),
])
def test_fit_without_model_returns_empty_array_and_writes_no_file(capfd, tmp_path, verbose, diagnostics):
    model_file = tmp_path / "models.json"
    # an upper bound far below the optimum leaves no tree that meets it
    configure(upperbound=0.001, verbose=verbose, diagnostics=diagnostics, model=str(model_file))
    capfd.readouterr()
    text = libtovik.fit(TINY_CSV)
    out = capfd.readouterr().out

    assert text == "[]"
    assert (libtovik.status(), libtovik.upper_bound()) == (1, 0.0)
    assert not model_file.exists()
    if verbose:
        assert "\nFalse-convergence" not in out and out.endswith(NO_MODEL_REPORT + "\n")
    else:
        assert out == ("False-convergence Detected. Beginning Diagnosis\nDiagnosis complete\n" if diagnostics else "")

    configure(upperbound=0.0)
    assert json.loads(libtovik.fit(TINY_CSV)) and libtovik.status() == 0


@pytest.mark.parametrize("model_limit, count", [(0, 0), (1, 1), (3, 2)], ids=["none", "one", "up_to_three"])
def test_fit_model_limit_bounds_the_returned_trees(tmp_path, model_limit, count):
    model_file = tmp_path / "models.json"
    csv_text = twin_csv()
    configure(depth_budget=2, regularization=0.001, minimum_captured_points=1, model_limit=model_limit,
              model=str(model_file))
    text, trees = fit_trees(csv_text)

    assert libtovik.status() == 0
    assert len(trees) == count
    assert model_file.read_text() == text
    assert len({json.dumps(tree, sort_keys=True) for tree in trees}) == count
    for tree in trees:
        checks.check_tree(tree, csv_text, 0.001, libtovik.lower_bound(), libtovik.upper_bound())
    if count == 0:
        # No tree, no objective achieved; the lower bound is still the proven optimum.
        assert (libtovik.model_loss(), libtovik.upper_bound()) == (0.0, 0.0)
        assert libtovik.lower_bound() == pytest.approx(reference.optimal_objective(
            csv_text, regularization=0.001, depth_budget=2, minimum_captured_points=1), abs=1e-5)
    else:
        assert libtovik.lower_bound() == libtovik.upper_bound()
        assert libtovik.model_loss() == pytest.approx(sum(leaf["loss"] for leaf in checks.leaves(trees[0])))


def shifted_twins_csv():
    """Two copies of the twin rows told apart by feature c, the second copy living ten time units
    longer: the best trees split on c and, on each side, on a or on b (four partitions); a or b
    first and then c on both sides part the rows as c then a, or c then b, do."""
    lines = twin_csv().splitlines()[1:]
    rows = [f"0,{line}" for line in lines]
    for line in lines:
        a, b, event, time = line.split(",")
        rows.append(f"1,{a},{b},{event},{int(time) + 10}")
    return "c,a,b,event,time\n" + "\n".join(rows) + "\n"


@pytest.mark.parametrize("model_limit, count", [(1, 1), (3, 3), (10, 4)], ids=["one", "three", "all_four"])
@pytest.mark.parametrize("minimum", [1, 7])
def test_fit_lists_tied_splits_one_level_above_the_leaves(model_limit, count, minimum):
    # Depth budget 3 leaves one split below the root: those sides are solved without becoming vertices,
    # and every combination of their tied optimal splits is still a returned tree.
    csv_text = shifted_twins_csv()
    configure(depth_budget=3, regularization=0.001, minimum_captured_points=minimum, model_limit=model_limit)
    _, trees = fit_trees(csv_text)
    expected = reference.optimal_objective(csv_text, regularization=0.001, depth_budget=3,
                                           minimum_captured_points=minimum)

    assert libtovik.status() == 0
    assert libtovik.upper_bound() == pytest.approx(expected, abs=1e-5)
    assert len({json.dumps(without_predictions(tree), sort_keys=True) for tree in trees}) == count
    for tree in trees:
        assert checks.tree_depth(tree) == 3
        checks.check_tree(tree, csv_text, 0.001, libtovik.lower_bound(), libtovik.upper_bound(),
                          minimum_captured_points=minimum)


# Columns a and b part the rows alike with their sides swapped (a == 1 holds where b == "y" does not):
# the trees on a and on b have one partition between them.
COMPLEMENTARY_CSV = """a,b,event,time
0,y,1,76
1,x,1,156
0,y,1,78
1,x,1,68
0,y,1,92
1,x,1,102
0,y,1,30
1,x,1,190
0,y,0,21
0,y,0,39
1,x,1,122
1,x,0,184
1,x,0,102
1,x,0,36
0,y,1,5
0,y,0,34
1,x,1,200
1,x,1,108
1,x,1,148
1,x,1,150
1,x,0,176
0,y,0,36
0,y,0,90
0,y,1,92
1,x,1,74
1,x,0,164
0,y,0,45
1,x,1,40
1,x,1,198
0,y,1,6
"""


def copied_columns_csv(seed):
    """A random table with a copy of column x0 and the complement of the yes/no column: every split on x0
    has a twin, every split on the flag a mirror image, so many trees part the rows alike."""
    lines = reference.random_csv(seed, rows=24).splitlines()
    names = lines[0].split(",")
    flag = names.index("flag")
    rows = [",".join(names[:-2] + ["x0_copy", "not_flag"] + names[-2:])]
    for line in lines[1:]:
        fields = line.split(",")
        mirrored = "yes" if fields[flag] == "no" else "no"
        rows.append(",".join(fields[:-2] + [fields[0], mirrored] + fields[-2:]))
    return "\n".join(rows) + "\n"


# (data, depth budget, minimum leaf size, regularization), from the root split into leaves (2) through sides
# solved outright one (3) and two splits above the leaves, the latter below a root solved in bulk (4) and
# below stored subproblems (5); the comments give the number of distinct optimal partitions.
PARTITION_CASES = {
    "complementary_depth_2": (COMPLEMENTARY_CSV, 2, 1, 0.001),  # 1
    "complementary_depth_3": (COMPLEMENTARY_CSV, 3, 1, 0.001),  # 1
    "shifted_twins_depth_3": (shifted_twins_csv(), 3, 1, 0.001),  # 4
    "copied_columns_depth_4": (copied_columns_csv(0), 4, 1, 0.001),  # 3
    "copied_columns_depth_5": (copied_columns_csv(4), 5, 1, 0.001),  # 12
    "copied_columns_depth_5_coarse": (copied_columns_csv(7), 5, 1, 0.01),  # 5
    "copied_columns_depth_5_leaves_of_3": (copied_columns_csv(10), 5, 3, 0.001),  # 2
}


@functools.lru_cache(maxsize=None)
def optimal_partitions(case):
    csv_text, depth_budget, minimum, regularization = PARTITION_CASES[case]
    data = reference.binarize(csv_text)
    found = reference.optimal_partitions(data, regularization, depth_budget, minimum)
    # the ties are exact: no other tree comes within the search's float rounding of the optimum
    assert reference.optimal_partitions(data, regularization, depth_budget, minimum, slack=1e-5) == found
    return data, found


@pytest.mark.parametrize("earlier_regularization", [None, 0.03], ids=["first_training", "after_another"])
@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("model_limit", [3, 50])
@pytest.mark.parametrize("case", list(PARTITION_CASES))
def test_fit_returns_each_optimal_partition_once(case, model_limit, workers, earlier_regularization):
    # After another training on the same rows, a root solved in bulk reuses that training's cuts, and
    # extraction must read what this training settled from them, not what the earlier one did.
    csv_text, depth_budget, minimum, regularization = PARTITION_CASES[case]
    data, expected = optimal_partitions(case)
    if earlier_regularization is not None:
        configure(depth_budget=depth_budget, regularization=earlier_regularization,
                  minimum_captured_points=minimum, model_limit=model_limit, worker_limit=workers)
        fit_trees(csv_text)
    configure(depth_budget=depth_budget, regularization=regularization, minimum_captured_points=minimum,
              model_limit=model_limit, worker_limit=workers)
    _, trees = fit_trees(csv_text)
    found = [checks.partition(tree, data) for tree in trees]

    assert libtovik.status() == 0
    assert len(set(found)) == len(found), "two trees part the rows alike"
    assert set(found) <= expected
    assert len(found) == min(model_limit, len(expected))
    for tree in trees:
        checks.check_tree(tree, csv_text, regularization, libtovik.lower_bound(), libtovik.upper_bound(),
                          minimum_captured_points=minimum)


@pytest.mark.parametrize("model_limit", [1, 3])
def test_fit_returns_the_same_trees_whatever_the_worker_count(model_limit):
    results = []
    for workers in (1, 2, 1):
        configure(depth_budget=2, regularization=0.001, minimum_captured_points=1, model_limit=model_limit,
                  worker_limit=workers)
        _, trees = fit_trees(twin_csv())
        assert libtovik.status() == 0
        results.append([without_predictions(tree) for tree in trees])
    assert results[0] == results[1] == results[2]


def test_fit_tree_files_trace_every_tick(tmp_path):
    configure(tree=str(tmp_path), minimum_captured_points=2)
    libtovik.fit(TINY_CSV)

    ticks = libtovik.iterations() + 1  # the last step, which ends the search, is a tick too
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(f"{k}.gml" for k in range(1, ticks + 1))
    samples = TINY_CSV.count("\n") - 1
    for tick in (1, ticks):
        document = json.loads((tmp_path / f"{tick}.gml").read_text())
        assert document["graph"] == {"name": "Vendry Trace"}
        assert (document["directed"], document["multigraph"], document["links"]) == (True, False, [])
        assert document["nodes"][0]["id"] == "0 : " + "1" * samples
        assert document["nodes"][0]["capture"] == "1" * samples
    last = json.loads((tmp_path / f"{ticks}.gml").read_text())
    assert all(node["terminal"] for node in last["nodes"])


@pytest.mark.parametrize("non_binary", [pytest.param(False, id="binary"), pytest.param(True, id="multiway")])
@pytest.mark.parametrize("depth_budget", [3, 4, 5])
def test_fit_trees_on_real_data_agree_with_the_data(depth_budget, non_binary):
    csv_text = real_data("veteran_coarse.csv")
    configure(depth_budget=depth_budget, regularization=0.002, model_limit=3, non_binary=non_binary)
    _, trees = fit_trees(csv_text)

    assert libtovik.status() == 0
    assert trees
    for tree in trees:
        checks.check_tree(tree, csv_text, 0.002, libtovik.lower_bound(), libtovik.upper_bound(),
                          minimum_captured_points=7)
        if not non_binary:
            assert checks.tree_depth(tree) <= depth_budget


def test_search_stopped_inside_its_first_step_reports_the_least_objective_as_lower_bound():
    # pbc with every threshold (1866 binary features) at depth budget 3: the root's one step outlasts the limit.
    configure(depth_budget=3, regularization=0.01, time_limit=0.2)
    libtovik.fit(real_data("pbc.csv"))

    assert libtovik.status() == 2
    assert libtovik.lower_bound() == pytest.approx(0.01)
    assert libtovik.lower_bound() <= libtovik.upper_bound()


def test_root_solved_in_bulk_by_several_threads_stops_at_its_limit():
    # Raw pbc with 12 thresholds per column (135 binary features) at depth budget 4: both workers' threads
    # solve the root in bulk, and a limit inside that step stops them all; the best tree found is returned,
    # under the bound the step proved, which never passes the optimum.
    settings = {"depth_budget": 4, "regularization": 0.01, "worker_limit": 2, "max_thresholds": 12}
    configure(**settings, time_limit=0.05)
    trees = json.loads(libtovik.fit(real_data("pbc.csv")))

    assert libtovik.status() == 2
    assert len(trees) == 1
    lower = libtovik.lower_bound()
    objective = checks.check_tree(trees[0], real_data("pbc.csv"), 0.01, None, libtovik.upper_bound())
    assert objective <= libtovik.greedy_objective() + 1e-6
    configure(**settings, time_limit=0)
    libtovik.fit(real_data("pbc.csv"))
    assert libtovik.status() == 0
    assert 0.01 - 1e-8 <= lower <= libtovik.upper_bound() + 1e-6
