"""Reading a trained tree: its JSON object as nodes, routing rows to leaves, and a rule listing.

A split tests one source column with the trainer's own test: ">=" compares a numeric column's
values with a threshold, "==" compares a numeric value with the reference value or a text cell
with the reference text. A category that training never saw fails both tests and follows the
"false" branch. A missing value follows the branch that the split's "missing" names: the side the
search chose, on a column that had missing values in training. On a column that had none, it
follows "missing_majority", the side that held more training samples (written by
``record_majority_sides`` at fit time). A tree saved before either was recorded sends missing
values to "false".
"""

import itertools
import json
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np

from ._columns import NUMERIC, TEXT, TEXT_MARK, cell_texts, is_missing, read_number, reference_of


@dataclass(frozen=True)
class Leaf:
    """A leaf: its id (the JSON "prediction", a sequence number, not a survival value)."""

    leaf_id: int
    loss: float
    complexity: float


@dataclass(frozen=True)
class Split:
    """A binary split on source column ``feature``: rows passing the test go to ``if_true``, rows
    with a missing value to ``if_true`` when ``missing_passes``. ``missing_in_training`` tells
    whether the column had missing values in training (so that the search chose their side)."""

    feature: int
    name: str
    relation: str
    reference_type: str
    reference: Union[int, float, str]
    reference_text: Optional[str]
    if_true: "Node"
    if_false: "Node"
    # the categories of an ordered column in their order: its values are their places, and the
    # split's reference is shown as a category
    levels: Optional[tuple] = None
    missing_passes: bool = False
    missing_in_training: bool = True

    def goes_true(self, kind, values):
        """Boolean mask of the rows (given as one column's values) that take the "true" branch."""
        return np.where(is_missing(values, kind), self.missing_passes, self.passes(kind, values))

    def passes(self, kind, values):
        """Boolean mask of the rows (given as one column's values) that pass this split's test."""
        if kind == NUMERIC:
            # A threshold whose text overflowed a float reads back as a word such as "inf". A numeric
            # column's cells are canonical, so equality of texts is equality of values.
            number = read_number(self.reference) if isinstance(self.reference, str) else float(self.reference)
            with np.errstate(invalid="ignore"):
                return values >= number if self.relation == ">=" else values == number
        return cell_texts(values, kind) == self.reference_text

    def condition(self, kind):
        """The test in words, e.g. 'karno >= 45' or 'celltype == "large"'."""
        if self.relation == "==" and kind == TEXT and self.reference_text is not None:
            # quoted with JSON's escapes, so a text holding a quote or a line break reads unambiguously
            shown = json.dumps(self.reference_text, ensure_ascii=False)
        elif self.levels is not None:
            shown = json.dumps(self.levels[self._level()], ensure_ascii=False)
        elif isinstance(self.reference, str):
            shown = f'"{self.reference}"'
        elif isinstance(self.reference, float):
            shown = np.format_float_positional(self.reference, trim="-")
        else:
            shown = str(self.reference)
        return f"{self.name} {self.relation} {shown}"

    def _level(self):
        """The place of the category that the test compares with: the first place at or above a
        threshold, since places are whole numbers."""
        number = read_number(self.reference) if isinstance(self.reference, str) else float(self.reference)
        return min(max(int(np.ceil(number)), 0), len(self.levels) - 1)

    def missing_words(self, passed):
        """" or missing" on the branch (``passed`` for the "true" one) that takes missing values, on
        a column that had missing values in training; "" otherwise."""
        return " or missing" if self.missing_in_training and passed == self.missing_passes else ""


Node = Union[Leaf, Split]


