"""The greedy tree the search starts from, against the tests' own greedy: every node takes the usable split whose
two leaves cost least (ties to the lowest feature), a node one split above the leaves takes it outright, and a
subtree that costs more than the leaf it replaces is cut back to that leaf. The trainer scores a node's splits a
group of features at a time (a few thresholds of every numeric column first), which must change nothing."""
import json

import numpy as np
import pytest

import libtovik
import reference
from conftest import configure


def reference_greedy(csv_text, regularization, depth_budget, minimum_captured_points):
    data = reference.binarize(csv_text)
    loss = data.survival.leaf_loss
    least = max(minimum_captured_points, 1)

    def grow(members, levels):
        leaf = regularization + loss(members)
        if levels <= 1 or len(members) < 2 * minimum_captured_points:
            return leaf
        best = None
        for feature in range(data.matrix.shape[1]):
            sides = [members[data.matrix[members, feature] == value] for value in (0, 1)]
            if min(len(side) for side in sides) < least:
                continue
            objective = (regularization + loss(sides[0])) + (regularization + loss(sides[1]))
            if best is None or objective < best[0]:
                best = (objective, sides)
        if best is None:
            return leaf
        return min(grow(best[1][0], levels - 1) + grow(best[1][1], levels - 1), leaf)

    return grow(np.arange(len(data.times)), depth_budget)


@pytest.mark.parametrize("seed, rows, depth_budget, minimum_captured_points, regularization", [
    (1, 60, 2, 1, 0.001),
    (2, 80, 3, 5, 0.002),
    (3, 120, 4, 2, 0.0005),
    (4, 150, 5, 1, 0.0001),
])
def test_greedy_tree_is_the_tests_own_greedy(seed, rows, depth_budget, minimum_captured_points, regularization):
    csv_text = reference.random_csv(seed, rows=rows, integer_columns=3, integer_range=(0, 40))
    configure(depth_budget=depth_budget, minimum_captured_points=minimum_captured_points,
              regularization=regularization)
    json.loads(libtovik.fit(csv_text))
    expected = reference_greedy(csv_text, regularization, depth_budget, minimum_captured_points)
    assert libtovik.greedy_objective() == pytest.approx(expected, abs=1e-5)
