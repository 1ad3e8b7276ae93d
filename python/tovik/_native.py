"""The only importer of the native module ``libtovik``: it writes the settings as JSON and the
data as CSV text, runs one training and reads back the trees and the run statistics."""

import json
import re
import threading
from dataclasses import dataclass

import numpy as np

try:
    import libtovik
except ImportError as error:  # the package stays importable for reading saved models
    libtovik = None
    _import_error = error


# The trainer runs one training at a time per process and keeps its settings between calls: a training's
# configure, fit and reading of the statistics go together, and another thread's training waits its turn.
_TRAINING = threading.Lock()


@dataclass(frozen=True)
class Outcome:
    """What one training returns: the trees as parsed JSON and the run statistics."""

    trees: list
    status: int
    time: float
    iterations: int
    size: int
    lower_bound: float
    upper_bound: float
    model_loss: float
    greedy_objective: float


def available():
    return libtovik is not None


def time_cell(value):
    """A survival time as the trainer will hold it (a 32-bit float), written in the shortest
    positional text that reads back as that float: distinct texts are then distinct times."""
    return np.format_float_positional(np.float32(value), unique=True, trim="0")


def csv_text(names, cells, event, time):
    """The training CSV: header, then one line per row; the feature cells are given per column,
    the event is written 1/0 (1 sorts later, so it marks the event) and the time comes last."""
    unique_times, inverse = np.unique(time, return_inverse=True)
    time_texts = np.array([time_cell(t) for t in unique_times], dtype=object)[inverse.reshape(-1)]
    event_texts = np.where(event, "1", "0").astype(object)
    columns = list(cells) + [event_texts, time_texts]
    lines = [",".join(names)]
    lines.extend(",".join(row) for row in zip(*columns))
    return "\n".join(lines) + "\n"


def train(settings, csv, progress=None):
    """Configure the trainer with ``settings`` (a dict of JSON keys) and fit it on ``csv``; the trainer
    calls ``progress(elapsed, lower_bound, upper_bound)`` during the search and stops when it returns
    a true value."""
    with _TRAINING:
        return _train_alone(settings, csv, progress)


def _train_alone(settings, csv, progress):
    """The body of ``train``, run while no other thread of this process trains."""
    module = _module()
    settings_text = json.dumps(settings)
    try:
        module.configure(settings_text)
    except FileNotFoundError as error:
        raise FileNotFoundError(
            f"cannot open the reference-label file path_to_labels={settings.get('path_to_labels')!r}: {error}"
        ) from error
    except (TypeError, ValueError) as error:
        raise type(error)(f"the trainer rejected the settings {settings_text}: {error}") from error
    try:
        trees_text = module.fit(csv, progress=progress)
    except MemoryError as error:
        if str(error):  # a limit the trainer foresaw would be passed: its message says what to change
            raise MemoryError(f"the trainer stopped before passing the memory limit: {error}") from error
        raise MemoryError(
            "the search ran out of memory; lower max_depth, raise regularization or "
            "min_samples_leaf, or set time_limit or memory_limit"
        ) from error
    except ValueError as error:
        raise ValueError(f"the trainer rejected the training data: {error}{_row_hint(error)}") from error
    except RuntimeError as error:
        raise RuntimeError(f"the training failed inside the trainer: {error}") from error
    return Outcome(
        trees=json.loads(trees_text),
        status=int(module.status()),
        time=float(module.time()),
        iterations=int(module.iterations()),
        size=int(module.size()),
        lower_bound=float(module.lower_bound()),
        upper_bound=float(module.upper_bound()),
        model_loss=float(module.model_loss()),
        greedy_objective=float(module.greedy_objective()),
    )


def _module():
    if libtovik is None:
        raise ImportError(
            "the native module libtovik cannot be imported, so no tree can be trained (saved models "
            "can still be read). Install the package with 'pip install .', or build it with "
            "'cmake -S . -B build && cmake --build build' and put build/python on PYTHONPATH. "
            f"Import error: {_import_error}"
        )
    return libtovik


def _row_hint(error):
    """Name the row of X behind a CSV line number in a trainer message (line 1 is the header)."""
    match = re.search(r"[Ll]ine(?: number)? (\d+)", str(error))
    if match is None or int(match.group(1)) < 2:
        return ""
    return f" (CSV line {match.group(1)} holds row {int(match.group(1)) - 2} of X, counting from 0)"