def read_tree(obj, kinds, categories, levels=None):
    """Build nodes from one tree object of the trainer's JSON.

    Parameters
    ----------
    obj : dict
        One tree of the JSON, binary splits only.
    kinds : list of str
        The kind (NUMERIC or TEXT) of every source column.
    categories : dict of int to list of str
        The distinct training texts of every TEXT column, by column index, from which an equality
        split's exact reference text is recovered (the JSON carries it converted to a number when
        it looks like one).
    levels : dict of int to list of str, optional
        The categories, in order, of every ordered column, by column index; such a column's
        values are their places in that order.

    Returns
    -------
    node : Leaf or Split
    """
    if not isinstance(obj, dict):
        raise ValueError(f"a tree node must be a JSON object; got {obj!r}")
    if "prediction" in obj:
        return Leaf(int(obj["prediction"]), float(obj["loss"]), float(obj["complexity"]))
    if "children" in obj:
        raise ValueError("multiway tree nodes (written with non_binary on) cannot be read; fit with non_binary off")
    if not {"feature", "relation", "type", "reference", "true", "false"} <= obj.keys():
        raise ValueError(f"a tree node is neither a leaf nor a binary split: keys {sorted(obj)}")
    feature = int(obj["feature"])
    if not 0 <= feature < len(kinds):
        raise ValueError(f"a split tests column {feature}, but the data has {len(kinds)} feature columns")
    if obj["relation"] not in ("==", ">="):
        raise ValueError(f"unknown split relation {obj['relation']!r}; expected '==' or '>='")
    if obj["relation"] == ">=" and kinds[feature] != NUMERIC:
        raise ValueError(f"a threshold split on column {feature}, which holds text")
    reference_text = None
    if obj["relation"] == "==":
        reference_text = _equality_text(kinds[feature], obj["type"], obj["reference"], categories.get(feature, ()))
    side = obj.get("missing", obj.get("missing_majority", "false"))
    if side not in ("true", "false"):
        raise ValueError(f"a split's missing side must be \"true\" or \"false\"; got {side!r}")
    return Split(
        feature=feature,
        name=str(obj.get("name", feature)),
        relation=obj["relation"],
        reference_type=obj["type"],
        reference=obj["reference"],
        reference_text=reference_text,
        if_true=read_tree(obj["true"], kinds, categories, levels),
        if_false=read_tree(obj["false"], kinds, categories, levels),
        levels=tuple(levels[feature]) if levels and feature in levels else None,
        missing_passes=side == "true",
        # a tree saved before the sides were recorded said "or missing" on every "false" side
        missing_in_training="missing" in obj or "missing_majority" not in obj,
    )


def _equality_text(kind, reference_type, reference, training_texts):
    """The cell text that an equality split on a text column compares with (None on a numeric
    column, whose equality compares values)."""
    if kind == NUMERIC:
        return None
    if reference_type == "categorical":
        return str(reference)
    wanted = (reference_type, reference)
    candidates = [t for t in training_texts if reference_of(t) == wanted]
    if len(candidates) > 1:
        raise ValueError(f"the split reference {reference!r} matches several training values: {candidates}")
    return candidates[0] if candidates else None


def route(node, columns, n_rows):
    """The leaf of every row.

    Parameters
    ----------
    node : Leaf or Split
        The root of the tree.
    columns : list of (str, ndarray)
        The kind and the values (as ``column_values`` gives them) of every source column.
    n_rows : int
        Number of rows.

    Returns
    -------
    leaf_ids : ndarray of int of shape (n_rows,)
    """
    leaf_ids = np.empty(n_rows, dtype=np.int64)

    def visit(current, rows):
        if isinstance(current, Leaf):
            leaf_ids[rows] = current.leaf_id
            return
        kind, values = columns[current.feature]
        passed = current.goes_true(kind, values[rows])
        visit(current.if_true, rows[passed])
        visit(current.if_false, rows[~passed])

    visit(node, np.arange(n_rows))
    return leaf_ids


def record_majority_sides(obj, node, columns, n_rows):
    """A copy of one tree object in which every split on a column without missing values in training
    names, as "missing_majority", the side that more of the training rows took ("false" on a tie):
    the side a missing value takes there at prediction time.

    Parameters
    ----------
    obj : dict
        One tree of the JSON, in the form ``kept_form`` gives.
    node : Leaf or Split
        The same tree as ``read_tree`` reads it.
    columns : list of (str, ndarray)
        The kind and the values of every source column, for the training rows.
    n_rows : int
        Number of training rows.

    Returns
    -------
    tree : dict
    """

    def visit(current_obj, current, rows):
        if isinstance(current, Leaf):
            return dict(current_obj)
        kind, values = columns[current.feature]
        passed = current.goes_true(kind, values[rows])
        kept = dict(current_obj)
        if "missing" not in kept:
            kept["missing_majority"] = "true" if 2 * int(passed.sum()) > rows.size else "false"
        kept["true"] = visit(current_obj["true"], current.if_true, rows[passed])
        kept["false"] = visit(current_obj["false"], current.if_false, rows[~passed])
        return kept

    return visit(obj, node, np.arange(n_rows))


