"""Missing values in the package: the side the search chooses for them, the side a missing value takes
in a column that had none in training, the words that name those sides, values that training did not
see at prediction time, and trees saved before the sides were recorded."""

import json
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import tovik
from tovik import _parameters
from tovik.statistics import leaf_rules
from conftest_tovik import load_dataset, needs_native, toy_model


def coded_table(seed=0, rows=160):
    """A table whose missing values of "a" behave as its high values, with a column "b" that has no
    missing value and a text column "grade" that has some."""
    generator = np.random.RandomState(seed)
    a = generator.randint(0, 10, rows).astype(float)
    b = generator.randint(0, 10, rows).astype(float)
    grade = generator.choice(["low", "mid", "high"], rows).astype(object)
    a_missing = generator.rand(rows) < 0.2
    scale = np.where((a >= 5) | a_missing, 150.0, 900.0) * np.where(b >= 7, 0.5, 1.0)
    time = np.ceil(generator.exponential(scale))
    event = generator.rand(rows) < 0.8
    a[a_missing] = np.nan
    grade[generator.rand(rows) < 0.15] = None
    return pd.DataFrame({"a": a, "b": b, "grade": grade}), tovik.Surv.from_arrays(event, time)


PARAMS = {"max_depth": 2, "regularization": 0.005}


def splits(tree):
    """Every split of a tree's JSON."""
    if "prediction" in tree:
        return []
    return [tree, *splits(tree["true"]), *splits(tree["false"])]


def in_order(tree):
    """The splits of a tree's JSON in the order of their "else" lines in export_text."""
    if "prediction" in tree:
        return []
    return [*in_order(tree["true"]), tree, *in_order(tree["false"])]


def paths(tree, path=()):
    """(leaf number, [(split, took the "true" side)]) of every leaf of a tree's JSON."""
    if "prediction" in tree:
        return [(tree["prediction"], list(path))]
    return paths(tree["true"], (*path, (tree, True))) + paths(tree["false"], (*path, (tree, False)))


def column_condition(rule, name):
    """The condition of a rule on one column, without its outer parentheses."""
    parts, depth, start = [], 0, 0
    for place, character in enumerate(rule):
        depth += (character == "(") - (character == ")")
        if depth == 0 and rule.startswith(" and ", place):
            parts.append(rule[start:place])
            start = place + len(" and ")
    parts.append(rule[start:])
    (found,) = [part for part in parts if re.search(rf"(?<![\w.]){re.escape(name)}(?![\w.])", part)]
    return found[1:-1] if found.startswith("(") and found.endswith(")") else found


def recoded(X, column, change):
    X = X.copy()
    present = X[column].notna()
    X.loc[present, column] = X.loc[present, column].map(change)
    return X


def lung():
    X, y = load_dataset("lung.csv")
    return X[["age", "ph.ecog", "meal.cal", "wt.loss"]], y


CODINGS = {
    "negated_number": (coded_table, "a", lambda v: -v, True),
    "renamed_text": (coded_table, "grade", {"low": "z", "mid": "high", "high": "a"}.get, False),
    "negated_lung_column": (lung, "wt.loss", lambda v: -v, False),
}


@needs_native
@pytest.mark.filterwarnings("ignore:X has missing values")
@pytest.mark.parametrize("case", list(CODINGS))
def test_the_optimum_does_not_depend_on_how_a_column_is_coded(case, monkeypatch):
    table, column, change, known_to_differ = CODINGS[case]
    X, y = table()
    other = recoded(X, column, change)
    fitted = [tovik.SurvivalTree(**PARAMS).fit(data, y) for data in (X, other)]
    assert all(model.status_ == 0 for model in fitted)
    assert fitted[0].objective_ == pytest.approx(fitted[1].objective_, abs=1e-6)
    if known_to_differ:  # the table shows the fault: with missing values always on "false", coding matters
        monkeypatch.setitem(_parameters.FIXED_SETTINGS, "choose_missing_side", False)
        one_side = [tovik.SurvivalTree(**PARAMS).fit(data, y).objective_ for data in (X, other)]
        assert one_side[0] != pytest.approx(one_side[1], abs=1e-6)
        assert fitted[0].objective_ <= min(one_side) + 1e-6


@pytest.fixture(scope="module")
def coded_model():
    X, y = coded_table()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tovik.SurvivalTree(max_depth=3, regularization=0.002).fit(X, y), X, y


@needs_native
def test_the_words_or_missing_name_exactly_the_side_that_takes_missing_values(coded_model):
    model, X, _ = coded_model
    tree = model.trees_[0]
    had_missing = {"a", "grade"}
    for split in splits(tree):
        assert ("missing" in split) == (split["name"] in had_missing)
    assert any(split.get("missing") == "true" for split in splits(tree)), "the table must send some to \"true\""
    assert any(split["name"] == "b" for split in splits(tree)), "the table must split on a column without any"

    # export_text: the "if" lines in the order of splits(), the "else" lines in that of in_order()
    shown = [line.strip() for line in model.export_text().splitlines()[1:]]
    ifs = [line for line in shown if line.startswith("if ")]
    elses = [line for line in shown if line.startswith("else")]
    assert [line.endswith(" or missing:") for line in ifs] == [split.get("missing") == "true" for split in splits(tree)]
    assert elses == ["else (or missing):" if split.get("missing") == "false" else "else:" for split in in_order(tree)]

    # the rules: "or missing" on a column when every split on it along the path sends missing values there
    rules = leaf_rules(model)
    for leaf, path in paths(tree):
        sides = {}
        for split, took_true in path:
            sides.setdefault(split["name"], []).append(split.get("missing") == ("true" if took_true else "false"))
        for name, taken in sides.items():
            says_missing = column_condition(rules[leaf], name).endswith(" or missing")
            assert says_missing == (name in had_missing and all(taken)), (leaf, rules[leaf])

    # the picture: the branch labels
    import matplotlib

    matplotlib.use("Agg")
    ax = model.plot_tree()
    labels = [text.get_text() for text in ax.texts if text.get_text().startswith(("yes", "no"))]
    assert sorted(labels) == sorted(
        answer + (" or missing" if split.get("missing") == side else "")
        for split in splits(tree) for answer, side in (("yes", "true"), ("no", "false"))
    )
    matplotlib.pyplot.close("all")


