"""Shared checks of features, survival targets, times and settings, and their messages."""

import numbers
import os
import re

import numpy as np
import pandas as pd


# --- settings -------------------------------------------------------------------------------

def _shown(value):
    """A value as a message shows it: NumPy scalars as their Python equivalents."""
    return repr(value.item() if isinstance(value, np.generic) else value)


class InvalidParameterError(ValueError, TypeError):
    """A setting of the wrong type: a TypeError, and a ValueError as every other bad setting is."""


class Integer:
    """An integer setting within [low, high]."""

    def __init__(self, low, high=2**32 - 1):
        self.low, self.high = low, high

    def check(self, name, value):
        upper = f" and <= {self.high}" if self.high < 2**32 - 1 else ""
        rule = f"{name} must be an integer >= {self.low}{upper}; got {_shown(value)}"
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            raise InvalidParameterError(rule)
        if not self.low <= value <= self.high:
            raise ValueError(rule)
        return int(value)


class Real:
    """A finite real setting within [low, high]."""

    def __init__(self, low, high=np.inf):
        self.low, self.high = low, high

    def check(self, name, value):
        upper = f" and <= {self.high:.7g}" if np.isfinite(self.high) else ""
        rule = f"{name} must be a finite number >= {self.low}{upper}; got {_shown(value)}"
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise InvalidParameterError(rule)
        if not (np.isfinite(value) and self.low <= value <= self.high):
            raise ValueError(rule)
        return float(value)


class MaxDepth:
    """Levels of splits: an integer within [0, high], or None for no limit."""

    def __init__(self, high):
        self.levels = Integer(0, high)

    def check(self, name, value):
        if value is None:
            return None
        try:
            return self.levels.check(name, value)
        except InvalidParameterError:
            raise InvalidParameterError(f"{name} must be None or an integer >= 0 and <= {self.levels.high}; "
                                        f"got {_shown(value)}") from None
        except ValueError:
            raise ValueError(f"{name} must be None or an integer >= 0 and <= {self.levels.high}; "
                             f"got {_shown(value)}") from None


class AutoOr:
    """The text "auto", kept to be resolved at fit time, or a value that ``rule`` accepts."""

    def __init__(self, rule):
        self.rule = rule

    def check(self, name, value):
        if isinstance(value, str) and value == "auto":
            return value
        try:
            return self.rule.check(name, value)
        except InvalidParameterError as error:
            raise InvalidParameterError(f'{name} must be "auto" or {_rule_text(error, name)}') from None
        except ValueError as error:
            raise ValueError(f'{name} must be "auto" or {_rule_text(error, name)}') from None


def _rule_text(error, name):
    """The rule of a message "NAME must be RULE; got VALUE", from "RULE" on."""
    return str(error).removeprefix(f"{name} must be ")


class Verbosity:
    """None (decided by the output stream), a bool, or an integer level >= 0; read as an int."""

    def check(self, name, value):
        if value is None:
            return None
        if isinstance(value, (bool, np.bool_)):
            return int(value)
        rule = f"{name} must be None, a bool or an integer >= 0; got {_shown(value)}"
        if not isinstance(value, numbers.Integral):
            raise InvalidParameterError(rule)
        if value < 0:
            raise ValueError(rule)
        return int(value)


class MemoryLimit:
    """MiB by which the search may grow the process's memory: an integer >= 0 (0 for none), None for none,
    or "auto" for half of the memory the process may use, measured when it is checked."""

    def check(self, name, value):
        if value is None:
            return 0
        if isinstance(value, str) and value == "auto":
            return half_of_usable_memory_mib()
        rule = f'{name} must be "auto", None or an integer >= 0 and <= {2**32 - 1} (MiB; 0 means none); got {_shown(value)}'
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, str)):
            raise InvalidParameterError(rule)
        if isinstance(value, str) or not 0 <= value <= 2**32 - 1:
            raise ValueError(rule)
        return int(value)


def half_of_usable_memory_mib():
    """Half of the physical memory, or of the control group's limit when that is lower, in MiB; 0 (no limit)
    where neither can be read."""
    usable = []
    try:
        usable.append(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        pass
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path, encoding="ascii") as file:
                text = file.read().strip()
        except OSError:
            continue
        if text.isdigit():
            usable.append(int(text))
    usable = [size for size in usable if size > 0]
    return min(usable) // 2 // 2**20 if usable else 0


class Horizon:
    """The time up to which the loss integrates: None (the whole follow-up), a time > 0, or a
    percentile of the training times written as a string, "q90" for the 90th; checked as the
    number or as ("quantile", percentile)."""

    def check(self, name, value):
        if value is None:
            return None
        rule = (f'{name} must be None, a time > 0 or a percentile of the training times such as "q90" '
                f"(q followed by a number > 0 and <= 100); got {_shown(value)}")
        if isinstance(value, str):
            percentile = _percentile_of(value)
            if percentile is None:
                raise InvalidParameterError(rule)
            return ("quantile", percentile)
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise InvalidParameterError(rule)
        if not (np.isfinite(value) and value > 0):
            raise InvalidParameterError(rule)
        return float(value)


def _percentile_of(text):
    """The percentile of a text "q<digits>" or "q<digits>.<digits>" with the number in (0, 100], else None."""
    match = re.fullmatch(r"q(\d+(?:\.\d+)?)", text)
    if match is None:
        return None
    percentile = float(match.group(1))
    return percentile if 0 < percentile <= 100 else None


