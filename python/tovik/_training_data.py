"""The training data as ``SurvivalTree.fit`` reads it: the survival target from either calling style
(with the event read off an ``event_value``), and the feature columns, checked, with the CSV cells the
trainer gets."""

from dataclasses import dataclass
from functools import cached_property
from typing import Optional

import numpy as np
import pandas as pd

from . import _native
from ._columns import (
    NUMERIC,
    TEXT,
    cell_texts,
    check_distinct_readings,
    check_name,
    coded_cells,
    column_kind,
    column_values,
    integral_column,
    level_codes,
    missing_count,
    needs_code,
    needs_mark,
    ordered_levels,
)
from ._validation import as_frame, check_same_length, check_time
from .util import Surv


def split_target(X, y, duration_col, event_col, event_value=None):
    """(X, y) from either calling style of ``fit``, the event read off ``event_value`` if given."""
    if duration_col is None and event_col is None:
        if y is None:
            raise ValueError("y is required, unless duration_col and event_col name the target columns of X")
        if event_value is None:
            return X, y
        y = np.asarray(y)
        if y.dtype.names is None or len(y.dtype.names) != 2:
            raise ValueError(f"with event_value, y must be a structured array of the event and the time fields; "
                             f"got dtype {y.dtype}")
        event_name, time_name = y.dtype.names
        event = _event_of(pd.Series(y[event_name], name=event_name), event_value)
        return X, Surv.from_arrays(event, check_time(y[time_name], time_name), event_name, time_name)
    if y is not None:
        raise ValueError("give either y or duration_col and event_col, not both")
    if duration_col is None or event_col is None:
        raise ValueError("duration_col and event_col must be given together")
    if not isinstance(X, pd.DataFrame):
        raise ValueError("duration_col and event_col need X to be a pandas DataFrame")
    if event_value is None:
        y = Surv.from_dataframe(event_col, duration_col, X)
    else:
        for name in (event_col, duration_col):
            if name not in X.columns:
                raise ValueError(f"X has no column {name!r}")
        y = Surv.from_arrays(_event_of(X[event_col], event_value), check_time(X[duration_col], duration_col),
                             event_col, duration_col)
    return X.drop(columns=[duration_col, event_col]), y


def _event_of(values, event_value):
    """The event indicator of a column whose ``event_value`` marks an event (values are compared
    as texts, so that 1 and "1" agree)."""
    missing = np.flatnonzero(values.isna().to_numpy())
    if missing.size:
        raise ValueError(f"event column {values.name!r} has a missing value in row {missing[0]}")
    texts = values.map(str)
    if str(event_value) not in set(texts):
        shown = sorted(set(texts))
        raise ValueError(f"event_value {event_value!r} is not a value of the event column {values.name!r}; its "
                         f"values are {shown[:6]}{' and more' if len(shown) > 6 else ''}")
    return (texts == str(event_value)).to_numpy()


def training_frame(X, y, settings):
    """X as a DataFrame, checked against y and the settings, with names that can be written."""
    frame = as_frame(X)
    check_same_length(frame, y.size)
    if frame.shape[1] == 0:
        raise ValueError("X has no feature columns")
    if settings["bucketize"] and settings["number_of_buckets"] == 0 and round(y.size * 0.1) < 1:
        raise ValueError(
            f"bucketize with number_of_buckets 0 uses round(n / 10) buckets, none for {y.size} samples; "
            "set number_of_buckets >= 1"
        )
    for name in [*frame.columns, *y.dtype.names]:
        check_name(name)
    return frame


@dataclass(frozen=True)
class Column:
    """One feature column as the trainer gets it and as routing reads it."""

    name: str
    kind: str
    values: np.ndarray
    cells: np.ndarray
    marked: bool
    coded: bool
    levels: Optional[list] = None

    @cached_property
    def n_missing(self):
        return missing_count(self.values, self.kind)


def read_columns(frame):
    """The feature columns of a training frame, checked, with their CSV cells."""
    columns = []
    for name in frame.columns:
        series, levels = frame[name], ordered_levels(frame[name])
        if levels is not None:
            # an ordered column is split by thresholds on the places of its values in their order
            series = level_codes(series, levels)
        kind = column_kind(series)
        values = column_values(series, kind)
        # a text that cannot be written as it is goes to the trainer as a code, and so do all of its column's
        coded = kind == TEXT and needs_code(values)
        if kind == TEXT and not coded:
            check_distinct_readings(name, values)
        marked = kind == TEXT and not coded and needs_mark(values)
        integral = kind == NUMERIC and integral_column(series)
        cells = coded_cells(values) if coded else cell_texts(values, kind, integral, marked)
        columns.append(Column(name, kind, values, cells, marked, coded, levels))
    return columns


class TrainingTable:
    """The feature columns and the CSV text of one training table, read by the first training that
    asks and given to the next ones on the same rows and settings: the trainings of a regularization
    path, or of one fold of a cross-validation, differ only in the regularization."""

    def __init__(self):
        self._read = None

    def read(self, X, y, parameters, event, time):
        """The checked columns of ``X`` and the trainer's CSV text of ``X, y`` (whose ``event`` and
        ``time`` are given), as ``read_columns`` and ``_native.csv_text`` make them."""
        if self._read is None:
            columns = read_columns(training_frame(X, y, parameters))
            csv = _native.csv_text([*(c.name for c in columns), *y.dtype.names], [c.cells for c in columns], event,
                                   time)
            self._read = (columns, csv)
        return self._read
