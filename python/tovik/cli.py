"""Command line: ``python3 -m tovik fit DATA.csv`` trains a tree and prints it as rules.

The data file has the trainer's layout: a header, the feature columns, then the event column
(two values; the later one in byte order marks an event) and the time column last.
"""

import argparse
import contextlib
import io
import json
import os
import re
import sys
import warnings

import numpy as np
import pandas as pd

from ._columns import MISSING_TEXTS
from .estimator import _SETTINGS, SurvivalTree
from .util import Surv

_DEFAULTS = SurvivalTree.__init__.__kwdefaults__

# Command-line options that set a tree keyword directly; --config may set any keyword.
_OPTIONS = {
    "depth_budget": (int, "node levels of the tree, the root included; 0 means unlimited "
                          f"(default {_DEFAULTS['depth_budget']})"),
    "regularization": (float, f"cost of every leaf, added to the loss (default {_DEFAULTS['regularization']})"),
    "minimum_captured_points": (int, "fewest training samples on each side of a split "
                                     f"(default {_DEFAULTS['minimum_captured_points']})"),
    "max_thresholds": (int, "most thresholds kept for each numeric column, at evenly spaced quantiles; 0 keeps "
                            f"every one (default {_DEFAULTS['max_thresholds']})"),
    "time_limit": (float, "seconds before the search stops with its best tree; 0 means none "
                          f"(default {_DEFAULTS['time_limit']})"),
    "worker_limit": (int, f"worker threads of the search (default {_DEFAULTS['worker_limit']})"),
    "model_limit": (int, f"most optimal trees to return; the first is printed (default {_DEFAULTS['model_limit']})"),
}


def _parser():
    parser = argparse.ArgumentParser(prog="tovik", description="Provably optimal decision trees for survival data.")
    commands = parser.add_subparsers(dest="command", required=True)
    fit = commands.add_parser(
        "fit",
        help="train a tree on a CSV file and print it",
        description="Train an optimal survival tree on DATA.csv (features, then event, then time) and print "
        "it as rules with its objective. Progress goes to standard error.",
    )
    fit.add_argument("data", metavar="DATA.csv", help="training data: feature columns, event column, time column")
    fit.add_argument("--config", metavar="CFG.json", help="JSON object of SurvivalTree keywords, e.g. {\"depth_budget\": 3}")
    for name, (kind, meaning) in _OPTIONS.items():
        fit.add_argument("--" + name.replace("_", "-"), dest=name, type=kind, metavar=kind.__name__.upper(), help=meaning)
    fit.add_argument("--json", metavar="FILE", help="write the fitted model as JSON (readable by SurvivalTree.from_dict)")
    fit.add_argument("--plot", metavar="FILE.png", help="draw the tree with its leaves' survival curves")
    fit.add_argument("--quiet", action="store_true", help="no progress messages on standard error")
    return parser


def main(argv=None):
    """Run the command line; returns the exit status."""
    arguments = _parser().parse_args(argv)
    try:
        return _fit(arguments)
    except (OSError, ValueError, TypeError, RuntimeError, ImportError, MemoryError) as error:
        print(f"tovik: error: {error}", file=sys.stderr)
        return 1


