"""Command line: ``python3 -m tovik fit DATA.csv`` trains a tree and prints it as rules;
``python3 -m tovik predict TREE.json DATA.csv`` applies a saved tree to new rows.

Data files are CSV with a header line, read with pandas (quoted fields included). Training data
names its event and time columns, or has them last, event then time.
"""

import argparse
import contextlib
import io
import json
import os
import re
import sys
import warnings
from typing import NamedTuple

import numpy as np
import pandas as pd

from ._columns import MISSING_TEXTS
from ._validation import check_event
from ._parameters import AUTO_REGULARIZATION_FRACTION, AUTO_REGULARIZATION_ROWS, PARAMETERS
from .estimator import SurvivalTree
from .util import Surv

_DEFAULTS = SurvivalTree().get_params()


def _max_depth(text):
    """--max-depth: a number of split levels, or "none" for no limit."""
    if text.lower() == "none":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer or none; got {text!r}") from None


def _regularization(text):
    """--regularization: "auto" or a number."""
    if text == "auto":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number; got {text!r}") from None


def _horizon(text):
    """--horizon: a time, a percentile of the training times such as q90, or "none" for the whole follow-up."""
    if text.lower() == "none":
        return None
    if text.startswith("q"):
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a time, a percentile such as q90, or none; got {text!r}") from None


# Command-line options that set a tree parameter directly, with their type and metavar; --config may set
# any parameter.
_OPTIONS = {
    "max_depth": (_max_depth, "N", "most levels of splits (up to 2**N leaves); 0 gives a single leaf, none means "
                                   f"unlimited (default {_DEFAULTS['max_depth']})"),
    "regularization": (_regularization, "R", "cost of every leaf, added to the loss; auto is "
                                             f"{AUTO_REGULARIZATION_FRACTION * 100:g} %% of the loss of a single leaf up to "
                                             f"{AUTO_REGULARIZATION_ROWS} samples, shrinking as 1/sqrt(samples) beyond "
                                             f"(default {_DEFAULTS['regularization']})"),
    "min_samples_leaf": (int, "N", f"fewest training samples in a leaf (default {_DEFAULTS['min_samples_leaf']})"),
    "max_thresholds": (int, "K", "most thresholds kept for each numeric column, where the training loss places "
                                 f"them; 0 keeps every one (default {_DEFAULTS['max_thresholds']})"),
    "horizon": (_horizon, "T", "time up to which the loss integrates: a time, a percentile of the training times "
                              f"such as q90, or none for the whole follow-up (default {_DEFAULTS['horizon']})"),
    "time_limit": (float, "S", "seconds before the search stops with its best tree; 0 means none "
                               f"(default {_DEFAULTS['time_limit']})"),
    "worker_limit": (int, "N", f"worker threads of the search (default {_DEFAULTS['worker_limit']})"),
    "model_limit": (int, "N", "most optimal trees to return; the first is printed "
                              f"(default {_DEFAULTS['model_limit']})"),
}