def horizon_time(name, horizon, time):
    """The time up to which the loss integrates, for a horizon checked by ``Horizon`` and the
    training times: None for the whole follow-up, else the horizon (a percentile read off the
    times, linearly interpolated as ``np.percentile`` does), or the last time if that comes
    first. A horizon at or before the first time, compared as the 32-bit floats the trainer
    keeps, leaves nothing to integrate over and raises ``InvalidParameterError``."""
    if horizon is None:
        return None
    if isinstance(horizon, tuple):
        tau = float(np.percentile(time, horizon[1]))
        shown = f'"q{horizon[1]:g}", the time {tau:g},'
    else:
        tau = horizon
        shown = f"{tau:g}"
    first = float(time.min())
    if np.float32(tau) <= np.float32(first):
        raise InvalidParameterError(
            f"{name} {shown} lies at or before the first training time, {first:g}, so the loss would integrate "
            "over nothing; give a later time or percentile, or None for the whole follow-up"
        )
    return min(tau, float(time.max()))


class Boolean:
    def check(self, name, value):
        if not isinstance(value, (bool, np.bool_)):
            raise InvalidParameterError(f"{name} must be True or False; got {_shown(value)}")
        return bool(value)


class Text:
    def check(self, name, value):
        if not isinstance(value, str):
            raise InvalidParameterError(f"{name} must be a string; got {_shown(value)}")
        return value


class Choice:
    """One of a few words."""

    def __init__(self, *words):
        self.words = words

    def check(self, name, value):
        rule = f"{name} must be one of {', '.join(map(repr, self.words))}; got {_shown(value)}"
        if not isinstance(value, str):
            raise InvalidParameterError(rule)
        if value not in self.words:
            raise ValueError(rule)
        return value


# --- survival targets -----------------------------------------------------------------------

def check_y_survival(y):
    """Split a structured survival array into (event: bool array, time: float array)."""
    y = np.asarray(y) if not isinstance(y, np.ndarray) else y
    if y.dtype.names is None or len(y.dtype.names) != 2 or y.ndim != 1:
        raise ValueError(
            "y must be a 1-D structured array with two fields, the event (bool) first and the time "
            f"(float) second, as made by tovik.Surv.from_arrays(event, time); got shape {y.shape} "
            f"and dtype {y.dtype}"
        )
    event_name, time_name = y.dtype.names
    return check_event(y[event_name], event_name), check_time(y[time_name], time_name)


def check_event(event, name="event"):
    """Event indicator as bool: booleans, or numbers that are all 0 or 1."""
    event = np.asarray(event)
    if event.ndim != 1:
        raise ValueError(f"{name} must be 1-D; got shape {event.shape}")
    if event.dtype == bool:
        return event
    if event.dtype.kind in "iuf":
        bad = np.flatnonzero(~np.isin(event, (0, 1)))
        if bad.size == 0:
            return event.astype(bool)
        raise ValueError(f"{name} must hold booleans or 0 and 1; row {bad[0]} has {_shown(event[bad[0]])}")
    raise ValueError(f"{name} must hold booleans or 0 and 1; got dtype {event.dtype}")


def check_time(time, name="time"):
    """Survival times as float: finite and >= 0."""
    try:
        time = np.asarray(time, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must hold numbers; got {np.asarray(time).dtype}") from None
    if time.ndim != 1:
        raise ValueError(f"{name} must be 1-D; got shape {time.shape}")
    bad = np.flatnonzero(~np.isfinite(time))
    if bad.size:
        raise ValueError(f"{name} must be finite; row {bad[0]} has {time[bad[0]]}")
    bad = np.flatnonzero(time < 0)
    if bad.size:
        raise ValueError(f"{name} must be >= 0; row {bad[0]} has {time[bad[0]]}")
    return time


def check_training_target(event, time):
    """What a training needs beyond valid values: both outcomes and two distinct times."""
    if time.size < 2:
        raise ValueError(f"y must hold at least 2 samples; got {time.size}")
    if not event.any():
        raise ValueError("no events in y: every sample is censored")
    if event.all():
        raise ValueError(
            "no censored sample in y: the trainer needs both outcomes in the event column (its "
            "event indicator must take two values)"
        )
    largest = float(np.finfo(np.float32).max)
    if time.max() > largest:
        row = int(np.argmax(time))
        raise ValueError(f"time must fit a 32-bit float (at most {largest:.7g}); row {row} has {time[row]}")
    if np.float32(time.min()) == np.float32(time.max()):
        raise ValueError(f"all survival times are equal ({time[0]}); the loss needs a time span")


# --- features -------------------------------------------------------------------------------

def as_frame(X, feature_names=None):
    """X as a DataFrame with string column names (``x0``, ``x1``, ... for arrays)."""
    if isinstance(X, pd.DataFrame):
        frame = X.copy(deep=False)
        frame.columns = [str(c) for c in X.columns]
    else:
        array = np.asarray(X)
        if array.ndim != 2:
            raise ValueError(f"X must be 2-D (samples x features); got shape {array.shape}")
        names = feature_names if feature_names is not None else [f"x{j}" for j in range(array.shape[1])]
        if array.shape[1] != len(names):
            raise ValueError(f"X has {array.shape[1]} columns, but the tree was fitted on {len(names)}")
        frame = pd.DataFrame({name: array[:, j] for j, name in enumerate(names)})
    duplicated = frame.columns[frame.columns.duplicated()]
    if len(duplicated):
        raise ValueError(f"X has duplicated column names: {sorted(set(duplicated))}")
    return frame


def select_features(frame, feature_names, needed):
    """The fitted features of a prediction frame that it has, in training order; every one of
    ``needed`` must be there."""
    missing = [name for name in needed if name not in frame.columns]
    if missing:
        raise ValueError(f"X lacks the column(s) {missing} that the tree splits on; it needs {list(needed)}")
    return frame[[name for name in feature_names if name in frame.columns]]


def check_same_length(X, n_samples):
    if len(X) != n_samples:
        raise ValueError(f"X has {len(X)} rows but y has {n_samples}; they must match")