def _fit(arguments):
    settings = _read_config(arguments.config) if arguments.config else {}
    settings.update({name: getattr(arguments, name) for name in _OPTIONS if getattr(arguments, name) is not None})
    settings.setdefault("verbose", not arguments.quiet)
    X, y = read_data(arguments.data)
    model = SurvivalTree(**settings)
    _progress(arguments, f"tovik: fitting {len(X)} samples x {X.shape[1]} features from {arguments.data}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # standard output carries only the tree; the trainer's report goes with the progress messages
        with contextlib.redirect_stdout(io.StringIO() if arguments.quiet else sys.stderr):
            model.fit(X, y)
    for warning in caught:
        print(f"tovik: warning: {warning.message}", file=sys.stderr)
    print(model.export_text())
    print(_summary(model))
    if arguments.json:
        with open(arguments.json, "w", encoding="utf-8") as file:
            json.dump(model.to_dict(), file, indent=2)
        _progress(arguments, f"tovik: model written to {arguments.json}")
    if arguments.plot:
        _save_plot(model, arguments.plot)
        _progress(arguments, f"tovik: picture written to {arguments.plot}")
    return 0


def _progress(arguments, message):
    if not arguments.quiet:
        print(message, file=sys.stderr, flush=True)


def _read_config(path):
    with open(path, encoding="utf-8") as file:
        try:
            settings = json.load(file)
        except json.JSONDecodeError as error:
            raise ValueError(f"{path} is not valid JSON: {error}") from None
    if not isinstance(settings, dict):
        raise ValueError(f"{path} must hold a JSON object of settings; got {type(settings).__name__}")
    unknown = sorted(set(settings) - set(_SETTINGS))
    if unknown:
        raise ValueError(f"{path} has unknown settings {unknown}; known ones: {sorted(_SETTINGS)}")
    return settings


def read_data(path):
    """Features and structured target from a CSV file in the trainer's layout, read as the trainer
    reads it: lines split at every comma (no quoting), one field per column, the trainer's missing
    spellings and nothing else missing, and every feature kept as its text, so that the trainer's
    own rules decide which columns are integers, decimals or words."""
    if not os.path.isfile(path):
        raise FileNotFoundError(f"cannot read data file {path!r}: no such file")
    with open(path, encoding="utf-8-sig", newline="") as file:
        lines = file.read().split("\n")
    if lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if not lines:
        raise ValueError(f"{path} is empty: expected a header line naming the columns")
    names = lines[0].split(",")
    if len(names) < 3:
        raise ValueError(f"{path} needs at least 3 columns (features, event, time); its header has {len(names)}")
    rows = [line.split(",") for line in lines[1:]]
    for number, fields in enumerate(rows, start=2):
        if len(fields) != len(names):
            raise ValueError(
                f"{path}: line {number} has {len(fields)} field(s), {'fewer' if len(fields) < len(names) else 'more'} "
                f"than the {len(names)} columns of the header; every row needs one field per column (the file "
                "has no quoting, so no field may contain a comma; write a missing value as an empty field)"
            )
    cells = [[None if text in MISSING_TEXTS else text for text in fields] for fields in rows]
    frame = pd.DataFrame(cells, columns=names, dtype=object)
    event_name, time_name = names[-2], names[-1]
    return frame.iloc[:, :-2], Surv.from_arrays(
        _event_indicator(frame.iloc[:, -2], event_name), _times(frame.iloc[:, -1], time_name), event_name, time_name
    )


def _event_indicator(column, name):
    missing = np.flatnonzero(column.isna().to_numpy())
    if missing.size:
        raise ValueError(f"event column {name!r} has a missing value in row {missing[0]}")
    values = sorted(set(column))
    if len(values) != 2:
        raise ValueError(f"event column {name!r} must take exactly two values; it takes {values[:5]}")
    return (column == values[-1]).to_numpy()


# A number as the trainer reads a time: decimal digits with an optional exponent, or the words for
# infinity and not-a-number that it reads and then refuses as not finite.
_TIME_TEXT = re.compile(r"[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)", re.IGNORECASE)


def _times(column, name):
    for row, text in enumerate(column):
        if text is None or _TIME_TEXT.fullmatch(text) is None:
            raise ValueError(f"time column {name!r} must hold numbers; row {row} has {text!r}")
    return np.array([float(text) for text in column], dtype=float)


def _summary(model):
    state = {0: "optimal", 1: "possible non-convergence", 2: "stopped at the time limit"}.get(model.status_, "unknown")
    return (
        f"objective: {model.objective_:.6g} (loss {model.loss_:.6g} + {_count(model.n_leaves_, 'leaf', 'leaves')} x "
        f"{model.regularization:g})\n"
        f"status: {model.status_} ({state}); bounds [{model.lower_bound_:.6g}, {model.upper_bound_:.6g}]\n"
        f"training: {model.training_time_:g} s, {model.iterations_} iterations, graph of {model.graph_size_} subproblems"
    )


def _count(number, one, many):
    return f"{number} {one if number == 1 else many}"


def _save_plot(model, path):
    from matplotlib.figure import Figure

    from .plotting import plot_tree, tree_figure_size

    figure = Figure(figsize=tree_figure_size(model))
    plot_tree(model, ax=figure.subplots())
    figure.savefig(path, dpi=150, bbox_inches="tight")