def _parser():
    parser = argparse.ArgumentParser(prog="tovik", description="Provably optimal decision trees for survival data.")
    commands = parser.add_subparsers(dest="command", required=True)
    fit = commands.add_parser(
        "fit",
        help="train a tree on a CSV file and print it",
        description="Train an optimal survival tree on DATA.csv and print it as rules with its objective. "
        "Progress goes to standard error.",
    )
    fit.add_argument("data", metavar="DATA.csv",
                     help="training data: feature columns and the event and time columns; - reads standard input")
    _add_format_options(fit)
    fit.add_argument("--event-col", metavar="NAME", help="the event column (default: the next-to-last column)")
    fit.add_argument("--time-col", metavar="NAME", help="the time column (default: the last column)")
    fit.add_argument("--event-value", metavar="VALUE",
                     help="the text of the event column that marks an event, every other value a censoring "
                          "(default: the column holds True/False or 1/0, and True or 1 marks an event)")
    fit.add_argument("--config", metavar="CFG.json",
                     help="JSON object of SurvivalTree parameters, e.g. {\"max_depth\": 2}")
    for name, (kind, metavar, meaning) in _OPTIONS.items():
        fit.add_argument("--" + name.replace("_", "-"), dest=name, type=kind, metavar=metavar, help=meaning,
                         default=argparse.SUPPRESS)
    fit.add_argument("--json", metavar="FILE",
                     help="write the fitted model as JSON (read by SurvivalTree.from_dict and by the predict command)")
    fit.add_argument("--plot", metavar="FILE.png", help="draw the tree with its leaves' survival curves")
    fit.add_argument("--quiet", action="store_true", help="no progress messages on standard error")
    predict = commands.add_parser(
        "predict",
        help="apply a saved tree to the rows of a CSV file",
        description="Route every row of DATA.csv through the tree saved by fit --json and write, as CSV, its "
        "leaf, the leaf's median survival time (inf when its curve stays above 0.5) and its risk score.",
    )
    predict.add_argument("tree", metavar="TREE.json", help="a tree saved by fit --json")
    predict.add_argument("data", metavar="DATA.csv",
                         help="rows to predict, with the columns the tree splits on (others are ignored); - reads "
                              "standard input")
    _add_format_options(predict)
    predict.add_argument("--id-col", metavar="NAME",
                         help="a column of DATA.csv, such as a patient identifier, copied into the output as its first column")
    predict.add_argument("--output", metavar="FILE",
                         help="write the predictions to FILE (default, or -: standard output), with the separator "
                              "and decimal mark of DATA.csv")
    predict.add_argument("--quiet", action="store_true", help="no progress messages on standard error")
    return parser


def _add_format_options(command):
    command.add_argument("--sep", metavar="CHAR", default=",",
                         help="the character between the fields of a line, e.g. ';' or '\\t' (default ',')")
    command.add_argument("--decimal", metavar="CHAR", default=".",
                         help="the decimal mark of the numbers, e.g. ',' for 1,5 (default '.')")


def main(argv=None):
    """Run the command line; returns the exit status."""
    arguments = _parser().parse_args(argv)
    command = {"fit": _fit, "predict": _predict}[arguments.command]
    try:
        return command(arguments)
    except BrokenPipeError:
        # the reader of standard output stopped early, as `head` does: nothing to report, and nothing more
        # to write at exit
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (OSError, ValueError, TypeError, RuntimeError, ImportError, MemoryError) as error:
        print(f"tovik: error: {error}", file=sys.stderr)
        return 1


def _fit(arguments):
    settings = _read_config(arguments.config) if arguments.config else {}
    settings.update({name: value for name, value in vars(arguments).items() if name in _OPTIONS})
    settings.setdefault("verbose", 0 if arguments.quiet else 1)
    model = SurvivalTree(**settings)
    X, y, coding = _read_table(arguments.data, arguments.event_col, arguments.time_col, arguments.event_value,
                               _format(arguments))
    _progress(arguments, f"tovik: fitting {len(X)} samples x {X.shape[1]} features from {_source(arguments.data)}")
    _progress(arguments, _target_line(y, coding))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # standard output carries only the tree; the fit's report goes with the progress messages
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


def _target_line(y, coding):
    event_col, time_col = y.dtype.names
    return (f"tovik: event column {event_col!r} ({_listed(coding.event)} marks an event, "
            f"{_listed(coding.censored)} a censoring), time column {time_col!r}")


