"""Feature columns as the native trainer sees them.

Every feature value reaches the trainer as the text of a CSV cell: the trainer infers each
column's type from those texts and splits rows by testing their texts against reference
texts. This module owns both directions: it writes the cells, and it repeats the trainer's
own tests on cells, so that prediction routes a row exactly as training did.
"""

import numpy as np
import pandas as pd

# Cell texts that the trainer reads as a missing value (exact, case-sensitive).
MISSING_TEXTS = frozenset({"", "NULL", "null", "Null", "NA", "na", "NaN"})
# What we write for a missing value: it fails every equality test and every ">=" test on a
# column with decimal values.
MISSING_CELL = "NaN"
# The CSV text has no quoting, so these characters cannot appear inside a cell.
UNWRITABLE = {",": "a comma", "\n": "a line break", "\r": "a carriage return", "\0": "a NUL character"}

NUMERIC = "numeric"
TEXT = "text"
# The trainer reads a column as numbers when all its cells do, so a text column of number-like texts
# (categories 1, 2, 3) would be split by thresholds: its cells carry this mark in front, which no number has.
TEXT_MARK = "~"

# The trainer reads integers in 64 bits; prediction compares values as doubles, which hold every
# integer up to 2**53 exactly and no longer integer beyond it.
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
EXACT_INTEGER_LIMIT = 2**53


def read_number(text):
    """How the trainer reads a decimal cell ('1.5', '1.', '.5') or a threshold text that
    overflowed ('inf', '-nan'); a bare '.' or sign reads as nothing, that is 0."""
    try:
        return float(text)
    except ValueError:
        return 0.0


def _integer_text(text):
    """True for an optional sign followed by one or more digits."""
    body = text[1:] if text[:1] in ("+", "-") else text
    return body != "" and all("0" <= c <= "9" for c in body)


def looks_integral(text):
    """True for an integer text within 64 bits (the trainer reads a longer one as a decimal)."""
    return _integer_text(text) and INT64_MIN <= int(text) <= INT64_MAX


def looks_rational(text):
    """True for an optional sign followed by digits with at most one '.', where a '.' that is not
    the last character is followed by a digit ('1.', '.5' and '.' pass; '1e5' does not)."""
    body = text[1:] if text[:1] in ("+", "-") else text
    if body == "" or body.count(".") > 1 or any(not ("0" <= c <= "9" or c == ".") for c in body):
        return False
    dot = body.find(".")
    return dot < 0 or dot == len(body) - 1 or "0" <= body[dot + 1] <= "9"


def reference_of(text):
    """How a reference text reads back from a tree's JSON: (type, value), integers exactly."""
    if looks_integral(text):
        return "integral", int(text)
    if looks_rational(text):
        return "rational", read_number(text)
    return "categorical", text


def numeric_cell(value):
    """The cell text of a float: the shortest positional decimal that reads back as the same
    double, always with a '.', never with an exponent (the trainer treats '1e5' as a word)."""
    if value != value:
        return MISSING_CELL
    # Python's repr is the same shortest round-trip text, some thirty times faster, where it has no exponent
    text = repr(float(value) + 0.0)
    return np.format_float_positional(value + 0.0, unique=True, trim="0") if "e" in text else text


def integer_cell(value):
    """The cell text of a whole value of an integer column: digits only, so that the trainer reads
    the column as integers, as it reads a CSV column of integers."""
    if value != value:
        return MISSING_CELL
    return str(int(value))


def integral_column(series):
    """True for a numeric column of integers: an integer dtype (NumPy or pandas' nullable ones),
    or values that are all integers or integer texts (a CSV column read as text). A float column
    stays decimal even when its values are whole."""
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return False
    if pd.api.types.is_integer_dtype(dtype):
        return True
    if pd.api.types.is_numeric_dtype(dtype):
        return False
    present = [value for value in series.array if _number_or_none(value) is not None]
    return bool(present) and all(_is_integer(value) for value in present)


