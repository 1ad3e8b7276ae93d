"""Independent oracle for the survival trees: binarization of a CSV text, the IPCW
integrated Brier score of a leaf in closed form (double precision), and the optimal
objective by plain exhaustive search. Written from the definitions alone, so that
tests can prove the native search optimal and check the trees it returns."""

import bisect
import ctypes
import functools
import random
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import numpy as np

MISSING_TEXTS = frozenset({"", "NULL", "null", "Null", "NA", "na", "NaN"})
DATA_DIRECTORY = Path(__file__).resolve().parents[1] / "data"

# The encoder reads numbers with the C library's own conversions, including their
# longest-prefix rules ("12abc" reads as 12, "x" as 0); we call the same functions.
_libc = ctypes.CDLL(None)
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
_libc.strtoll.restype = ctypes.c_longlong
_libc.strtoll.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def c_strtod(text):
    """The double that C's strtod reads from the text."""
    return _libc.strtod(text.encode(), None)


def c_strtoll(text):
    """C's strtoll in base 10: a 64-bit integer (saturated beyond that range)."""
    return _libc.strtoll(text.encode(), None, 10)


def to_float32(value):
    """The value rounded to a 32-bit float, as a Python float."""
    with np.errstate(over="ignore"):
        return float(np.float32(value))


def is_integral(text):
    """Sign and digits of a value within 64 bits; a longer integer counts as a decimal."""
    body = text[1:] if text.startswith(("+", "-")) else text
    return bool(body) and all(c in "0123456789" for c in body) and INT64_MIN <= int(text) <= INT64_MAX


def is_rational(text):
    body = text[1:] if text.startswith(("+", "-")) else text
    return bool(body) and all(c in "0123456789." for c in body) and body.count(".") <= 1


def byte_order(texts):
    """Texts sorted as unsigned byte strings (a prefix before its extensions)."""
    return sorted(texts, key=lambda text: text.encode())


def limit_precision_float(value, digits):
    """A 32-bit float rounded, in double arithmetic, to the given number of significant decimal digits."""
    x = np.float32(value)
    if x == 0 or np.isinf(x):
        return x
    magnitude = abs(float(x))
    shift = 0
    while magnitude >= 10.0**digits:
        magnitude, shift = magnitude / 10.0, shift + 1
    while magnitude < 10.0 ** (digits - 1):
        magnitude, shift = magnitude * 10.0, shift - 1
    # round half away from zero
    magnitude = float(np.floor(magnitude + 0.5)) * 10.0**shift
    return np.float32(magnitude if x >= 0 else -magnitude)


def limit_precision_int(value, digits):
    """An integer rounded exactly to the given number of significant digits, half away from zero;
    kept as it is when the rounded value would leave the 64-bit range."""
    magnitude = abs(value)
    scale = 10 ** max(len(str(magnitude)) - digits, 0)
    kept, dropped = divmod(magnitude, scale)
    rounded = (kept + (2 * dropped >= scale)) * scale * (-1 if value < 0 else 1)
    return rounded if value == 0 or INT64_MIN <= rounded <= INT64_MAX else value


# ---------------------------------------------------------------- CSV reading


def tokenize(csv_text):
    """(header names, rows of field texts) of a CSV text without quoting."""
    if csv_text.startswith("\ufeff"):
        csv_text = csv_text[1:]
    lines = csv_text.split("\n")
    if lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if not lines:
        raise ValueError("the CSV text has no header line")
    names = lines[0].split(",")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split(",")
        if len(fields) != len(names):
            raise ValueError(f"line {number} has {len(fields)} fields; the header has {len(names)}")
        rows.append(fields)
    return names, rows


def records(csv_text):
    """The data rows as dicts from column name to field text."""
    names, rows = tokenize(csv_text)
    return [dict(zip(names, row)) for row in rows]


# ---------------------------------------------------------------- binarization


@dataclass(frozen=True)
class Encoding:
    """One binary feature: the column it tests, how, against which text, and whether a missing
    field passes the test."""

    column: int
    name: str
    type: str
    relation: str
    reference: str
    missing_passes: bool = False

    def test(self, text):
        """A missing field fails the test, or passes it when missing_passes."""
        if text in MISSING_TEXTS:
            return self.missing_passes
        if self.type == "Integral":
            return c_strtoll(text) >= c_strtoll(self.reference)
        if self.type == "Rational":
            return c_strtod(text) >= c_strtod(self.reference)
        return text == self.reference