def _predict(arguments):
    model = _load_model(arguments.tree)
    source = _source(arguments.data)
    X = _read_csv(arguments.data, _format(arguments))
    missing = [name for name in model.used_features_ if name not in X.columns]
    if missing:
        raise ValueError(f"{source} lacks the column(s) {_listed(missing)} that the tree in {arguments.tree} splits "
                         f"on; its columns are {list(X.columns)}")
    if arguments.id_col is not None and arguments.id_col not in X.columns:
        raise ValueError(f"{source} has no column {arguments.id_col!r} (--id-col); its columns are {list(X.columns)}")
    identifiers = {arguments.id_col: X[arguments.id_col]} if arguments.id_col is not None else {}
    predictions = pd.DataFrame({
        **identifiers,
        "leaf": model.apply(X),
        "median_survival_time": model.predict_median_survival_time(X),
        "risk_score": model.predict(X),
    })
    to_file = arguments.output not in (None, "-")
    predictions.to_csv(arguments.output if to_file else sys.stdout, index=False, sep=arguments.sep,
                       decimal=arguments.decimal)
    if to_file:
        _progress(arguments, f"tovik: predictions for {len(X)} rows written to {arguments.output}")
    return 0


class _Format(NamedTuple):
    """How the fields of a data file are separated and how its numbers mark their decimals."""

    sep: str
    decimal: str


def _format(arguments):
    sep = "\t" if arguments.sep in ("\\t", "tab") else arguments.sep
    if len(sep) != 1 or len(arguments.decimal) != 1:
        raise ValueError(f"--sep and --decimal must be single characters; got {arguments.sep!r} and "
                         f"{arguments.decimal!r}")
    if sep == arguments.decimal:
        raise ValueError(f"--sep and --decimal must differ; both are {sep!r}")
    return _Format(sep, arguments.decimal)


def _source(path):
    return "standard input" if path == "-" else path


def _load_model(path):
    saved = _read_json(path)
    try:
        return SurvivalTree.from_dict(saved)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    except (KeyError, TypeError) as error:
        raise ValueError(f"{path} is not a tree saved by fit --json ({type(error).__name__}: {error})") from None


def _progress(arguments, message):
    if not arguments.quiet:
        print(message, file=sys.stderr, flush=True)


def _read_json(path):
    with open(path, encoding="utf-8") as file:
        try:
            return json.load(file)
        except json.JSONDecodeError as error:
            raise ValueError(f"{path} is not valid JSON: {error}") from None


def _read_config(path):
    settings = _read_json(path)
    if not isinstance(settings, dict):
        raise ValueError(f"{path} must hold a JSON object of settings; got {type(settings).__name__}")
    unknown = sorted(set(settings) - set(PARAMETERS))
    if unknown:
        raise ValueError(f"{path} has unknown settings {unknown}; known ones: {sorted(PARAMETERS)}")
    return settings


def read_data(path, event_col=None, time_col=None, event_value=None, *, sep=",", decimal="."):
    """Features and structured target from a CSV file.

    Parameters
    ----------
    path : str
        CSV file with a header line; fields may be quoted. "-" reads standard input.
    event_col, time_col : str, optional
        The target columns, named together; by default the next-to-last column is the event and
        the last one the time.
    event_value : str, optional
        The text of the event column that marks an event; every other value marks a censoring.
        By default the column must hold booleans or 0 and 1, as ``tovik.Surv`` takes.
    sep : str, default=","
        The character between fields.
    decimal : str, default="."
        The decimal mark of the numbers: with ",", a column whose every value is a number written
        with a decimal comma (such as ``1,5``) is read as those numbers.

    Returns
    -------
    X : DataFrame
        Every other column, as text (missing cells NaN), so that the estimator decides which
        columns are integers, decimals or words as it does for a CSV file.
    y : structured array
        Event indicator and time, under the names of their columns.
    """
    X, y, _ = _read_table(path, event_col, time_col, event_value, _Format(sep, decimal))
    return X, y


class _EventCoding(NamedTuple):
    """The texts of the event column that mark an event and those that mark a censoring."""

    event: list
    censored: list