def _is_integer(value):
    if isinstance(value, str):
        return looks_integral(value)
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def column_kind(series):
    """TEXT for categorical, string and boolean dtypes and for object columns holding any value
    that is not a number; NUMERIC for numeric dtypes and object columns of numbers or number texts
    such as '12' or '1.5' (the command line reads a CSV file's fields as texts). Missing values do
    not count."""
    dtype = series.dtype
    if isinstance(dtype, (pd.CategoricalDtype, pd.StringDtype)) or pd.api.types.is_bool_dtype(dtype):
        return TEXT
    if pd.api.types.is_complex_dtype(dtype):
        raise ValueError(f"feature {series.name!r} holds complex numbers; split it into real features")
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        raise ValueError(f"feature {series.name!r} holds dates or durations; convert it to numbers first")
    if pd.api.types.is_numeric_dtype(dtype):
        return NUMERIC
    readable = (_number_or_none(value) is not _NOT_A_NUMBER for value in series.array)
    return NUMERIC if all(readable) else TEXT


_NOT_A_NUMBER = object()


def _number_or_none(value):
    """The number a value stands for, None when it is missing, _NOT_A_NUMBER otherwise."""
    if _is_missing_scalar(value):
        return None
    if isinstance(value, (bool, np.bool_)):
        return _NOT_A_NUMBER
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    text = str(value)
    if text in MISSING_TEXTS:
        return None
    return read_number(text) if looks_rational(text) else _NOT_A_NUMBER


def column_values(series, kind):
    """The values of one column in the form its kind routes on: float64 with NaN for missing
    (NUMERIC), or an object array of texts with None for missing (TEXT). Raises ValueError
    naming the column and the row for a value that cannot be written."""
    if kind == NUMERIC:
        return _numeric_values(series)
    return _text_values(series)


def _numeric_values(series):
    dtype = series.dtype
    if not pd.api.types.is_float_dtype(dtype):
        _check_exact_integers(series)
    if pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        values = series.to_numpy(dtype=float, na_value=np.nan)
    else:
        values = np.empty(len(series))
        for row, value in enumerate(series.array):
            number = _number_or_none(value)
            if number is _NOT_A_NUMBER:
                raise ValueError(f"feature {series.name!r} holds numbers, but row {row} has {value!r}")
            values[row] = np.nan if number is None else number
    infinite = np.isinf(values)
    if infinite.any():
        row = int(np.flatnonzero(infinite)[0])
        raise ValueError(
            f"feature {series.name!r} must be finite or missing; row {row} has {values[row]}. "
            "Replace infinities by a large finite number or by NaN"
        )
    return values


def _check_exact_integers(series):
    """Refuse an integer that a double cannot hold: it would be routed as a neighbouring value."""
    beyond = _first_integer_beyond_a_double(series)
    if beyond is not None:
        row, number = beyond
        raise ValueError(
            f"feature {series.name!r} has the integer {number} in row {row}, beyond +-2**53 "
            f"({EXACT_INTEGER_LIMIT}), the largest that a double holds exactly, so rows could not be routed "
            "by it; subtract an offset or divide the column, or convert it to float if rounded values will do"
        )


def _first_integer_beyond_a_double(series):
    """(row, integer) of the column's first integer beyond +-EXACT_INTEGER_LIMIT, or None."""
    dtype = series.dtype
    if pd.api.types.is_integer_dtype(dtype):
        # a column of machine integers is checked at once (a missing value reads as 0)
        if pd.api.types.is_unsigned_integer_dtype(dtype):
            values = series.to_numpy(dtype=np.uint64, na_value=0)
            beyond = np.flatnonzero(values > np.uint64(EXACT_INTEGER_LIMIT))
        else:
            values = series.to_numpy(dtype=np.int64, na_value=0)
            beyond = np.flatnonzero((values > EXACT_INTEGER_LIMIT) | (values < -EXACT_INTEGER_LIMIT))
        return (int(beyond[0]), int(values[beyond[0]])) if beyond.size else None
    for row, value in enumerate(series.array):
        integral = _integer_text(value) if isinstance(value, str) else _is_integer(value)
        if integral and abs(int(value)) > EXACT_INTEGER_LIMIT:
            return row, int(value)
    return None