def infer_type(texts):
    """Type of a column from its present texts: Undefined, Integral, Rational or Categorical."""
    kind = "Undefined"
    for text in texts:
        if kind in ("Undefined", "Integral") and is_integral(text):
            kind = "Integral"
        elif kind not in ("Undefined", "Integral", "Rational") or not is_rational(text):
            kind = "Categorical"
        else:
            kind = "Rational"
    return kind


def limited_text(kind, text, digits):
    """A present field as precision limiting writes it (digits 0: as it is)."""
    if not digits:
        return text
    if kind == "Integral":
        return str(limit_precision_int(c_strtoll(text), digits))
    if kind == "Rational":
        return "%f" % float(limit_precision_float(to_float32(c_strtod(text)), digits))
    return text


def number(kind, text):
    """The number a numeric column's text stands for: a 64-bit integer, or a decimal read as a 32-bit float."""
    return c_strtoll(text) if kind == "Integral" else to_float32(c_strtod(text))


def quantile_splits(samples, max_thresholds):
    """The splits a numeric column keeps, given its present values with repeats, as pairs (a, b) of adjacent
    distinct values: for i = 1..k, of the splits between adjacent distinct values, the one that leaves a
    number of samples at or below a nearest to i/(k+1) of all samples; among equally near ones, those
    whose count is nearest to half of the samples."""
    ordered = sorted(samples)
    distinct = sorted(set(ordered))
    pairs = list(zip(distinct, distinct[1:]))
    below = {pair: bisect.bisect_right(ordered, pair[0]) for pair in pairs}
    middle = Fraction(len(ordered), 2)
    kept = set()
    for i in range(1, max_thresholds + 1):
        target = Fraction(i * len(ordered), max_thresholds + 1)
        nearest = min(abs(below[pair] - target) for pair in pairs)
        tied = [pair for pair in pairs if abs(below[pair] - target) == nearest]
        central = min(abs(below[pair] - middle) for pair in tied)
        kept.update(pair for pair in tied if abs(below[pair] - middle) == central)
    return sorted(kept)


# A bucket of supervised placement with r rows weighs at most max(SUPERVISED_CANDIDATES, SUPERVISED_WORK // r)
# splits: with more, those of its quantile splits.
SUPERVISED_CANDIDATES = 64
SUPERVISED_WORK = 2 ** 22