def _read_table(path, event_col, time_col, event_value, file_format):
    """``read_data`` with the event coding it found."""
    frame = _read_csv(path, file_format)
    named = event_col is not None
    event_col, time_col = _target_columns(list(frame.columns), event_col, time_col, _source(path))
    try:
        event, coding = _event_indicator(frame[event_col], event_value)
        y = Surv.from_arrays(event, _times(frame[time_col]), event_col, time_col)
    except ValueError as error:
        if named:
            raise
        raise ValueError(f"{error}. The last two columns, {event_col!r} and {time_col!r}, were taken as the event "
                         "and the time; name the right ones with --event-col and --time-col") from None
    return frame.drop(columns=[event_col, time_col]), y, coding


def _read_csv(path, file_format=_Format(",", ".")):
    """Every cell of a CSV file (standard input for "-") as its text, with the module's spellings of a
    missing value (and no others) read as missing, and numbers written with another decimal mark
    rewritten with a point."""
    if path != "-" and not os.path.isfile(path):
        raise FileNotFoundError(f"cannot read data file {path!r}: no such file")
    source = _source(path)
    try:
        frame = pd.read_csv(sys.stdin if path == "-" else path, dtype=object, keep_default_na=False,
                            na_values=sorted(MISSING_TEXTS), encoding="utf-8-sig", sep=file_format.sep)
    except pd.errors.EmptyDataError:
        raise ValueError(f"{source} is empty: expected a header line naming the columns") from None
    except pd.errors.ParserError as error:
        raise ValueError(f"cannot read {source} as CSV: {error}{_separator_hint(path, file_format.sep)}") from None
    if frame.shape[1] == 1:
        likely = _likely_separator(str(frame.columns[0]), file_format.sep)
        if likely is not None:
            raise ValueError(f"the header of {source} reads as one column, {str(frame.columns[0])!r}: its fields look "
                             f"separated by {likely!r}; pass --sep {_shell_word(likely)}")
    if file_format.decimal != ".":
        frame = frame.apply(_with_decimal_points, decimal=file_format.decimal)
    return frame


# Characters that separate the fields of data files, the most usual first.
_SEPARATORS = (",", ";", "\t", "|")


def _likely_separator(header, sep):
    """The separator other than ``sep`` that a header line holds most of, or None."""
    counts = {candidate: header.count(candidate) for candidate in _SEPARATORS if candidate != sep}
    likely = max(counts, key=counts.get)
    return likely if counts[likely] else None


def _separator_hint(path, sep):
    """A hint at the separator of a file whose lines have different numbers of fields; the header of
    standard input cannot be read again, so that gets none."""
    if path == "-":
        return ""
    with open(path, encoding="utf-8-sig", errors="replace") as file:
        likely = _likely_separator(file.readline(), sep)
    return "" if likely is None else f"; its fields may be separated by {likely!r}: try --sep {_shell_word(likely)}"


def _shell_word(character):
    return "'\\t'" if character == "\t" else f"'{character}'"


def _with_decimal_points(texts, decimal):
    """A column of texts with its numbers' decimal mark made a point, when every value present is a
    number in that writing (so that a column of words keeps its commas)."""
    pattern = rf"[+-]?(\d+({re.escape(decimal)}\d*)?|{re.escape(decimal)}\d+)"
    present = texts.dropna()
    if present.empty or not present.str.fullmatch(pattern).all():
        return texts
    return texts.str.replace(decimal, ".", regex=False)


def _target_columns(names, event_col, time_col, path):
    if (event_col is None) != (time_col is None):
        raise ValueError("name the event and time columns together (--event-col and --time-col), or neither "
                         "to take the last two columns, event then time")
    if event_col is None:
        if len(names) < 3:
            raise ValueError(f"{path} needs at least 3 columns (features, event, time); its header has {len(names)}")
        return names[-2], names[-1]
    for name in (event_col, time_col):
        if name not in names:
            raise ValueError(f"{path} has no column {name!r}; its columns are {names}")
    if event_col == time_col:
        raise ValueError(f"the event and time columns must differ; both are {event_col!r}")
    if len(names) < 3:
        raise ValueError(f"{path} has no feature column besides {event_col!r} and {time_col!r}")
    return event_col, time_col