def _text_values(series):
    # an object column's values as they are stored: its pandas array would hand them out one call at a
    # time; other arrays as they iterate (a categorical of whole numbers with a missing one as its ints)
    if series.dtype == object:
        values = series.to_numpy()
    else:
        values = np.fromiter(series.array, dtype=object, count=len(series))
    texts = np.empty(len(values), dtype=object)
    for row in np.flatnonzero(~pd.isna(values)):
        text = str(values[row])
        texts[row] = None if text in MISSING_TEXTS else text
    return texts


def _is_missing_scalar(value):
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _check_writable(text, what, row=None):
    for character, description in UNWRITABLE.items():
        if character in text:
            where = f"row {row} of {what}" if row is not None else what
            raise ValueError(
                f"{where} contains {description} ({text!r}); the training data is passed as CSV "
                "text without quoting, so remove commas, line breaks and NUL characters from "
                "column names"
            )


def check_name(name):
    """Column names become header cells: they must be writable too."""
    _check_writable(name, f"column name {name!r}")


def cell_texts(values, kind, integral=False, marked=False):
    """The CSV cells of one column, in row order; `integral` writes a numeric column as integers,
    `marked` puts TEXT_MARK in front of every text."""
    if kind == NUMERIC:
        unique, inverse = np.unique(values, return_inverse=True)
        cell = integer_cell if integral else numeric_cell
        texts = np.array([cell(v) for v in unique], dtype=object)
        return texts[inverse.reshape(-1)]
    mark = TEXT_MARK if marked else ""
    return np.array([MISSING_CELL if t is None else mark + t for t in values], dtype=object)


def needs_code(texts):
    """True for the texts of a text column of which one cannot be written into a CSV cell as it is:
    it holds a character of UNWRITABLE or a quote, or space at either end, which a reader may trim."""
    # each distinct text once: a column of a few words over many rows costs a few checks
    return any(
        t is not None and (t != t.strip() or '"' in t or any(c in t for c in UNWRITABLE)) for t in set(texts)
    )


def coded_cells(texts):
    """Cells that stand for the texts of a column: TEXT_MARK, then the text's place among the column's
    distinct texts in sorted order, zero-padded so that the codes sort as the texts do."""
    categories = sorted(set(texts) - {None})
    width = len(str(max(len(categories) - 1, 0)))
    code = {text: f"{TEXT_MARK}{place:0{width}d}" for place, text in enumerate(categories)}
    return np.array([MISSING_CELL if t is None else code[t] for t in texts], dtype=object)


def needs_mark(texts):
    """True for the texts of a text column that the trainer would read as numbers."""
    return all(looks_rational(t) for t in texts if t is not None)


def is_missing(values, kind):
    """Boolean mask of the missing values of a column (as ``column_values`` gives them)."""
    if kind == NUMERIC:
        return np.isnan(values)
    return np.array([value is None for value in values], dtype=bool)


def missing_count(values, kind):
    """How many values of a column (as ``column_values`` gives them) are missing."""
    return int(is_missing(values, kind).sum())


def check_distinct_readings(name, texts):
    """Reject two texts of one column that read back as the same reference (such as '1' and '01'):
    a tree's JSON could not say which of them an equality split tests."""
    seen = {}
    for text in sorted(set(t for t in texts if t is not None)):
        key = reference_of(text)
        if key in seen:
            raise ValueError(
                f"feature {name!r} has the values {seen[key]!r} and {text!r}, which read as the "
                "same number; a split on one of them could not be told from a split on the other. "
                "Write each value in one spelling (for example without leading zeros or '+')"
            )
        seen[key] = text


def ordered_levels(series):
    """The categories of an ordered categorical column, in their order, as texts; None for any
    other column. Such a column is split by thresholds on the places of its values in that order."""
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered:
        return [str(level) for level in dtype.categories]
    return None


def level_codes(series, levels):
    """The place of every value of a column among ``levels`` (texts, in order), as a column of
    integers; missing for a missing value and for a value that is not one of the levels."""
    place = {level: index for index, level in enumerate(levels)}
    codes = [None if _is_missing_scalar(value) else place.get(str(value)) for value in series.array]
    return pd.Series(pd.array(codes, dtype="Int64"), name=series.name, index=series.index)
