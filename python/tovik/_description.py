"""The fitted tree in words: ``export_text``, the lines a verbose fit writes before and after the
search, why a tree is a single leaf, and what stopped a search or left it without a tree, with the
parameters to change."""

from functools import partial

import numpy as np

from ._parameters import auto_regularization_fraction
from .tree import export_text, leaves


def tree_text(model, tree_index):
    """The text of ``SurvivalTree.export_text``: a header, a note on a single leaf, and the rules."""
    node = model._nodes[tree_index]
    tree_leaves = leaves(node)
    objective = sum(leaf.loss + leaf.complexity for leaf in tree_leaves)
    header = (
        f"# survival tree {tree_index + 1} of {len(model._nodes)}: {len(tree_leaves)} "
        f"{'leaf' if len(tree_leaves) == 1 else 'leaves'}, objective {objective:.6g} (status {model.status_})"
    )
    describe = partial(describe_leaf, model) if tree_index == 0 else describe_leaf_loss
    note = "" if len(tree_leaves) > 1 else "# " + single_leaf_note(model) + "\n"
    return header + "\n" + note + export_text(node, model.feature_kinds_, describe)


def describe_leaf(model, leaf):
    """A leaf of the first tree: its training samples, events and median survival."""
    summary = model.leaves_[leaf.leaf_id]
    median = summary.median_survival_time
    shown = "not reached" if np.isinf(median) else np.format_float_positional(median, trim="-")
    return (
        f"leaf {leaf.leaf_id}: {summary.n_samples} samples, {summary.n_events} events, "
        f"median survival {shown}"
    )


def describe_leaf_loss(leaf):
    """A leaf of a tree other than the first: no training curves are kept for it."""
    return f"leaf {leaf.leaf_id}: loss {leaf.loss:.6g}"


def fit_summary(params, columns, event, regularization):
    """What a verbose fit writes before the search: the parameters, the penalty per leaf and the data."""
    width = max(len(column.name) for column in columns)
    features = [
        f"  {column.name:<{width}}  {_shown_kind(column)}" + (f", {column.n_missing} missing" if column.n_missing else "")
        for column in columns
    ]
    return "\n".join([
        f"SurvivalTree: {event.size} samples ({int(event.sum())} events, {int((~event).sum())} censored), "
        f"{len(columns)} features",
        "parameters: " + ", ".join(f"{name}={value!r}" for name, value in params.items()),
        f"penalty per leaf: {regularization:.6g}"
        + (f" ({auto_regularization_fraction(event.size) * 100:.3g} % of the loss of a single leaf)"
           if params["regularization"] == "auto" else ""),
        "features:",
        *features,
    ])


def _shown_kind(column):
    if column.levels is None:
        return column.kind
    return f"ordered ({' < '.join(column.levels)}), split by thresholds on that order"


def result_line(model):
    """What a verbose fit writes after the search."""
    proven = "proven optimal" if model.status_ == 0 else f"unproven, gap {model.gap_:.3g}"
    line = (
        f"SurvivalTree: {model.n_leaves_} {'leaf' if model.n_leaves_ == 1 else 'leaves'}, "
        f"objective {model.objective_:.6g} ({proven}) after {model.training_time_:.3g} s of search"
    )
    return line if model.n_leaves_ > 1 else line + "\n" + single_leaf_note(model)


def single_leaf_note(model):
    """Why a fitted tree is a single leaf, and the penalty that gives it splits."""
    note = f"a single leaf: no split lowered the loss by more than the penalty of a leaf, {model.regularization_:.4g}"
    if model.max_depth == 0:
        return note + "; max_depth=0 allows no split"
    gain = getattr(model, "best_split_gain_", None)
    if gain is None:
        return note
    if gain <= 0:
        return note + "; no single split lowers the loss (or min_samples_leaf allows none)"
    return (
        f"{note}; the best single split lowers it by {gain:.4g}, so any regularization below "
        f"{gain:.4g} gives two leaves or more (try {gain / 2:.2g}; tovik.regularization_path lists every tree)"
    )


def limit_reached(outcome, settings):
    """What most likely stopped a search with work left: a search stopped by the memory limit ends
    before the time limit."""
    time_limit, memory_limit = settings["time_limit"], settings["memory_limit"]
    if time_limit > 0 and (outcome.time >= time_limit or memory_limit == 0):
        return f"reached the time limit of {time_limit:g} s"
    if memory_limit > 0:
        return f"reached the memory limit of {memory_limit} MiB"
    return "stopped with work left"


def advice(parameters):
    """The parameters that make the search smaller or give it more room, with their values."""
    thresholds, max_depth = parameters["max_thresholds"], parameters["max_depth"]
    shrink = []
    if thresholds != 1:
        fewer = max((thresholds + 1) // 2 - 1, 1) if thresholds else 15
        shrink.append(f"fewer thresholds (max_thresholds={fewer}; now {thresholds or 'every one'})")
    if max_depth is None:
        shrink.append("a depth limit (max_depth=3; now None)")
    elif max_depth > 1:
        shrink.append(f"a smaller depth (max_depth={max_depth - 1}; now {max_depth})")
    shrink.append(f"a larger regularization (now {parameters['regularization']:.4g})")
    time_limit, memory_limit = parameters["time_limit"], parameters["memory_limit"]
    more_time = f"now {time_limit:g} s" if time_limit > 0 else "now none"
    more_memory = f"now {memory_limit} MiB" if memory_limit > 0 else "now none"
    shrinking = ", ".join(shrink[:-1]) + " or " + shrink[-1] if len(shrink) > 1 else shrink[0]
    return (
        f"To prove the optimum, shrink the search with {shrinking}, or give it more time (time_limit, "
        f"{more_time}) or memory (memory_limit, {more_memory})"
    )


def no_tree_message(outcome, settings):
    """Why a training returned no tree, and what to change."""
    message = f"the trainer found no tree (status {outcome.status})"
    if settings["upperbound"] > 0:
        return message + f"; upperbound={settings['upperbound']} may lie below the optimal objective: raise it or set 0"
    return message + (
        "; the search may have ended without closing its bounds: fit_with_diagnostics(X, y, diagnose=True, "
        "report=True) shows the trainer's report"
    )
