"""The time and memory limits cover the whole fit, from reading the text to the returned tree: a limit
passed before any tree exists leaves the single leaf, and binary features that cannot fit the memory
limit are refused before they are made."""
import json
import random
import subprocess
import sys
import warnings

import numpy as np
import pytest

import checks
import libtovik
import tovik
from conftest import configure


def wide_csv(rows=2000, seed=0):
    """Three columns of distinct decimals, so that keeping every threshold makes about one binary feature per
    row and column."""
    generator = random.Random(seed)
    lines = ["a,b,c,event,time"]
    for row in range(rows):
        values = [f"{generator.uniform(0, 100):.6f}" for _ in range(3)]
        lines.append(",".join(values + [str(row % 2), str(generator.randint(1, 400))]))
    return "\n".join(lines) + "\n"


def test_time_limit_passed_before_binarization_ends_returns_the_single_leaf():
    csv_text = wide_csv(rows=200)
    # a limit of a microsecond has passed before the first row is binarized
    configure(max_thresholds=0, regularization=0.001, time_limit=1e-6)
    trees = json.loads(libtovik.fit(csv_text))
    assert libtovik.status() == 2
    assert len(trees) == 1 and "feature" not in trees[0]
    objective = checks.check_tree(trees[0], csv_text, 0.001, None, libtovik.upper_bound())
    assert libtovik.model_loss() == pytest.approx(objective - 0.001, abs=1e-5)
    # the only bound known without features: every tree pays for a leaf
    assert libtovik.lower_bound() == pytest.approx(0.001)


# The first fit of a fresh process, whose time limit passes before its feature columns are typed.
TIME_OUT_FIRST = """
import json, sys
import libtovik
libtovik.configure(json.dumps({"max_thresholds": 0, "time_limit": 1e-6}))
trees = json.loads(libtovik.fit(sys.stdin.read()))
print(libtovik.status(), len(trees), "feature" in trees[0])
"""