# Spellings of booleans that pandas and R write.
_BOOLEAN_TEXTS = {"True": True, "true": True, "TRUE": True, "False": False, "false": False, "FALSE": False}


def _event_indicator(texts, event_value):
    """The event indicator of a column of texts, and its coding."""
    _check_present(texts)
    values = sorted(set(texts))
    if event_value is not None:
        if event_value not in values:
            raise ValueError(f"--event-value {event_value!r} is not a value of event column {texts.name!r}; "
                             f"its values are {_listed(values)}")
        event = (texts == event_value).to_numpy()
    else:
        event = _coded_event(texts, values)
    return event, _EventCoding(sorted(set(texts[event])), sorted(set(texts[~event])))


def _coded_event(texts, values):
    """The indicator of a column in one of the codings that ``tovik.Surv`` takes."""
    numbers = pd.to_numeric(texts, errors="coerce")
    if not numbers.isna().any():
        candidate = numbers.to_numpy()
    elif set(values) <= set(_BOOLEAN_TEXTS):
        candidate = texts.map(_BOOLEAN_TEXTS).to_numpy(dtype=bool)
    else:
        candidate = texts.to_numpy()
    try:
        return check_event(candidate, texts.name)
    except ValueError:
        raise ValueError(
            f"cannot tell which value of event column {texts.name!r} marks an event: it holds {_listed(values)}, "
            "not booleans or 0 and 1; name the value that marks an event with --event-value VALUE "
            "(every other value then marks a censoring)"
        ) from None


def _times(texts):
    _check_present(texts)
    numbers = pd.to_numeric(texts, errors="coerce")
    bad = np.flatnonzero(numbers.isna().to_numpy())
    if bad.size:
        raise ValueError(f"time column {texts.name!r} must hold numbers; {_line(bad[0])} has {texts.iloc[bad[0]]!r}")
    return numbers.to_numpy(dtype=float)


def _check_present(texts):
    missing = np.flatnonzero(texts.isna().to_numpy())
    if missing.size:
        raise ValueError(f"column {texts.name!r} has a missing value on {_line(missing[0])}")


def _line(row):
    """The line of the file that holds data row ``row`` (0-based), below the header."""
    return f"line {row + 2}"


def _listed(values, shown=6):
    listed = ", ".join(repr(value) for value in values[:shown])
    return listed + (f" and {len(values) - shown} more" if len(values) > shown else "")


def _summary(model):
    objective = (f"objective: {model.objective_:.6g} (loss {model.loss_:.6g} + "
                 f"{_count(model.n_leaves_, 'leaf', 'leaves')} x {model.regularization_:.6g})")
    if model.horizon_ is not None:
        objective += f"\nhorizon: the loss integrates up to time {model.horizon_:g}"
    seconds = f"{model.training_time_:.3g} s"
    if model.status_ == 0:
        return f"{objective}\nsearch: the tree is proven optimal, after {seconds} of search"
    stop = "stopped by a limit" if model.status_ == 2 else "ran out of work without closing its bounds"
    return (f"{objective}\nsearch: {stop} after {seconds}, before proving the tree optimal; it is the best tree found, "
            f"and no tree can beat it by more than {model.gap_:.3g} (the optimum is at least {model.lower_bound_:.6g})")


def _count(number, one, many):
    return f"{number} {one if number == 1 else many}"


def _save_plot(model, path):
    from matplotlib.figure import Figure

    from .plotting import plot_tree, tree_figure_size

    figure = Figure(figsize=tree_figure_size(model))
    # the diagram fills the figure, whose size its layout is measured for
    plot_tree(model, ax=figure.add_axes((0.0, 0.0, 1.0, 1.0)))
    figure.savefig(path, dpi=150, bbox_inches="tight")
