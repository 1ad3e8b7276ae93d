"""Statistics of a fitted tree's leaves for reports: a table of every leaf's rule, size, median
survival and survival at chosen times, and the log-rank comparison of the leaves.

The rows given are routed to the leaves with the model's ``apply``: the training rows describe
the leaves as fitted, held-out rows describe how they generalise. The estimates themselves are
lifelines' (``pip install lifelines``, or tovik's ``stats`` extra).
"""

from dataclasses import dataclass
from itertools import combinations
from typing import Optional

import numpy as np
import pandas as pd

from ._columns import read_number
from ._validation import check_y_survival
from .nonparametric import exact_median_survival_time
from .tree import Leaf

_NEGATED_RELATION = {">=": "<", "==": "!="}
_CORRECTIONS = ("holm", "bonferroni", "bh", None)
_OPTIMISM_NOTE = (
    "If these rows trained the tree, its splits were chosen to part them, so the p-values are "
    "optimistic; pass held-out rows for honest ones."
)


def _import_lifelines():
    try:
        import lifelines
        import lifelines.statistics
        import lifelines.utils
    except ImportError as error:
        raise ImportError(
            "leaf statistics and confidence bands need lifelines: pip install lifelines "
            "(or install tovik with its 'stats' extra)"
        ) from error
    return lifelines


def routed_samples(model, X=None, y=None):
    """The leaf id, event indicator and time of every row of ``(X, y)``.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.
    X : array-like or DataFrame of shape (n_samples, n_features), optional
        Rows to route with ``model.apply``. Without ``X`` and ``y``, the rows the tree was
        fitted on (a tree read from a save keeps none).
    y : structured array of shape (n_samples,), optional
        Their survival target, as made by ``tovik.Surv``; with ``X``.

    Returns
    -------
    leaf_ids, event, time : ndarray of shape (n_samples,)
    """
    if X is None and y is None:
        model._check_fitted()
        if model._training_samples is None:
            raise ValueError("this tree was read from a save and keeps no training rows: pass X and y")
        return model._training_samples
    if X is None or y is None:
        raise ValueError("give X and y together, or neither (for the training rows)")
    leaf_ids = model.apply(X)
    event, time = check_y_survival(y)
    if leaf_ids.size != time.size:
        raise ValueError(f"X has {leaf_ids.size} rows but y has {time.size}; they must match")
    return leaf_ids, event, time


def leaf_rules(model):
    """The conditions from the root to every leaf, in words.

    The "yes" side of a split reads as its test (``karno >= 70``); the "no" side as the opposite
    test with missing values named, since a missing value fails every test and so follows "no"
    (``karno < 70 or missing``); a category unseen in training fails an equality test too and is
    covered by ``!=``. The tests of one column along a path are merged into one condition
    (``51 <= age < 59``, ``celltype not in ("large", "squamous") or missing``), columns in the
    order the path first tests them.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.

    Returns
    -------
    dict
        The rule of every leaf id, ``"all samples"`` for a tree that is a single leaf.
    """
    model._check_fitted()
    rules = {}

    def visit(node, path):
        if isinstance(node, Leaf):
            rules[node.leaf_id] = _rule(path, model.feature_kinds_)
            return
        visit(node.if_true, [*path, (node, True)])
        visit(node.if_false, [*path, (node, False)])

    visit(model._nodes[0], [])
    return rules


def _rule(path, kinds):
    """The conditions of a path of (split, passed) pairs, joined by "and"."""
    by_column = {}
    for split, passed in path:
        by_column.setdefault(split.feature, []).append((split, passed))
    conditions = [_column_condition(tests, kinds[feature]) for feature, tests in by_column.items()]
    if not conditions:
        return "all samples"
    if len(conditions) == 1:
        return conditions[0]
    return " and ".join(f"({c})" if " or " in c else c for c in conditions)


def _column_condition(tests, kind):
    """One condition equivalent to all the tests of one column along a path."""
    passed = [split for split, ok in tests if ok]
    failed = [split for split, ok in tests if not ok]
    relations = {split.relation for split, _ in tests}
    if len(tests) == 1 or len(relations) > 1:
        # a single test, or a column tested both by value and by threshold: each test as it is
        return " and ".join(split.condition(kind) if ok else _failed_condition(split, kind) for split, ok in tests)
    if relations == {"=="}:
        if passed:  # equal to one value, which settles the other tests of the column
            return passed[0].condition(kind)
        name = failed[0].name
        values = ", ".join(sorted({_shown_reference(split, kind) for split in failed}))
        return f"{name} not in ({values}) or missing"
    lowest_failed = min(failed, key=_threshold, default=None)
    if not passed:
        return _failed_condition(lowest_failed, kind)
    highest_passed = max(passed, key=_threshold)
    if lowest_failed is None:
        return highest_passed.condition(kind)
    low, high = _shown_reference(highest_passed, kind), _shown_reference(lowest_failed, kind)
    return f"{low} <= {highest_passed.name} < {high}"