def test_time_limit_passed_as_the_first_call_of_a_process_returns_the_single_leaf():
    child = subprocess.run([sys.executable, "-c", TIME_OUT_FIRST], input=wide_csv(rows=200), capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.split() == ["2", "1", "False"]


# The first fit of a fresh process with binary features far beyond a memory limit of 1 MiB.
FEATURES_BEYOND_MEMORY = """
import json, sys
import libtovik
libtovik.configure(json.dumps({"max_thresholds": 0, "memory_limit": 1}))
try:
    libtovik.fit(sys.stdin.read())
except MemoryError as error:
    print("MemoryError:", error)
print("status", libtovik.status())
"""


def test_binary_features_beyond_the_memory_limit_raise_memory_error_before_they_are_made():
    child = subprocess.run([sys.executable, "-c", FEATURES_BEYOND_MEMORY], input=wide_csv(), capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    message, status = child.stdout.splitlines()
    assert message.startswith("MemoryError: the binary features (2000 samples x ")
    for part in ("MiB", "more than the memory limit of 1 MiB (memory_limit)", "max_thresholds, now every one"):
        assert part in message
    assert status == "status 1"
    # the estimate counts at least the byte per sample and feature of the row-major copy
    features = int(message.split(" x ")[1].split()[0])
    estimate = int(message.split("need about ")[1].split()[0])
    assert features > 3000 and estimate >= 2000 * features / 2**20


def test_package_returns_the_single_leaf_with_a_convergence_warning_when_time_runs_out_in_binarization():
    lines = wide_csv().splitlines()
    rows = np.array([line.split(",") for line in lines[1:]], dtype=float)
    y = tovik.Surv.from_arrays(rows[:, 3].astype(bool), rows[:, 4])
    model = tovik.SurvivalTree(max_thresholds=0, time_limit=1e-6)
    with pytest.warns(tovik.ConvergenceWarning, match=r"status 2"):
        model.fit(rows[:, :3], y)
    assert (model.status_, model.n_leaves_) == (2, 1)


def test_package_memory_error_names_what_to_change():
    lines = wide_csv().splitlines()
    rows = np.array([line.split(",") for line in lines[1:]], dtype=float)
    y = tovik.Surv.from_arrays(rows[:, 3].astype(bool), rows[:, 4])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(MemoryError, match=r"need about \d+ MiB.*memory limit of 1 MiB.*max_thresholds"):
            tovik.SurvivalTree(max_thresholds=0, memory_limit=1).fit(rows[:, :3], y)


def integer_csv(rows, columns, distinct, seed=0):
    """Columns of small integers (distinct - 1 thresholds each), with random events and times."""
    generator = random.Random(seed)
    names = [f"x{column}" for column in range(columns)]
    lines = [",".join(names + ["event", "time"])]
    for _ in range(rows):
        values = [str(generator.randrange(distinct)) for _ in range(columns)]
        lines.append(",".join(values + [str(generator.randint(0, 1)), str(generator.randint(1, 400))]))
    return "\n".join(lines) + "\n"


# The one fit of a fresh child of the test process under a memory limit: how far its peak resident memory grew
# during the fit and how it ended. The peak (VmHWM, what ru_maxrss reports) is first reset to the resident
# memory of the moment, so that what importing and reading left behind cannot hide the fit's own peak.
GROWTH_UNDER_A_LIMIT = """
import json, sys
import libtovik

def status_mib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":")) / 1024

settings, text = json.loads(sys.argv[1]), sys.stdin.read()
libtovik.configure(json.dumps(settings))
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = status_mib("VmRSS")
try:
    outcome = f"{len(json.loads(libtovik.fit(text)))} tree"
except MemoryError as error:
    outcome = f"MemoryError: {error}"
print(json.dumps({"growth": status_mib("VmHWM") - before, "outcome": outcome, "status": libtovik.status()}))
"""

# How far a fit may grow past its memory limit: the search sees its growth every 10 ms and stops within a
# step, so it may pass the limit by what it allocates in that time (the README's "Limits from the first byte").
MEMORY_SLACK_MIB = 16


@pytest.mark.parametrize("text, settings, outcome, status", [
    pytest.param(wide_csv(rows=4000), {"max_thresholds": 0, "memory_limit": 8}, "MemoryError: the binary features",
                 1, id="binary_features_refused"),
    pytest.param(integer_csv(80, 4, 20), {"depth_budget": 5, "regularization": 0.001, "memory_limit": 32},
                 "MemoryError: the table of the root's cuts", 1, id="root_table_refused"),
    pytest.param(wide_csv(rows=1000), {"max_thresholds": 15, "depth_budget": 7, "regularization": 0.0001,
                                       "memory_limit": 48}, "1 tree", 2, id="search_stopped_at_the_limit"),
])
def test_fit_grows_past_its_memory_limit_by_at_most_the_slack(text, settings, outcome, status):
    child = subprocess.run([sys.executable, "-c", GROWTH_UNDER_A_LIMIT, json.dumps(settings)], input=text,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    result = json.loads(child.stdout)
    assert result["outcome"].startswith(outcome), result["outcome"]
    assert result["status"] == status
    assert result["growth"] <= settings["memory_limit"] + MEMORY_SLACK_MIB, result



def test_root_of_more_than_160_features_is_solved_in_bulk_while_its_table_fits():
    """A root of about 170 binary features at depth budget 4 is solved in bulk (a graph of the root alone)
    when its table of triples (about 56 MiB) fits, and its sides are searched as before when a quarter of the
    memory limit cannot hold it, instead of failing on the table: both prove the same optimum and tree."""
    csv_text = wide_csv(rows=60, seed=3)
    found = {}
    for memory_limit in (0, 64):
        configure(max_thresholds=0, regularization=0.004, depth_budget=4, minimum_captured_points=4,
                  memory_limit=memory_limit)
        trees = json.loads(libtovik.fit(csv_text))
        assert libtovik.status() == 0
        objective = checks.check_tree(trees[0], csv_text, 0.004, libtovik.lower_bound(), libtovik.upper_bound(),
                                      minimum_captured_points=4)
        found[memory_limit] = (libtovik.size() == 1, objective, checks.without_leaf_numbers(json.dumps(trees[0])))
    bulk, searched = found[0], found[64]
    assert bulk[0] and not searched[0]
    assert bulk[1:] == searched[1:]
