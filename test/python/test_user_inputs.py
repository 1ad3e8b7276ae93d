"""Inputs as users have them: ordered categories, event columns of words, and the short repr of a
regularization path."""

import json
import math
import re

import numpy as np
import pandas as pd
import pytest

import tovik
from tovik.selection import PathTree, RegularizationPath
from tovik.statistics import leaf_rules
from conftest_tovik import needs_native, veteran  # noqa: F401 (fixture)

GRADES = ["I", "II", "III", "IV"]


def graded(X, ordered):
    """veteran with karno cut into four grades, as a categorical column."""
    grades = pd.cut(X["karno"], [0, 40, 60, 75, 100], labels=GRADES).astype(str)
    return X.assign(karno=pd.Categorical(grades, categories=GRADES, ordered=ordered))


def split_relations(tree):
    if "prediction" in tree:
        return []
    return [(tree["name"], tree["relation"]), *split_relations(tree["true"]), *split_relations(tree["false"])]


@needs_native
def test_an_ordered_column_is_split_by_thresholds_on_its_order_and_shown_by_its_categories(veteran):
    X, y = veteran
    ordered = graded(X, ordered=True)
    model = tovik.SurvivalTree(max_depth=2, regularization=0.001).fit(ordered, y)
    places = ordered.assign(karno=ordered["karno"].cat.codes.astype(np.int64))
    on_places = tovik.SurvivalTree(max_depth=2, regularization=0.001).fit(places, y)
    assert model.objective_ == on_places.objective_
    np.testing.assert_array_equal(model.apply(ordered), on_places.apply(places))
    assert ("karno", ">=") in split_relations(model.trees_[0])
    rules = list(leaf_rules(model).values())
    assert any(f'karno >= "{grade}"' in rule for rule in rules for grade in GRADES)
    assert not any(re.search(r"karno [<>=]+ \d", rule) for rule in rules), "places are shown as categories"
    # a saved tree routes the categories by their names, whatever the dtype they come in
    saved = tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict())))
    np.testing.assert_array_equal(saved.apply(ordered.assign(karno=ordered["karno"].astype(str))), model.apply(ordered))
    unordered = tovik.SurvivalTree(max_depth=2, regularization=0.001).fit(graded(X, ordered=False), y)
    assert ("karno", ">=") not in split_relations(unordered.trees_[0])


@needs_native
@pytest.mark.parametrize("style", ["columns", "structured y"])
def test_fit_reads_an_event_column_of_words_through_event_value(veteran, style):
    X, y = veteran
    words = np.where(y["event"], "dead", "alive")
    expected = tovik.SurvivalTree(max_depth=1).fit(X, y)
    if style == "columns":
        frame = X.assign(status=words, days=y["time"])
        model = tovik.SurvivalTree(max_depth=1).fit(frame, duration_col="days", event_col="status", event_value="dead")
    else:
        target = np.array(list(zip(words, y["time"])), dtype=[("status", object), ("days", float)])
        model = tovik.SurvivalTree(max_depth=1).fit(X, target, event_value="dead")
    assert model.objective_ == expected.objective_ and model.export_text() == expected.export_text()
    with pytest.raises(ValueError, match=r"event_value 'died' is not a value of the event column 'status'; "
                                         r"its values are \['alive', 'dead'\]"):
        tovik.SurvivalTree().fit(X.assign(status=words, days=y["time"]), duration_col="days", event_col="status",
                                 event_value="died")


def test_a_regularization_path_prints_in_one_short_line():
    trees = [PathTree(low, high, leaves, 0.1 / leaves, 0.2, low, None)
             for low, high, leaves in [(0.05, math.inf, 1), (0.01, 0.05, 3), (0.001, 0.01, 6)]]
    path = RegularizationPath(trees, 0.001, 5)
    assert repr(path) == "RegularizationPath(3 trees of 1, 3, 6 leaves, regularization from 0.001 up, 5 trainings)"
    assert repr(trees[1]) == "PathTree(3 leaves, loss 0.0333333, optimal for regularization in [0.01, 0.05])"
