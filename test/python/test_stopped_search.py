"""A search stopped before it proves the optimum returns the best tree it found and a bound it proved:
the tree's objective, evaluated again on its data, is the upper bound reported; the lower bound never
passes the returned objective nor the optimum that an unlimited search of the same data finds."""
import json

import numpy as np
import pytest

import checks
import libtovik
from conftest import TINY_CSV, configure, read_data

SLACK = 1e-6


def binary_csv(rows, columns, seed=0):
    """0/1 columns and censored times in whole days. The risk follows an exclusive or of the first two columns,
    which no single split shows, so the greedy tree is not the optimal one."""
    generator = np.random.default_rng(seed)
    features = generator.integers(0, 2, size=(rows, columns))
    risk = 1.5 * (features[:, 0] ^ features[:, 1]) + 0.4 * features[:, 2] - 0.3 * features[:, 3]
    failure = np.ceil(generator.exponential(1000 * np.exp(-risk))).astype(int) + 1
    censoring = np.ceil(generator.exponential(1500, size=rows)).astype(int) + 1
    header = ",".join([f"x{column}" for column in range(columns)] + ["event", "time"])
    lines = [",".join(map(str, row)) + f",{int(f <= c)},{min(f, c)}"
             for row, f, c in zip(features, failure, censoring)]
    return header + "\n" + "\n".join(lines) + "\n"


# The root solved in bulk (depth budgets 4 and 5) publishes trees better than the greedy one as its step goes,
# and so does the best-first search (depth budget 7) as it walks its graph now and then, so the search is stopped as
# soon as one is heard; the best-first search is also stopped after a few reports, before anything says it
# improved. Each search takes about two seconds of CPU or more here, far longer than the reports' tenth of a
# second: smaller tables (and lung_coarse at depth budget 6) can end in a few tenths, before the stop.
CASES = {
    "bulk_depth_4": (lambda: binary_csv(4000, 120), 4, 0.001, "improved"),
    "bulk_depth_5": (lambda: binary_csv(2000, 50, seed=1), 5, 0.001, "improved"),
    "vertices_depth_7": (lambda: read_data("lung_coarse.csv"), 7, 0.001, 3),
    "vertices_depth_7_improved": (lambda: read_data("lung_coarse.csv"), 7, 0.001, "improved"),
}


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("case", CASES)
def test_stopped_search_returns_its_best_tree_and_a_proven_bound(case, workers):
    make_csv, depth, regularization, stop_after = CASES[case]
    csv_text = make_csv()
    settings = {"depth_budget": depth, "regularization": regularization, "worker_limit": workers}
    heard = []

    def progress(elapsed, lower_bound, upper_bound):
        heard.append((lower_bound, upper_bound))
        if stop_after == "improved":
            return upper_bound < libtovik.greedy_objective() - SLACK
        return len(heard) == stop_after

    # The stopped search runs first, after a training on other data: a training on the same data would
    # settle the root at once from the cuts an earlier one kept.
    libtovik.fit(TINY_CSV)
    configure(**settings)
    trees = json.loads(libtovik.fit(csv_text, progress=progress))
    assert libtovik.status() == 2
    lower, upper, greedy = libtovik.lower_bound(), libtovik.upper_bound(), libtovik.greedy_objective()
    objective = checks.check_tree(trees[0], csv_text, regularization, None, upper, minimum_captured_points=7)
    assert checks.tree_depth(trees[0]) <= depth

    configure(**settings)
    libtovik.fit(csv_text)
    assert libtovik.status() == 0
    optimum = libtovik.upper_bound()

    assert lower <= objective + SLACK
    assert objective <= heard[-1][1] + SLACK, "the tree returned is at least as good as the last one reported"
    assert optimum - SLACK <= objective <= greedy + SLACK
    assert all(bound <= optimum + SLACK for bound, _ in heard) and lower <= optimum + SLACK
    assert all(optimum - SLACK <= bound for _, bound in heard)
    if stop_after == "improved":
        assert objective < greedy - SLACK
        assert lower > regularization, "the bound rises from the single leaf's penalty"
