"""Checks of a returned tree against the data it was trained on: route every CSV row
through the tree's JSON object, and recompute each leaf's loss with the reference
oracle to confirm the losses, the regularization and the reported bounds."""

import json
import math

import reference

TOLERANCE = 1e-5


def _require(condition, message):
    # plain asserts are not rewritten outside test modules, so fail with the message ourselves
    if not condition:
        raise AssertionError(message)


def without_leaf_numbers(model_text):
    """The trees of a fit's JSON text with the leaves' sequence numbers dropped: they keep counting across
    trainings."""
    def strip(node):
        if isinstance(node, dict):
            return {key: strip(value) for key, value in node.items() if key != "prediction"}
        if isinstance(node, list):
            return [strip(value) for value in node]
        return node
    return strip(json.loads(model_text))


def is_leaf(node):
    return "prediction" in node


def _numeric_value(node, text):
    """A field read as the node's number type; a missing field or not-a-number fails every threshold."""
    if text in reference.MISSING_TEXTS:
        return -math.inf
    value = reference.c_strtoll(text) if node["type"] == "integral" else reference.c_strtod(text)
    return -math.inf if isinstance(value, float) and math.isnan(value) else value


def _passes(node, text):
    """Whether a field takes the "true" side of a binary split."""
    if node["relation"] == ">=":
        return _numeric_value(node, text) >= node["reference"]
    if node["type"] == "integral":
        return reference.is_integral(text) and reference.c_strtoll(text) == node["reference"]
    if node["type"] == "rational":
        return reference.is_rational(text) and reference.c_strtod(text) == node["reference"]
    return text == node["reference"]


def _branch(node, text):
    """The "then" subtree of a multiway node that takes the field."""
    if node["type"] == "categorical":
        for branch in node["children"]:
            if branch["in"] == text:
                return branch["then"]
        return next(branch["then"] for branch in node["children"] if branch["in"] == "default")
    value = _numeric_value(node, text)
    for branch in node["children"]:
        lower, upper = branch["in"]
        if (lower is None or value >= lower) and (upper is None or value < upper):
            return branch["then"]
    raise AssertionError(f"no branch of column {node['name']} takes the value {text!r}")


def route(tree, row):
    """The leaf object reached by one row (dict column name -> field text)."""
    node = tree
    while not is_leaf(node):
        text = row[node["name"]]
        if "children" in node:
            node = _branch(node, text)
        else:
            node = node["true"] if _passes(node, text) else node["false"]
    return node


def leaves(tree):
    """The leaf objects of a tree, binary or multiway form, left to right."""
    if is_leaf(tree):
        return [tree]
    if "children" in tree:
        return [leaf for branch in tree["children"] for leaf in leaves(branch["then"])]
    return leaves(tree["true"]) + leaves(tree["false"])


def numeric_splits(tree):
    """(column name, threshold) of every ">=" split of a tree in its binary form."""
    if is_leaf(tree):
        return set()
    own = {(tree["name"], float(tree["reference"]))} if tree["relation"] == ">=" else set()
    return own | numeric_splits(tree["true"]) | numeric_splits(tree["false"])


def kept_thresholds(data):
    """(column name, threshold) of every ">=" feature of a Binarized data set."""
    return {(f.name, reference.c_strtod(f.reference)) for f in data.features if f.relation == ">="}


def tree_depth(tree):
    """Node levels of a binary-form tree, root included (a single leaf has depth 1)."""
    if is_leaf(tree):
        return 1
    return 1 + max(tree_depth(tree["true"]), tree_depth(tree["false"]))


def is_rule_list(tree):
    """Every split of a binary-form tree has a leaf on at least one side."""
    if is_leaf(tree):
        return True
    sides = (tree["true"], tree["false"])
    return any(is_leaf(side) for side in sides) and all(is_rule_list(side) for side in sides)


def _check_splits(node, names):
    if is_leaf(node):
        return
    column = node["feature"]
    _require(0 <= column < len(names) - 2, f"split on column {column}, which is not a feature column")
    _require(node["name"] == names[column], f"split names {node['name']!r}; column {column} is {names[column]!r}")
    _require(node["type"] in ("integral", "rational", "categorical"), f"unknown split type {node['type']!r}")
    subtrees = [branch["then"] for branch in node["children"]] if "children" in node else [node["true"], node["false"]]
    for subtree in subtrees:
        _check_splits(subtree, names)


def check_tree(tree, csv_text, regularization, lower, upper, minimum_captured_points=None, horizon=None):
    """Check a returned tree (JSON object or its text) on its training data and return
    its objective recomputed in double precision.

    Every row reaches one leaf and every leaf some row (at least minimum_captured_points
    when given and the tree splits); each leaf's loss matches the oracle (integrated up to
    the horizon, when given) within 1e-5, its
    complexity is the regularization as a 32-bit float, its name is the time column's,
    predictions are distinct integers; the objective matches lower and upper (skipped
    when None) within 1e-5."""
    if isinstance(tree, str):
        tree = json.loads(tree)
    _require(isinstance(tree, dict), "pass one tree object, not the array of trees")
    data = reference.binarize(csv_text)
    survival = data.survival if horizon is None else reference.Survival(data.times, data.events, horizon)
    _check_splits(tree, data.names)
    tree_leaves = leaves(tree)
    reached = {id(leaf): [] for leaf in tree_leaves}
    for number, row in enumerate(data.records):
        reached[id(route(tree, row))].append(number)
    complexity = reference.to_float32(regularization)
    predictions = [leaf["prediction"] for leaf in tree_leaves]
    _require(all(type(p) is int for p in predictions), f"predictions must be integers: {predictions}")
    _require(len(set(predictions)) == len(predictions), f"predictions must be distinct: {predictions}")
    objective = 0.0
    for leaf in tree_leaves:
        rows = reached[id(leaf)]
        label = f"leaf {leaf['prediction']}"
        _require(rows, f"{label} is reached by no row")
        if minimum_captured_points is not None and len(tree_leaves) > 1:
            _require(len(rows) >= minimum_captured_points, f"{label} holds {len(rows)} rows")
        loss = survival.leaf_loss(rows)
        _require(abs(leaf["loss"] - loss) <= TOLERANCE, f"{label} reports loss {leaf['loss']}; rows {rows} give {loss}")
        _require(leaf["complexity"] == complexity, f"{label} reports complexity {leaf['complexity']}, not {complexity}")
        _require(leaf["name"] == data.names[-1], f"{label} is named {leaf['name']!r}, not {data.names[-1]!r}")
        objective += loss + complexity
    for bound, value in (("lower", lower), ("upper", upper)):
        if value is not None:
            message = f"objective {objective} differs from the {bound} bound {value}"
            _require(abs(objective - value) <= TOLERANCE, message)
    return objective