@needs_native
def test_a_missing_value_unseen_in_training_takes_the_side_that_held_more_samples(tmp_path):
    X, y = coded_table()
    model = tovik.SurvivalTree(max_depth=1, regularization=0.001).fit(X[["b"]], y)
    assert model.n_leaves_ == 2 and "missing" not in model.trees_[0]
    larger = max(model.leaves_, key=lambda leaf: model.leaves_[leaf].n_samples)
    unseen = pd.DataFrame({"b": [np.nan, 9.0]})
    with pytest.warns(UserWarning, match=r"'b': 1 missing \(none in training") as caught:
        assert model.apply(unseen)[0] == larger
    assert len(caught) == 1
    restored = [
        tovik.SurvivalTree.from_dict(json.loads(json.dumps(model.to_dict()))),
        pickle.loads(pickle.dumps(model)),
    ]
    for other in restored:
        with pytest.warns(UserWarning, match="'b'"):
            assert other.apply(unseen).tolist() == model.apply(unseen).tolist()
        assert "or missing" not in other.export_text()
    with pytest.raises(ValueError, match=r"'b': 1 missing .* handle_unknown='error' refuses them"):
        model.set_params(handle_unknown="error").apply(unseen)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert model.set_params(handle_unknown="ignore").apply(unseen)[0] == larger


def model_with_sides():
    """The toy tree with recorded sides: "age" had no missing value in training (its missing values take
    "true"), "cell" and "grade" had some (taking "false" and "true")."""
    saved = json.loads(json.dumps(toy_model().to_dict()))
    tree = saved["trees"][0]
    tree["missing_majority"] = "true"
    tree["true"]["missing"] = "false"
    tree["false"]["missing"] = "true"
    return tovik.SurvivalTree.from_dict(saved)


@pytest.mark.parametrize(
    "rows, reported",
    [
        pytest.param({"age": [np.nan, np.nan], "cell": ["large", None], "grade": [None, "2"]},
                     [r"'age': 2 missing \(none in training"], id="missing_where_training_had_none"),
        pytest.param({"age": [60.0, 20.0, 60.0], "cell": ["huge", "large", "huge"], "grade": ["1", "3", "x"]},
                     [r"'cell': 2 rows .*'huge'", r"'grade': 1 row .*'3'"], id="unseen_categories"),
        pytest.param({"age": [60.0], "cell": [None], "grade": [None]}, [], id="missing_where_training_had_some"),
    ],
)
def test_values_unseen_in_training_are_reported_once_per_call_or_refused(rows, reported):
    model = model_with_sides()
    X = pd.DataFrame(rows).astype({"cell": object, "grade": object})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.predict(X)
    assert len(caught) == (1 if reported else 0)
    for pattern in reported:
        assert pd.Series([str(caught[0].message)]).str.contains(pattern).all(), caught[0].message
    model.set_params(handle_unknown="error")
    if reported:
        with pytest.raises(ValueError, match="handle_unknown='error' refuses them"):
            model.predict(X)
    else:
        model.predict(X)


def test_missing_values_follow_the_recorded_sides():
    model = model_with_sides()
    X = pd.DataFrame({"age": [np.nan, 60.0, 20.0], "cell": ["small", None, "small"], "grade": [None, "1", None]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # age missing takes "true", then cell == "small" fails; cell missing takes "false"; grade missing "true"
        assert model.apply(X).tolist() == [1, 1, 2]
    text = model.export_text()
    assert "if age >= 50.5:" in text and 'if grade == "2" or missing:' in text
    assert text.count("else (or missing):") == 1 and "or missing" not in text.split("\n")[1]


@needs_native
@pytest.mark.filterwarnings("ignore:X has missing values")
def test_a_tree_saved_before_the_sides_were_recorded_sends_missing_values_to_false(coded_model):
    model, X, _ = coded_model
    saved = json.loads(json.dumps(model.to_dict()))

    def strip(node):
        node.pop("missing", None)
        node.pop("missing_majority", None)
        for side in ("true", "false"):
            if side in node:
                strip(node[side])

    for tree in saved["trees"]:
        strip(tree)
    saved["version"] = 2
    old = tovik.SurvivalTree.from_dict(saved)
    rows = X.assign(b=np.where(np.arange(len(X)) % 3 == 0, np.nan, X["b"]))

    def walk(tree, row):
        while "prediction" not in tree:
            value = row[tree["name"]]
            passed = pd.notna(value) and (value >= tree["reference"] if tree["relation"] == ">=" else
                                          value == tree["reference"])
            tree = tree["true" if passed else "false"]
        return tree["prediction"]

    expected = [walk(saved["trees"][0], row) for row in rows.to_dict("records")]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert old.apply(rows).tolist() == expected
    text = old.export_text()
    assert text.count("else (or missing):") == text.count("if ") > 0