def _threshold(split):
    return read_number(split.reference) if isinstance(split.reference, str) else float(split.reference)


def _shown_reference(split, kind):
    """The reference of the split's test as its ``condition`` shows it."""
    return split.condition(kind)[len(f"{split.name} {split.relation} "):]


def _failed_condition(split, kind):
    """The rows that fail the split's test, in words: the opposite relation, or missing."""
    return f"{split.name} {_NEGATED_RELATION[split.relation]} {_shown_reference(split, kind)} or missing"


def leaf_table(model, X=None, y=None, *, times=None, alpha=0.05):
    """A table of the leaves for a report: rule, size, events, median survival and survival at
    given times, one row per leaf from left to right.

    The rows of ``(X, y)`` are routed to the leaves; pass the training data to describe the
    leaves as fitted, or held-out data to see how they hold up. Each leaf's Kaplan–Meier
    estimate and the confidence interval of its median are lifelines' ``KaplanMeierFitter``'s
    (the interval inverts the pointwise log(-log) interval of the curve). The median is the
    model's own (``predict_median_survival_time``), decided in exact fractions: lifelines
    multiplies the curve through logarithms, so a curve that falls to exactly one half can read
    there as a hair above it and lifelines' median as the next time the curve falls.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.
    X : array-like or DataFrame of shape (n_samples, n_features), optional
        Rows with the features the tree was fitted on; by default the training rows.
    y : structured array of shape (n_samples,), optional
        Their survival target, as made by ``tovik.Surv``; with ``X``.
    times : sequence of float, optional
        Times at which to read each leaf's survival, one column ``S(t)`` each. Past a leaf's
        last time the curve keeps its last value. By default a tree fitted with a horizon
        shows the survival at its ``horizon_``, and any other tree none.
    alpha : float, default=0.05
        The confidence intervals are at level 1 - alpha.

    Returns
    -------
    table : DataFrame
        Columns ``leaf``, ``rule`` (see ``leaf_rules``), ``n``, ``events``, ``median``,
        ``median_lower``, ``median_upper`` (inf where not reached; NaN for a leaf that no row
        reaches) and ``S(t)`` for every time. ``table.attrs["alpha"]`` keeps alpha.
    """
    lifelines = _import_lifelines()
    alpha = _checked_alpha(alpha)
    horizon = getattr(model, "horizon_", None)
    times = _checked_times([horizon] if times is None and horizon is not None else times)
    leaf_ids, event, time = routed_samples(model, X, y)
    rules = leaf_rules(model)
    rows = []
    for leaf_id in model.leaf_order():
        members = leaf_ids == leaf_id
        row = {"leaf": leaf_id, "rule": rules[leaf_id], "n": int(members.sum()), "events": int(event[members].sum())}
        row.update(_leaf_estimates(lifelines, event[members], time[members], times, alpha))
        rows.append(row)
    table = pd.DataFrame(rows)
    table.attrs["alpha"] = alpha
    return table


def _leaf_estimates(lifelines, event, time, times, alpha):
    survival_columns = [f"S({np.format_float_positional(t, trim='-')})" for t in times]
    if time.size == 0:
        return dict.fromkeys(["median", "median_lower", "median_upper", *survival_columns], np.nan)
    fitter = lifelines.KaplanMeierFitter(alpha=alpha).fit(time, event)
    interval = lifelines.utils.median_survival_times(fitter.confidence_interval_)
    estimates = {
        "median": exact_median_survival_time(event, time),
        "median_lower": float(interval.iloc[0, 0]),
        "median_upper": float(interval.iloc[0, 1]),
    }
    survival = fitter.survival_function_at_times(times).to_numpy() if times.size else []
    estimates.update(zip(survival_columns, map(float, survival)))
    return estimates


def _checked_alpha(alpha):
    if not (isinstance(alpha, (int, float, np.floating)) and 0.0 < alpha < 1.0):
        raise ValueError(f"alpha must be a number strictly between 0 and 1; got {alpha!r}")
    return float(alpha)


def _checked_times(times):
    times = np.asarray([] if times is None else times, dtype=float).ravel()
    if not np.all(np.isfinite(times)) or np.any(times < 0):
        raise ValueError(f"times must be finite and >= 0; got {times.tolist()}")
    return times