def leaves(node):
    """The leaves below ``node`` from left to right, the "true" side of every split first.

    Parameters
    ----------
    node : Leaf or Split

    Returns
    -------
    leaves : list of Leaf
    """
    if isinstance(node, Leaf):
        return [node]
    return leaves(node.if_true) + leaves(node.if_false)


def kept_form(obj, marked_features=frozenset(), coded_features=None):
    """One tree object of the trainer's JSON in the form the package keeps.

    Parameters
    ----------
    obj : dict
        One tree of the JSON.
    marked_features : set of int, optional
        The columns whose cells were written with TEXT_MARK in front.
    coded_features : dict of int to list of str, optional
        The columns whose cells were written as codes (see ``coded_cells``), with their sorted
        distinct texts.

    Returns
    -------
    tree : dict
        A copy with the leaves numbered 0, 1, ... from left to right (the "true" side of every
        split first) and the references of the splits on ``marked_features`` and ``coded_features`` as
        the original texts.
    """
    coded = coded_features or {}
    next_leaf = itertools.count()

    def visit(node):
        if "prediction" in node:
            return {**node, "prediction": next(next_leaf)}
        if "true" not in node or "false" not in node:  # not a binary split: read_tree reports it
            return dict(node)
        kept = dict(node)
        feature, reference = node.get("feature"), str(node.get("reference", ""))
        if feature in coded and reference.startswith(TEXT_MARK):
            kept["type"], kept["reference"] = "categorical", coded[feature][int(reference[len(TEXT_MARK):])]
        elif feature in marked_features and reference.startswith(TEXT_MARK):
            kept["type"], kept["reference"] = "categorical", reference[len(TEXT_MARK):]
        kept["true"] = visit(node["true"])
        kept["false"] = visit(node["false"])
        return kept

    return visit(obj)


def leaf_numbers(obj):
    """The leaf numbers of one tree object of the JSON.

    Parameters
    ----------
    obj : dict
        One tree of the JSON, binary splits only.

    Returns
    -------
    numbers : list of int
        The "prediction" of every leaf from left to right.
    """
    if "prediction" in obj:
        return [obj["prediction"]]
    return leaf_numbers(obj["true"]) + leaf_numbers(obj["false"])


def split_levels(node):
    """Levels of splits below ``node``.

    Parameters
    ----------
    node : Leaf or Split

    Returns
    -------
    levels : int
        0 for a leaf.
    """
    if isinstance(node, Leaf):
        return 0
    return 1 + max(split_levels(node.if_true), split_levels(node.if_false))


def export_text(node, kinds, describe_leaf, indent="    "):
    """An indented listing of a tree in the form of nested if/else rules.

    Parameters
    ----------
    node : Leaf or Split
        The root of the tree.
    kinds : list of str
        The kind of every source column.
    describe_leaf : callable
        The text of a leaf's line, from the ``Leaf``.
    indent : str, default="    "
        The indentation of one level.

    Returns
    -------
    text : str
        The side of a split that takes missing values says so, on a column that had missing values
        in training: ``if age >= 60 or missing:`` or ``else (or missing):``.
    """
    lines = []

    def visit(current, level):
        pad = indent * level
        if isinstance(current, Leaf):
            lines.append(pad + describe_leaf(current))
            return
        lines.append(f"{pad}if {current.condition(kinds[current.feature])}{current.missing_words(True)}:")
        visit(current.if_true, level + 1)
        otherwise = current.missing_words(False)
        lines.append(pad + (f"else ({otherwise.strip()}):" if otherwise else "else:"))
        visit(current.if_false, level + 1)

    visit(node, 0)
    return "\n".join(lines)


def tested_features(node):
    """The source columns that the splits below ``node`` test.

    Parameters
    ----------
    node : Leaf or Split

    Returns
    -------
    features : set of int
    """
    if isinstance(node, Leaf):
        return set()
    return {node.feature} | tested_features(node.if_true) | tested_features(node.if_false)
