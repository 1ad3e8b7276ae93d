"""What a fitted tree keeps and needs: a pickle holds no patient's row, yet its leaf statistics and
pictures work from the counts it keeps; prediction needs only the columns the tree splits on."""

import dataclasses
import pickle

import matplotlib
import numpy as np
import pandas as pd
import pytest

import tovik
from tovik.leafcounts import LeafCounts
from conftest_tovik import load_dataset, needs_native, veteran, veteran_tree  # noqa: F401 (fixtures)

matplotlib.use("Agg")


def sequences_of_length(value, length, seen=None):
    """Paths to every array, list or tuple of ``length`` items reachable from ``value``."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return []
    seen.add(id(value))
    found = []
    if isinstance(value, np.ndarray):
        return ["array"] if value.ndim and value.shape[0] == length else []
    if isinstance(value, (list, tuple)) and len(value) == length:
        found.append(type(value).__name__)
    if isinstance(value, dict):
        children = value.items()
    elif isinstance(value, (list, tuple)):
        children = enumerate(value)
    elif dataclasses.is_dataclass(value) and not isinstance(value, type):
        children = ((field.name, getattr(value, field.name)) for field in dataclasses.fields(value))
    elif hasattr(value, "__dict__") and not isinstance(value, type):
        children = vars(value).items()
    else:
        children = ()
    for key, child in children:
        found += [f"{key}.{path}" for path in sequences_of_length(child, length, seen)]
    return found


@needs_native
def test_a_pickled_tree_holds_no_row_and_still_describes_and_draws_its_leaves(veteran, veteran_tree):
    X, y = veteran
    assert np.unique(y["time"]).size < len(y), "ties keep the distinct times fewer than the rows"
    restored = pickle.loads(pickle.dumps(veteran_tree))
    assert sequences_of_length(restored, len(y)) == []
    for leaf_id, summary in restored.leaves_.items():
        rows = veteran_tree.apply(X) == leaf_id
        counts = LeafCounts.of(y["event"][rows], y["time"][rows])
        np.testing.assert_array_equal(summary.counts.times, counts.times)
        np.testing.assert_array_equal(summary.counts.events, counts.events)
        np.testing.assert_array_equal(summary.counts.at_risk, [np.sum(y["time"][rows] >= t) for t in counts.times])
        assert summary.counts.n_samples == summary.n_samples == rows.sum()
        assert summary.rule == tovik.statistics.leaf_rules(restored)[leaf_id]
    pd.testing.assert_frame_equal(restored.leaf_table(times=[100]), veteran_tree.leaf_table(X, y, times=[100]))
    drawn, expected = restored.plot_survival_functions(), veteran_tree.plot_survival_functions(X, y)
    assert [t.get_text() for t in drawn.texts] == [t.get_text() for t in expected.texts]
    assert len(restored.plot_tree().child_axes) == restored.n_leaves_


@needs_native
def test_prediction_needs_only_the_columns_the_tree_splits_on(veteran, veteran_tree):
    X, _ = veteran
    used = veteran_tree.used_features_
    assert 0 < len(used) < X.shape[1] and set(used) <= set(X.columns)
    subset = X[used[::-1]]
    for method in ("apply", "predict", "predict_median_survival_time"):
        np.testing.assert_array_equal(getattr(veteran_tree, method)(subset), getattr(veteran_tree, method)(X))
    np.testing.assert_array_equal(veteran_tree.predict_survival_function(subset, return_array=True),
                                  veteran_tree.predict_survival_function(X, return_array=True))
    with pytest.raises(ValueError, match=rf"X lacks the column\(s\) \['{used[0]}'\] that the tree splits on"):
        veteran_tree.predict(X.drop(columns=[used[0]]))