@dataclass(frozen=True, eq=False)
class LeafComparison:
    """The log-rank test across the leaves, and optionally between every two of them.

    The p-values assume that the groups were fixed before the data were seen. If the rows
    compared trained the tree, its splits were chosen to part them, so the p-values are
    optimistic; compare held-out rows for honest ones.

    Attributes
    ----------
    statistic : float
        The log-rank chi-squared statistic across the leaves that the rows reach.
    degrees_of_freedom : int
        Those leaves less one.
    p_value : float
    n_leaves : int
        The leaves compared (leaves that no row reaches are left out).
    pairwise : DataFrame or None
        With ``pairwise=True``: columns ``leaf_a``, ``leaf_b``, ``statistic``, ``p_value`` and
        ``p_adjusted`` (the p-value after ``correction``), a row per pair of leaves.
    correction : str or None
        The correction for multiple pairs: "holm", "bonferroni", "bh" (Benjamini–Hochberg) or
        None.
    """

    statistic: float
    degrees_of_freedom: int
    p_value: float
    n_leaves: int
    pairwise: Optional[pd.DataFrame] = None
    correction: Optional[str] = None

    def __repr__(self):
        lines = [
            f"LeafComparison(log-rank test across {self.n_leaves} leaves: chi2 = {self.statistic:.4g} "
            f"on {self.degrees_of_freedom} df, p = {self.p_value:.3g})"
        ]
        if self.pairwise is not None:
            lines.append(f"Pairs (p_adjusted: {self.correction or 'no'} correction):")
            lines.append(self.pairwise.to_string(index=False))
        lines.append(_OPTIMISM_NOTE)
        return "\n".join(lines)


def compare_leaves(model, X=None, y=None, *, pairwise=False, correction="holm"):
    """The log-rank test of equal survival across the leaves, and optionally between every two.

    The rows of ``(X, y)`` are routed to the leaves and the leaves they reach are compared with
    lifelines' ``multivariate_logrank_test`` (pairs with ``logrank_test``, as its
    ``pairwise_logrank_test`` does).

    The p-values assume groups fixed in advance. If the rows given trained the tree, its splits
    were chosen to part their survival, so the p-values are optimistic (too small); pass
    held-out rows for honest ones.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.
    X : array-like or DataFrame of shape (n_samples, n_features), optional
        Rows with the features the tree was fitted on; by default the training rows.
    y : structured array of shape (n_samples,), optional
        Their survival target, as made by ``tovik.Surv``; with ``X``.
    pairwise : bool, default=False
        Also test every two leaves.
    correction : {"holm", "bonferroni", "bh"} or None, default="holm"
        How the pairs' p-values are corrected for multiple testing: Holm's step-down or
        Bonferroni's bound on the family-wise error rate, Benjamini–Hochberg's false discovery
        rate, or None for no correction.

    Returns
    -------
    LeafComparison
    """
    if correction not in _CORRECTIONS:
        raise ValueError(f"correction must be one of {_CORRECTIONS}; got {correction!r}")
    lifelines = _import_lifelines()
    leaf_ids, event, time = routed_samples(model, X, y)
    reached = [leaf_id for leaf_id in model.leaf_order() if np.any(leaf_ids == leaf_id)]
    if len(reached) < 2:
        raise ValueError(f"the rows reach {len(reached)} leaf; comparing needs at least 2")
    overall = lifelines.statistics.multivariate_logrank_test(time, leaf_ids, event)
    return LeafComparison(
        statistic=float(overall.test_statistic),
        degrees_of_freedom=int(overall.degrees_of_freedom),
        p_value=float(overall.p_value),
        n_leaves=len(reached),
        pairwise=_pairwise_tests(lifelines, reached, leaf_ids, event, time, correction) if pairwise else None,
        correction=correction if pairwise else None,
    )


def _pairwise_tests(lifelines, reached, leaf_ids, event, time, correction):
    rows = []
    for a, b in combinations(reached, 2):
        in_a, in_b = leaf_ids == a, leaf_ids == b
        test = lifelines.statistics.logrank_test(time[in_a], time[in_b], event[in_a], event[in_b])
        rows.append({"leaf_a": a, "leaf_b": b, "statistic": float(test.test_statistic), "p_value": float(test.p_value)})
    table = pd.DataFrame(rows)
    table["p_adjusted"] = adjusted_p_values(table["p_value"].to_numpy(), correction)
    return table


def adjusted_p_values(p_values, correction):
    """P-values corrected for multiple testing.

    Parameters
    ----------
    p_values : array-like of shape (n_tests,)
    correction : {"holm", "bonferroni", "bh"} or None
        Holm's step-down method, Bonferroni's, Benjamini–Hochberg's, or None (unchanged).

    Returns
    -------
    ndarray of shape (n_tests,)
    """
    p_values = np.asarray(p_values, dtype=float)
    if correction is None or p_values.size == 0:
        return p_values
    if correction == "bonferroni":
        return np.minimum(p_values * p_values.size, 1.0)
    if correction == "holm":
        order = np.argsort(p_values, kind="stable")
        # the k-th smallest p-value is scaled by the number of hypotheses not yet rejected, and an
        # adjusted p-value may not fall below that of a smaller raw one
        scaled = np.minimum((p_values.size - np.arange(p_values.size)) * p_values[order], 1.0)
        adjusted = np.empty_like(p_values)
        adjusted[order] = np.maximum.accumulate(scaled)
        return adjusted
    if correction == "bh":
        from scipy.stats import false_discovery_control

        return false_discovery_control(p_values, method="bh")
    raise ValueError(f"correction must be one of {_CORRECTIONS}; got {correction!r}")