def supervised_splits(numbers, rows, survival, max_thresholds, least):
    """The splits supervised placement keeps for a numeric column, as pairs (a, b) of adjacent distinct
    values. numbers are the column's present values, rows the rows of survival (the whole table's) that
    hold them. A bucket is a range of distinct values; its best split is the one with the largest gain
    loss(bucket) - (loss(low part) + loss(high part)) among those leaving at least `least` rows on each
    side, the most balanced among equal gains, and both of two equally balanced ones. Starting from one
    bucket, each step splits every bucket whose best gain is the largest of all, unless that would keep
    more than max_thresholds splits, which ends the placement. Without any split, the quantile splits."""
    numbers, rows = np.asarray(numbers), np.asarray(rows)
    distinct = sorted(set(numbers.tolist()))

    def weigh(low, high):
        inside = (numbers >= distinct[low]) & (numbers <= distinct[high])
        size = int(inside.sum())
        candidates = range(low, high)
        most = max(SUPERVISED_CANDIDATES, SUPERVISED_WORK // max(size, 1))
        if high - low > most:
            pairs = quantile_splits(numbers[inside].tolist(), most)
            candidates = [distinct.index(a) for a, _ in pairs]
        whole = survival.leaf_loss(rows[inside])
        found = []
        for cut in candidates:
            lower = inside & (numbers <= distinct[cut])
            below = int(lower.sum())
            if below < least or size - below < least:
                continue
            gain = whole - (survival.leaf_loss(rows[lower]) + survival.leaf_loss(rows[inside & ~lower]))
            found.append((gain, abs(2 * below - size), cut))
        if not found:
            return None
        gain = max(g for g, _, _ in found)
        balance = min(b for g, b, _ in found if g == gain)
        return gain, [cut for g, b, cut in found if g == gain and b == balance]

    buckets = {(0, len(distinct) - 1): weigh(0, len(distinct) - 1)}
    cuts = []
    while any(best is not None for best in buckets.values()):
        gain = max(best[0] for best in buckets.values() if best is not None)
        chosen = {bucket: best[1] for bucket, best in buckets.items() if best is not None and best[0] == gain}
        if len(cuts) + sum(len(c) for c in chosen.values()) > max_thresholds:
            break
        for (low, high), bucket_cuts in chosen.items():
            del buckets[low, high]
            cuts += bucket_cuts
            for part_low, part_high in zip([low] + [c + 1 for c in bucket_cuts], bucket_cuts + [high]):
                buckets[part_low, part_high] = weigh(part_low, part_high)
    if not cuts:
        return quantile_splits(numbers.tolist(), max_thresholds)
    return [(distinct[c], distinct[c + 1]) for c in sorted(cuts)]


def float32_midpoint(a, b):
    with np.errstate(all="ignore"):
        return np.float32(np.float32(a) + np.float32(b)) * np.float32(0.5)


def column_encodings(column, name, kind, values, samples=(), max_thresholds=0, missing_variants=False,
                     placement=None):
    """The binary features of one column; values are its distinct texts in byte order, samples its
    present texts with repeats (both after precision limiting). A numeric column with more candidate
    thresholds than max_thresholds (when not 0) keeps only those of its quantile splits, or with
    placement = (rows, survival, least) of its supervised splits (rows: the rows of the samples):
    "x >= b" for integers, the midpoint of a and b for decimals. With missing_variants, every feature is
    followed (after all of them) by its copy that missing fields pass, unless every present sample passes it."""
    tests = _column_tests(column, name, kind, values, samples, max_thresholds, placement)
    if not missing_variants:
        return tests
    variants = [
        Encoding(e.column, e.name, e.type, e.relation, e.reference, missing_passes=True)
        for e in tests
        if not all(e.test(text) for text in samples)
    ]
    return tests + variants


def _column_tests(column, name, kind, values, samples, max_thresholds, placement=None):
    if kind == "Binary":
        return [Encoding(column, name, kind, "==", values[1])]
    if kind == "Categorical":
        return [Encoding(column, name, kind, "==", v) for v in values]
    if kind not in ("Integral", "Rational"):
        return []
    points = sorted({number(kind, v) for v in values})
    candidates = len(values) if kind == "Integral" else len(points) - 1
    if max_thresholds and candidates > max_thresholds and placement is not None:
        rows, survival, least = placement
        pairs = supervised_splits([number(kind, t) for t in samples], rows, survival, max_thresholds, least)
    elif max_thresholds and candidates > max_thresholds:
        pairs = quantile_splits([number(kind, t) for t in samples], max_thresholds)
    elif kind == "Integral":
        return [Encoding(column, name, kind, ">=", str(c_strtoll(v))) for v in values]
    else:
        pairs = list(zip(points, points[1:]))
    if kind == "Integral":
        return [Encoding(column, name, kind, ">=", str(b)) for _, b in pairs]
    return [Encoding(column, name, kind, ">=", "%f" % float(float32_midpoint(a, b))) for a, b in pairs]


class Binarized:
    """A CSV text typed and binarized: rows stay in CSV order; max_thresholds (0: no limit) caps the
    thresholds of each numeric column (see column_encodings), placed at quantiles or, with
    threshold_placement="supervised", by supervised_splits under the loss over the whole follow-up with leaves
    of at least minimum_captured_points; with choose_missing_side, a feature column with missing fields also has
    every feature in the version that missing fields pass.

    names, types, values (distinct present texts per column, byte order), optional
    (a column has missing fields), encodings (the whole table: features, event entry,
    time entries), features (the binary features the search may split on), matrix
    (rows x features, 0/1), events (bool), times (float32), fields (texts per row)."""

    def __init__(self, csv_text, precision_limit=0, max_thresholds=0, choose_missing_side=False,
                 threshold_placement="quantile", minimum_captured_points=1):
        self.names, self.fields = tokenize(csv_text)
        columns = list(zip(*self.fields)) if self.fields else [() for _ in self.names]
        self.types, self.values, self.optional, samples, present_rows = [], [], [], [], []
        for texts in columns:
            present_rows.append([row for row, t in enumerate(texts) if t not in MISSING_TEXTS])
            present = [t for t in texts if t not in MISSING_TEXTS]
            kind = infer_type(present)
            present = [limited_text(kind, t, precision_limit) for t in present]
            values = set(present)
            if len(values) < 2:
                kind = "Redundant"
            elif len(values) == 2 and len(present) == len(texts):
                kind = "Binary"
            self.types.append(kind)
            self.values.append(byte_order(values))
            self.optional.append(len(present) < len(texts))
            samples.append(present)
        self.types[-1] = "Categorical"
        self.times = np.array([to_float32(c_strtod(row[-1])) for row in self.fields], dtype=np.float32)
        survival = None
        if threshold_placement == "supervised":
            event_text = self.values[-2][-1]
            events = [row[-2] == event_text for row in self.fields]
            survival = Survival(self.times, events)
        self.encodings = [
            encoding
            for column, (name, kind, values) in enumerate(zip(self.names, self.types, self.values))
            for encoding in column_encodings(
                column, name, kind, values, samples[column], max_thresholds,
                choose_missing_side and self.optional[column],
                None if survival is None else (present_rows[column], survival, max(minimum_captured_points, 1)))
        ]
        width = len(self.encodings) - len(self.values[-1]) - 1
        self.events = self._read_events(width)
        self.features = self.encodings[:width]
        self.matrix = np.array(
            [[e.test(row[e.column]) for e in self.features] for row in self.fields], dtype=np.uint8
        ).reshape(len(self.fields), width)

    def _read_events(self, width):
        event_column = len(self.names) - 2
        if width < 0 or self.encodings[width].column != event_column or self.types[event_column] != "Binary":
            raise ValueError("the event column must hold exactly two distinct texts and no missing field")
        event = self.encodings[width]
        return np.array([event.test(row[event_column]) for row in self.fields], dtype=bool)

    @property
    def records(self):
        return [dict(zip(self.names, row)) for row in self.fields]

    @functools.cached_property
    def survival(self):
        return Survival(self.times, self.events)


def binarize(csv_text, precision_limit=0, max_thresholds=0, choose_missing_side=False, **placement):
    return Binarized(csv_text, precision_limit, max_thresholds, choose_missing_side, **placement)


# ---------------------------------------------------------------- survival loss


class Survival:
    """Time grid, censoring weights and leaf losses of one data set, in double precision.

    Samples are addressed by their row number in the order the times are given. With a horizon
    (a time after the first one), the loss integrates over [first time, horizon] only: each step
    of the grid counts for its part before the horizon, and the span is horizon - first time; a
    horizon at or past the last time is the whole follow-up. The horizon is read as a 32-bit
    float, as the trainer reads its setting."""

    def __init__(self, times, events, horizon=None):
        self.times = np.asarray(times, dtype=np.float64)
        self.events = np.asarray(events, dtype=bool)
        if not np.all(np.isfinite(self.times)):
            raise ValueError("every survival time must be a finite number")
        self.size = len(self.times)
        points = np.unique(self.times)
        if len(points) < 2:
            raise ValueError("the survival times must take at least two distinct values")
        end = points[-1] if horizon is None else min(to_float32(horizon), points[-1])
        if end <= points[0]:
            raise ValueError("the horizon must lie after the first time")
        self.span = end - points[0]
        self.time_grid = points / self.span
        self.time_index = np.searchsorted(points, self.times)
        self.deltas = (np.minimum(points[1:], end) - np.minimum(points[:-1], end)) / self.span
        self.ipcw = self._censoring_weights()

    @property
    def depth(self):
        return len(self.time_grid)

    def _censoring_weights(self):
        """1 / G at each grid point; G is the Kaplan-Meier estimate of staying uncensored,
        with the censorings at the point itself counted. 0 where G has reached 0."""
        members = np.bincount(self.time_index, minlength=self.depth)
        censored = np.bincount(self.time_index, weights=~self.events, minlength=self.depth)
        at_risk = members[::-1].cumsum()[::-1]
        uncensored = np.cumprod(1.0 - censored / at_risk)
        weights = np.zeros(self.depth)
        np.divide(1.0, uncensored, out=weights, where=uncensored > 0)
        return weights

    def _members(self, sample_indices):
        return np.unique(np.asarray(list(sample_indices), dtype=np.int64))

    def kaplan_meier(self, sample_indices):
        """The Kaplan-Meier survival curve of the samples on the whole grid (1 before their first time)."""
        members = self._members(sample_indices)
        index, events = self.time_index[members], self.events[members]
        count = np.bincount(index, minlength=self.depth)
        deaths = np.bincount(index, weights=events, minlength=self.depth)
        at_risk = count[::-1].cumsum()[::-1]
        hazard = np.zeros(self.depth)
        np.divide(deaths, at_risk, out=hazard, where=at_risk > 0)
        return np.cumprod(1.0 - hazard)

    def leaf_loss(self, sample_indices):
        """IBS(L) = (1/N) [ sum_k D_k (1 - S_k)^2 w_k #{i in L: t_i > k}
                            + sum_{i in L, event} w_{t_i} sum_{k = t_i}^{T-2} D_k S_k^2 ]"""
        members = self._members(sample_indices)
        if members.size == 0:
            return 0.0
        curve = self.kaplan_meier(members)
        index, events = self.time_index[members], self.events[members]
        count = np.bincount(index, minlength=self.depth)
        alive_after = (count[::-1].cumsum()[::-1] - count)[:-1]
        alive = np.sum(self.deltas * (1.0 - curve[:-1]) ** 2 * self.ipcw[:-1] * alive_after)
        tail = np.append(np.cumsum((self.deltas * curve[:-1] ** 2)[::-1])[::-1], 0.0)
        dead = np.sum(self.ipcw[index[events]] * tail[index[events]])
        return float((alive + dead) / self.size)


# ---------------------------------------------------------------- exhaustive search


def _bits(mask):
    return bin(mask).count("1")


class _Search:
    """objective(L, d) = min(leaf(L) + reg, min over allowed splits of the children's objectives),
    memoised on (sample set, remaining depth); sample sets are ints with bit i for row i."""

    def __init__(self, data, regularization, depth_budget, minimum_captured_points, rule_list, reference_labels,
                 horizon=None):
        self.survival = data.survival if horizon is None else Survival(data.times, data.events, horizon)
        self.regularization = to_float32(regularization)
        self.depth_budget = depth_budget
        self.side_minimum = max(minimum_captured_points, 1)
        self.splittable_minimum = 2 * minimum_captured_points
        self.rule_list = rule_list
        self.labels = None if reference_labels is None else np.asarray(reference_labels, dtype=np.float64)
        self.feature_masks = [
            sum(1 << row for row in np.flatnonzero(data.matrix[:, j])) for j in range(data.matrix.shape[1])
        ]
        self.leaf_cache = {}
        self.memo = {}
        self.partition_memo = {}

    def rows(self, mask):
        return [row for row in range(self.survival.size) if mask >> row & 1]

    def loss(self, mask):
        if mask not in self.leaf_cache:
            self.leaf_cache[mask] = self.survival.leaf_loss(self.rows(mask))
        return self.leaf_cache[mask]

    def leaf(self, mask):
        return self.loss(mask) + self.regularization

    def may_split(self, mask, depth):
        """Room for another level, enough samples, and one more leaf could still pay off."""
        if depth == 1 or _bits(mask) < self.splittable_minimum:
            return False
        reference = 0.0 if self.labels is None else float(np.sum(self.labels[self.rows(mask)]))
        return self.regularization < self.loss(mask) - reference

    def splits(self, mask):
        """Distinct (negative, positive) partitions with enough samples on both sides."""
        found = set()
        for feature_mask in self.feature_masks:
            positive, negative = mask & feature_mask, mask & ~feature_mask
            if min(_bits(positive), _bits(negative)) >= self.side_minimum:
                found.add((negative, positive))
        return sorted(found)

    def objective(self, mask, depth):
        key = (mask, depth)
        if key in self.memo:
            return self.memo[key]
        best = self.leaf(mask)
        if self.may_split(mask, depth):
            below = 0 if depth == 0 else depth - 1
            for negative, positive in self.splits(mask):
                if self.rule_list:
                    candidate = min(
                        self.leaf(negative) + self.objective(positive, below),
                        self.objective(negative, below) + self.leaf(positive),
                    )
                else:
                    first = self.objective(negative, below)
                    # the other side costs at least one leaf's regularization
                    if first + self.regularization >= best:
                        continue
                    candidate = first + self.objective(positive, below)
                best = min(best, candidate)
        self.memo[key] = best
        return best

    def optimal_partitions(self, mask, depth, slack):
        """The partitions of the set into the leaves of its optimal trees (those within slack of the
        optimum), each a frozenset of leaf sets: a leaf order or a path to it tells no two apart."""
        key = (mask, depth)
        if key in self.partition_memo:
            return self.partition_memo[key]
        ceiling = self.objective(mask, depth) + slack
        found = set()
        if self.leaf(mask) <= ceiling:
            found.add(frozenset([mask]))
        if self.may_split(mask, depth) and not self.rule_list:
            below = 0 if depth == 0 else depth - 1
            for negative, positive in self.splits(mask):
                if self.objective(negative, below) + self.objective(positive, below) > ceiling:
                    continue
                for first in self.optimal_partitions(negative, below, slack):
                    found.update(first | second for second in self.optimal_partitions(positive, below, slack))
        self.partition_memo[key] = found
        return found


def optimal_objective(
    data, regularization=0.01, depth_budget=5, minimum_captured_points=7, rule_list=False, reference_labels=None,
    horizon=None,
):
    """Smallest sum over leaves of (leaf loss + regularization) of any tree on the data.

    data: a Binarized data set or a CSV text. depth_budget counts node levels, root
    included (1: a single leaf; 0: unlimited). A split needs at least
    minimum_captured_points samples (and never none) on each side, at least twice that
    many samples in the node, and regularization < leaf loss - the sum of the node's
    reference labels (row order; 0 without labels). rule_list: one child of every split
    is a leaf. The regularization is taken as a 32-bit float, as the trees report it. horizon: the
    time up to which the leaf losses integrate (see Survival); None for the whole follow-up."""
    if isinstance(data, str):
        data = binarize(data)
    search = _Search(data, regularization, depth_budget, minimum_captured_points, rule_list, reference_labels,
                     horizon)
    return search.objective((1 << data.survival.size) - 1, depth_budget)


def optimal_partitions(data, regularization=0.01, depth_budget=5, minimum_captured_points=7, slack=1e-9):
    """Every distinct way an optimal tree parts the samples: a set of frozensets of leaf sets (ints
    with bit i for row i), one for each partition whatever leaf order or features give it. A tree is
    optimal when its objective is within slack of optimal_objective's (same rules; no rule lists)."""
    if isinstance(data, str):
        data = binarize(data)
    search = _Search(data, regularization, depth_budget, minimum_captured_points, False, None)
    return search.optimal_partitions((1 << data.survival.size) - 1, depth_budget, slack)


# ---------------------------------------------------------------- data builders


def random_csv(
    seed,
    rows=24,
    integer_columns=2,
    integer_range=(0, 11),
    categorical=True,
    binary=True,
    censoring=0.3,
    time_range=(1, 9),
    missing=0.0,
):
    """A small random data set as CSV text: integer features (two-digit values make byte
    order differ from numeric order), an optional categorical and an optional yes/no
    column, event 0/1 with both values present, integer times with ties (two at least).
    Each feature field is left empty (missing) with probability `missing`."""
    generator = random.Random(seed)
    names = [f"x{c}" for c in range(integer_columns)]
    names += ["colour"] * categorical + ["flag"] * binary + ["event", "time"]
    lines = [",".join(names)]
    for row in range(rows):
        fields = [str(generator.randint(*integer_range)) for _ in range(integer_columns)]
        if categorical:
            fields.append(generator.choice(["blue", "green", "red"]))
        if binary:
            fields.append(generator.choice(["no", "yes"]))
        if missing:
            fields = ["" if generator.random() < missing else field for field in fields]
        event = generator.random() >= censoring
        time = generator.randint(*time_range)
        if row < 2:  # both event values and two distinct times, whatever the draw
            event, time = row == 0, time_range[row]
        fields += ["1" if event else "0", str(time)]
        lines.append(",".join(fields))
    return "\n".join(lines) + "\n"


def slice_csv(csv_text, rows=None, columns=None):
    """The first rows data rows with the named feature columns (in data order) plus the
    event and time columns; None keeps all rows or all features."""
    names, fields = tokenize(csv_text)
    kept = [c for c, name in enumerate(names[:-2]) if columns is None or name in columns]
    kept += [len(names) - 2, len(names) - 1]
    selected = fields if rows is None else fields[:rows]
    return "\n".join(",".join(line[c] for c in kept) for line in [names] + selected) + "\n"


@functools.lru_cache(maxsize=None)
def load_data(file_name):
    """A fixture data set of test/data as CSV text."""
    return (DATA_DIRECTORY / file_name).read_text()
