"""``SurvivalTree``: a provably optimal decision tree for survival data, in the conventions of scikit-learn.

Fitting writes the data as CSV text, lets the native trainer find the optimal tree, then routes
the training rows through it to give every leaf its Kaplan–Meier curve; prediction routes new
rows the same way.
"""

import warnings
from dataclasses import dataclass, replace
from time import monotonic
from typing import Optional

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, clone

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
    is_missing,
    level_codes,
    missing_count,
    needs_code,
    needs_mark,
    ordered_levels,
)
from ._validation import (
    AutoOr,
    Boolean,
    Choice,
    Horizon,
    Integer,
    MaxDepth,
    MemoryLimit,
    Real,
    Text,
    Verbosity,
    as_frame,
    check_same_length,
    check_time,
    check_training_target,
    check_y_survival,
    horizon_time,
    select_features,
)
from .leafcounts import LeafCounts
from .metrics import concordance_index_censored, leaf_losses
from .nonparametric import (
    StepFunction,
    exact_median_survival_time,
    kaplan_meier,
    median_survival_time,
    nelson_aalen,
)
from ._progress import SearchProgress, interrupts_to, show_progress
from .tree import (
    Leaf,
    export_text,
    kept_form,
    leaf_numbers,
    leaves,
    read_tree,
    record_majority_sides,
    route,
    split_levels,
    tested_features,
)
from .util import Surv


class ConvergenceWarning(UserWarning):
    """The search stopped before proving the tree optimal; the tree is the best one found.

    A limit (``time_limit``, ``memory_limit``), an interrupt or a search that ran out of work stops it.
    """


class MissingValuesWarning(UserWarning):
    """The training data holds missing values, which go down the "no" branch of every split.

    ``fit`` gives one per call; a search (``SurvivalTreeCV``, ``regularization_path``) gives one
    for the whole data, none for its own trainings.
    """


class NotFittedError(ValueError, AttributeError):
    """A prediction or a tree reading was asked of a tree that has not been fitted.

    Both a ``ValueError`` and an ``AttributeError``, as scikit-learn's error of the same name.
    """


# Every parameter of the estimator, with its constraint. All of them reach the trainer with every fit
# (together with the fixed settings below), so no setting of an earlier fit in the same process carries
# over. The ranges are the trainer's own (the largest 32-bit float bounds its real settings), except that a
# fit needs a tree (model_limit >= 1) and that memory_limit also takes "auto", resolved at fit time.
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_PARAMETERS = {
    "regularization": AutoOr(Real(0.0, _FLOAT32_MAX)),
    "max_depth": MaxDepth(254),
    "min_samples_leaf": Integer(1, 2**31 - 1),
    "max_thresholds": Integer(0, 2**32 - 1),
    "horizon": Horizon(),
    "time_limit": Real(0.0),
    "memory_limit": MemoryLimit(),
    "worker_limit": Integer(1, 4096),
    "model_limit": Integer(1),
    "rule_list": Boolean(),
    "bucketize": Boolean(),
    "number_of_buckets": Integer(0),
    "precision_limit": Integer(0, 17),
    "upperbound": Real(0.0, _FLOAT32_MAX),
    "look_ahead": Boolean(),
    "similar_support": Boolean(),
    "feature_exchange": Boolean(),
    "continuous_feature_exchange": Boolean(),
    "feature_transform": Boolean(),
    "reference_LB": Boolean(),
    "path_to_labels": Text(),
    "verbose": Verbosity(),
    "handle_unknown": Choice("warn", "error", "ignore"),
}
# The parameters that only the package reads: the horizon reaches the trainer as a time (`time_horizon`), read on
# the training times at fit time.
_PACKAGE_PARAMETERS = {"handle_unknown", "horizon"}
# The default horizon of the loss: None integrates over the whole follow-up; a time or a percentile such as
# "q90" stops there (see the docstring). The 80th percentile predicted held-out data best (README,
# "Held-out accuracy").
DEFAULT_HORIZON = "q80"
# The trainer's names of the parameters that the estimator names as scikit-survival does.
_TRAINER_NAMES = {"max_depth": "depth_budget", "min_samples_leaf": "minimum_captured_points"}
# Trees are read in their binary form; the multiway summary drops the relation of each split. The
# trainer's own report stays off: the package writes its own summary. On a column with missing values,
# the search chooses the side they take at every split.
_FIXED_SETTINGS = {"non_binary": False, "verbose": False, "choose_missing_side": True}
# The trainer's diagnostic outputs, off unless ``fit_with_diagnostics`` asks for them.
_NO_DIAGNOSTICS = {"diagnostics": False, "model": "", "tree": "", "timing": "", "profile": ""}
# The format of ``to_dict``. Version 1 named the parameters as the trainer does and kept the trainer's
# leaf numbers; version 2 sent missing values to "false" at every split and kept no counts of the leaves'
# samples. Both are still read. Version 3 records the side of missing values in the trees, which a reader of
# version 2 would ignore, and each leaf's counts.
_SAVE_FORMAT = "tovik.SurvivalTree"
_SAVE_VERSION = 3
# The default penalty per leaf, regularization="auto", is this fraction of the training loss of a
# single leaf (the Kaplan–Meier curve of all the samples), so that it scales with the data as the
# loss does. The fraction was chosen on held-out data (README, "Held-out accuracy").
AUTO_REGULARIZATION_FRACTION = 0.05


@dataclass(frozen=True)
class LeafSummary:
    """The training samples of one leaf and their curves over ``unique_times_``.

    Attributes
    ----------
    n_samples : int
        Training samples in the leaf.
    n_events : int
        Events among them.
    survival : ndarray of shape (n_unique_times,)
        Kaplan–Meier estimate of the leaf's samples at every training time.
    cumulative_hazard : ndarray of shape (n_unique_times,)
        Nelson–Aalen estimate of the leaf's samples at every training time.
    median_survival_time : float
        First training time at which ``survival`` is at or below 0.5; inf if never.
    counts : LeafCounts or None
        The leaf's training samples as events and censorings at its distinct times (with the
        numbers at risk), from which its statistics and pictures are drawn; None in a tree read
        from a save of version 2, which lacks them.
    rule : str
        The conditions that lead to the leaf, in words (see ``tovik.statistics.leaf_rules``).
    """

    n_samples: int
    n_events: int
    survival: np.ndarray
    cumulative_hazard: np.ndarray
    median_survival_time: float
    counts: Optional[LeafCounts] = None
    rule: str = ""


class SurvivalTree(BaseEstimator):
    """Provably optimal decision tree for right-censored survival data.

    The tree minimises the sum over its leaves of the leaf loss (see
    ``tovik.metrics.leaf_losses``) plus ``regularization`` per leaf, over the splits the
    binarization offers. The defaults are chosen so that a table of up to about 10,000 rows and a
    dozen mixed columns is fitted within a minute on one core; see docs/python.md.

    Parameters
    ----------
    regularization : "auto" or float, default="auto"
        The cost of every leaf, in loss units: larger values give smaller trees. "auto" is
        ``AUTO_REGULARIZATION_FRACTION`` (5 %) of the training loss of a single leaf, the
        Kaplan–Meier curve of all the samples, so a split is kept when it lowers the loss by
        at least that share of the root's loss; ``regularization_`` is the value used.
    max_depth : int or None, default=3
        Most levels of splits (3 allows up to eight leaves); 0 gives a single leaf and None means
        unlimited.
    min_samples_leaf : int, default=7
        Fewest training samples in a leaf.
    max_thresholds : int, default=15
        Most thresholds kept for each numeric column, at evenly spaced quantiles of its values
        (15 cut the samples into about 16 equal shares); 0 keeps a threshold between every two
        adjacent values. The optimum is proven over the thresholds kept.
    horizon : float, str or None, default="q80"
        The time up to which every leaf's loss integrates the Brier score: a time, or a
        percentile of the training times written as "q90" (the 90th, interpolated as
        ``np.percentile`` does); None integrates over the whole follow-up. The default, the
        80th percentile, was chosen on held-out data (README, "Held-out accuracy"). Past the
        horizon few samples remain and the censoring weights grow large, so the loss there is
        noisy.
        The censoring weights are those of all the training data, and each leaf still predicts
        its whole Kaplan–Meier curve. A horizon past the last training time is the whole
        follow-up; one at or before the first time is refused.
    time_limit : float, default=55
        Seconds from the call of ``fit``, fractions included (reading and binarizing the data
        count), after which the best tree found is returned with a ``ConvergenceWarning``: the
        greedy one, or the single leaf if the binary features were not ready; 0 means none.
    memory_limit : "auto", int or None, default="auto"
        MiB by which the fit may grow the process's memory: binary features estimated beyond it
        raise ``MemoryError``, and the search stops at it as at the time limit. "auto" is half of
        the memory the machine (or the process's control group) has, measured at fit time; None
        or 0 means no limit.
    worker_limit : int, default=1
        Search threads.
    model_limit : int, default=1
        Most optimal trees returned, no two of which part the training samples into the
        same leaves (whatever their features or leaf order).
    rule_list : bool, default=False
        Restrict the tree to a rule list: one side of every split is a leaf.
    bucketize : bool, default=False
        Cut every numeric column into ``number_of_buckets`` buckets of equal size instead of
        keeping ``max_thresholds`` thresholds.
    number_of_buckets : int, default=0
        Buckets per numeric column with ``bucketize``; 0 means round(n_samples / 10).
    precision_limit : int, default=0
        Significant digits kept of every numeric value before thresholds are chosen; 0 keeps all.
    upperbound : float, default=0.0
        An objective known to be reachable, which prunes the search; 0 means none. A value below
        the optimum leaves no tree to return.
    look_ahead : bool, default=True
        Prune with the one-step look-ahead bound.
    similar_support : bool, default=False
        Prune with the similar-support bound.
    feature_exchange : bool, default=False
        Prune with the feature-exchange bound.
    continuous_feature_exchange : bool, default=False
        Prune thresholds of one numeric column with the exchange bound.
    feature_transform : bool, default=True
        Drop binary features that duplicate or complement others before the search.
    reference_LB : bool, default=False
        Take lower bounds from the reference labels in ``path_to_labels``.
    path_to_labels : str, default=""
        File of reference labels for ``reference_LB``.
    verbose : int, bool or None, default=None
        What ``fit`` writes to ``sys.stdout``. None: a progress line during searches longer than
        about 1.5 s, only when standard output is a terminal. 0 or False: nothing. 1 or True: a
        summary of the parameters and the data before the search, and the progress line.
    handle_unknown : {"warn", "error", "ignore"}, default="warn"
        What prediction does with values that training did not see in a column the tree splits
        on: a category of a text column that training never saw (it fails every equality test
        and follows "no"), and a missing value in a column that had none in training (it follows
        the side that held more training samples). "warn" routes them so and counts them, per
        column, in one warning per call; "error" raises a ``ValueError`` naming the columns;
        "ignore" routes them silently. Missing values in a column that had some in training
        follow the side the search chose for them and are never reported.

    Attributes
    ----------
    trees_ : list of dict
        The trees as parsed JSON objects of the trainer, leaves numbered ``0 .. n_leaves - 1``
        from left to right; predictions use the first.
    regularization_ : float
        The penalty per leaf of the fit: ``regularization``, or its value for "auto".
    best_split_gain_ : float or None
        For a tree that is a single leaf, how much the best single split would lower its loss:
        any ``regularization`` below it gives two leaves or more (0 when no split lowers the
        loss, None when ``max_depth`` is 0); None for a tree with splits.
    objective_ : float
        Loss plus ``regularization_`` per leaf of the first tree.
    loss_ : float
        Loss of the first tree.
    lower_bound_ : float
        Lower bound of the optimal objective that the search proved.
    upper_bound_ : float
        Objective of the best tree found, equal to ``objective_`` up to the trainer's rounding.
    gap_ : float
        ``upper_bound_ - lower_bound_``, never negative; 0 for a tree proven optimal.
    greedy_objective_ : float
        Objective of the greedy tree the search starts from; the returned tree is never worse.
    status_ : int
        0 proven optimal, 1 possible non-convergence, 2 stopped by a limit or an interrupt.
    training_time_ : float
        Seconds from the call of ``fit`` to the end of the search (reading the data included, as in
        ``time_limit``).
    iterations_ : int
        Steps of the search.
    graph_size_ : int
        Subproblems the search stored.
    n_leaves_ : int
        Leaves of the first tree.
    depth_ : int
        Levels of splits of the first tree (0 for a single leaf).
    feature_names_in_ : ndarray of str
        Names of the features seen in fit (``x0``, ``x1``, ... for arrays).
    n_features_in_ : int
        Number of features seen in fit.
    feature_kinds_ : list of str
        ``"numeric"`` or ``"text"`` for every feature.
    horizon_ : float or None
        The time up to which the loss integrated: ``horizon`` read on the training times (at
        most the last one), or None for the whole follow-up.
    unique_times_ : ndarray
        Distinct training times: the grid of every predicted curve.
    event_times_ : ndarray of bool
        Which of ``unique_times_`` hold an event.
    leaves_ : dict of int to LeafSummary
        The training samples and curves of every leaf of the first tree, by leaf id, with the
        leaf's rule and the counts of its samples at their distinct times; no training row is
        kept, in the estimator or in its pickle.
    used_features_ : list of str
        The features that the first tree splits on: a DataFrame to predict needs only these.
    """

    def __init__(
        self,
        *,
        regularization="auto",
        max_depth=3,
        min_samples_leaf=7,
        max_thresholds=15,
        horizon=DEFAULT_HORIZON,
        time_limit=55,
        memory_limit="auto",
        worker_limit=1,
        model_limit=1,
        rule_list=False,
        bucketize=False,
        number_of_buckets=0,
        precision_limit=0,
        upperbound=0.0,
        look_ahead=True,
        similar_support=False,
        feature_exchange=False,
        continuous_feature_exchange=False,
        feature_transform=True,
        reference_LB=False,
        path_to_labels="",
        verbose=None,
        handle_unknown="warn",
    ):
        self.regularization = regularization
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.max_thresholds = max_thresholds
        self.horizon = horizon
        self.time_limit = time_limit
        self.memory_limit = memory_limit
        self.worker_limit = worker_limit
        self.model_limit = model_limit
        self.rule_list = rule_list
        self.bucketize = bucketize
        self.number_of_buckets = number_of_buckets
        self.precision_limit = precision_limit
        self.upperbound = upperbound
        self.look_ahead = look_ahead
        self.similar_support = similar_support
        self.feature_exchange = feature_exchange
        self.continuous_feature_exchange = continuous_feature_exchange
        self.feature_transform = feature_transform
        self.reference_LB = reference_LB
        self.path_to_labels = path_to_labels
        self.verbose = verbose
        self.handle_unknown = handle_unknown

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        return tags

    def _checked_parameters(self):
        """The parameters, checked, with the values the trainer takes ("auto" memory resolved)."""
        checked = {name: rule.check(name, getattr(self, name)) for name, rule in _PARAMETERS.items()}
        if checked["reference_LB"] and not checked["path_to_labels"]:
            raise ValueError("reference_LB needs path_to_labels, the file of reference labels; got ''")
        return checked


    # --- fitting ------------------------------------------------------------------------------

    def fit(self, X, y=None, *, duration_col=None, event_col=None, event_value=None):
        """Fit the optimal tree.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Features. Numeric dtypes are split by thresholds; categorical, string, boolean and
            object columns of words are split by equality (see docs/python.md). Missing values
            are allowed: every split on a column with missing values sends them to the side
            that the search chooses (the one that gives the better tree).
        y : structured array of shape (n_samples,), optional
            Event indicator (bool) and time fields, as made by ``tovik.Surv.from_arrays``. Leave
            it out when ``duration_col`` and ``event_col`` name the target columns of ``X``.
        duration_col, event_col : str, optional
            The time and event columns of the DataFrame ``X``, in the style of lifelines.
        event_value : optional
            The value of the event column (``event_col``, or the event field of ``y``) that marks
            an event, every other value a censoring, for an event column of words or codes such
            as "dead"/"alive" or 1/2. By default the column holds booleans or 0 and 1.

        Returns
        -------
        self : SurvivalTree
            The fitted estimator.
        """
        X, y = _split_target(X, y, duration_col, event_col, event_value)
        return self._fit(X, y, None, None, _NO_DIAGNOSTICS)

    def fit_with_diagnostics(
        self,
        X,
        y=None,
        *,
        duration_col=None,
        event_col=None,
        model_file=None,
        tree_directory=None,
        timing_file=None,
        profile_file=None,
        diagnose=False,
        report=False,
    ):
        """Fit as ``fit`` does, and keep the trainer's own records of the training.

        Parameters
        ----------
        X, y, duration_col, event_col
            As in ``fit``.
        model_file : str, optional
            File to which the trainer writes the trees' JSON.
        tree_directory : str, optional
            Directory to which the trainer writes a trace of its search graph at every step.
        timing_file : str, optional
            File to which the trainer writes the seconds of the search.
        profile_file : str, optional
            File to which the trainer writes its progress, one line per step.
        diagnose : bool, default=False
            When the search ends unproven, let the trainer look for the cause (in its report).
        report : bool, default=False
            Write the trainer's own report (its settings, the binarization, the search and its
            diagnosis) to ``sys.stdout``.

        Returns
        -------
        self : SurvivalTree
            The fitted estimator.
        """
        outputs = {
            "model": model_file or "",
            "tree": tree_directory or "",
            "timing": timing_file or "",
            "profile": profile_file or "",
            "diagnostics": bool(diagnose),
        }
        return self._fit(X, y, duration_col, event_col, outputs, trainer_report=bool(report))

    def _fit(self, X, y, duration_col, event_col, outputs, trainer_report=False, explain_single_leaf=True):
        started = monotonic()
        parameters = self._checked_parameters()
        X, y = _split_target(X, y, duration_col, event_col)
        event, time = check_y_survival(y)
        check_training_target(event, time)
        horizon = horizon_time("horizon", parameters["horizon"], time)
        parameters["regularization"] = _penalty(parameters["regularization"], y, horizon)
        settings = {**_trainer_settings(parameters), **outputs, "verbose": trainer_report}
        settings["time_horizon"] = 0.0 if horizon is None else horizon
        columns = _read_columns(_training_frame(X, y, parameters))
        _warn_missing_values(columns)
        csv = _native.csv_text([*(c.name for c in columns), *y.dtype.names], [c.cells for c in columns], event, time)
        if parameters["verbose"]:
            print(_summary({name: getattr(self, name) for name in _PARAMETERS}, columns, event,
                           parameters["regularization"]), flush=True)

        progress = SearchProgress(show_progress(parameters["verbose"]))
        # The time limit counts from this call: the trainer gets what reading the data left of it.
        spent = monotonic() - started
        if settings["time_limit"] > 0:
            settings["time_limit"] = max(settings["time_limit"] - spent, 1e-6)
        # Ctrl-C stops the search; the best tree found is adopted before the interrupt goes on.
        with interrupts_to(progress):
            try:
                outcome = _native.train(settings, csv, progress)
                outcome = replace(outcome, time=outcome.time + spent)
            finally:
                progress.close()
            if progress.interrupted and not outcome.trees:
                raise KeyboardInterrupt
            self.regularization_ = parameters["regularization"]
            self._adopt_outcome(columns, event, time, outcome, parameters, progress.interrupted)
            self.horizon_ = horizon
            self._time_name = str(y.dtype.names[1])
        explain = explain_single_leaf and self.n_leaves_ == 1 and not progress.interrupted
        self.best_split_gain_ = self._best_split_gain(X, y) if explain else None
        if parameters["verbose"]:
            print(_result_line(self), flush=True)
        if progress.interrupted:
            raise KeyboardInterrupt
        return self

    def _adopt_outcome(self, columns, event, time, outcome, parameters, interrupted):
        """Set every fitted attribute from a training's outcome, and warn if its tree is unproven."""
        if not outcome.trees:
            raise RuntimeError(_no_tree_message(outcome, parameters))
        marked = {j for j, column in enumerate(columns) if column.marked}
        categories = {j: sorted(set(c.values) - {None}) for j, c in enumerate(columns) if c.kind == TEXT}
        coded = {j: categories[j] for j, column in enumerate(columns) if column.coded}
        kinds = [column.kind for column in columns]
        levels = {j: column.levels for j, column in enumerate(columns) if column.levels is not None}
        values = [(c.kind, c.values) for c in columns]
        trees = []
        for tree in outcome.trees:
            kept = kept_form(tree, marked, coded)
            trees.append(record_majority_sides(kept, read_tree(kept, kinds, categories, levels), values, time.size))
        self._adopt_trees([column.name for column in columns], kinds, categories, trees, _statistics(outcome), levels)
        self.unique_times_ = np.unique(time)
        self.event_times_ = np.isin(self.unique_times_, time[event])
        leaf_ids = route(self._nodes[0], values, time.size)
        self.leaves_ = self._summarize_leaves(leaves(self._nodes[0]), leaf_ids, event, time)
        _warn_unfinished(outcome, self.objective_, parameters, interrupted)

    def _best_split_gain(self, X, y):
        """How much the best single split lowers the loss of a single leaf (0 if none does or
        none is allowed): below that penalty per leaf a stump beats the single leaf, so the
        optimum has two leaves or more. None when ``max_depth`` allows no split."""
        if self.max_depth == 0:
            return None
        stump = clone(self).set_params(max_depth=1, regularization=0.0, model_limit=1, verbose=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stump._fit(X, y, None, None, _NO_DIAGNOSTICS, explain_single_leaf=False)
        return max(self.loss_ - stump.loss_, 0.0) if stump.n_leaves_ == 2 else 0.0

    def _adopt_trees(self, feature_names, kinds, categories, trees, statistics, levels):
        """Set the fitted attributes that describe the features, the trees and the search; the
        trees are in the form ``kept_form`` gives."""
        self.feature_names_in_ = np.array([str(name) for name in feature_names], dtype=object)
        self.n_features_in_ = len(self.feature_names_in_)
        self.feature_kinds_ = list(kinds)
        self._categories = categories
        self.trees_ = trees
        # the categories, in order, of the ordered columns, which are split by their places in that order
        self._levels = levels
        self._nodes = [read_tree(tree, self.feature_kinds_, categories, levels) for tree in trees]
        tree_leaves = leaves(self._nodes[0])
        self.objective_ = sum(leaf.loss + leaf.complexity for leaf in tree_leaves)
        self.n_leaves_ = len(tree_leaves)
        self.depth_ = split_levels(self._nodes[0])
        self.status_ = statistics["status"]
        self.training_time_ = statistics["training_time"]
        self.iterations_ = statistics["iterations"]
        self.graph_size_ = statistics["graph_size"]
        self.lower_bound_ = statistics["lower_bound"]
        # The returned tree is the upper bound that counts: a stopped search can hold a better bound
        # than the tree it extracted, or a worse one.
        self.upper_bound_ = self.objective_
        self.gap_ = _gap(self.objective_, self.lower_bound_)
        self.loss_ = statistics["loss"]
        # trees saved before the greedy starting tree existed have no greedy objective
        self.greedy_objective_ = statistics.get("greedy_objective", float("nan"))

    def _summarize_leaves(self, tree_leaves, leaf_ids, event, time):
        summaries = {}
        for leaf in tree_leaves:
            members = leaf_ids == leaf.leaf_id
            survival = kaplan_meier(event[members], time[members], self.unique_times_)
            summaries[leaf.leaf_id] = LeafSummary(
                n_samples=int(members.sum()),
                n_events=int(event[members].sum()),
                survival=survival,
                cumulative_hazard=nelson_aalen(event[members], time[members], self.unique_times_),
                median_survival_time=exact_median_survival_time(event[members], time[members]),
                counts=LeafCounts.of(event[members], time[members]),
            )
        return self._with_rules(summaries)

    def _with_rules(self, summaries):
        """The leaves' summaries with their rules, once the tree and the leaves are set."""
        from .statistics import leaf_rules

        self.leaves_ = summaries
        rules = leaf_rules(self)
        return {leaf_id: replace(summary, rule=rules[leaf_id]) for leaf_id, summary in summaries.items()}

    # --- prediction ---------------------------------------------------------------------------

    def _check_fitted(self):
        if not hasattr(self, "leaves_"):
            raise NotFittedError("this SurvivalTree is not fitted yet; call fit(X, y) first")

    def apply(self, X):
        """The leaf of every row.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to route: a DataFrame's columns are matched by name, and only the columns that
            the tree tests are needed (``used_features_``); an array's columns are matched by
            position, all ``n_features_in_`` of them.

        Returns
        -------
        leaf_ids : ndarray of int of shape (n_samples,)
            The leaf number of every row in the first tree (0 is the leftmost leaf).
        """
        self._check_fitted()
        if isinstance(X, pd.DataFrame):
            frame = select_features(as_frame(X), self.feature_names_in_, self.used_features_)
        else:
            frame = as_frame(X, list(self.feature_names_in_))
        # the columns the tree does not test are never read: they need not be there
        columns = [
            (kind, self._column_values(frame, j) if name in frame.columns else None)
            for j, (name, kind) in enumerate(zip(self.feature_names_in_, self.feature_kinds_))
        ]
        self._report_unknown_values(columns)
        return route(self._nodes[0], columns, len(frame))

    def _column_values(self, frame, j):
        """Feature j of a prediction frame as routing reads it: an ordered column as its places."""
        series = frame[self.feature_names_in_[j]]
        levels = getattr(self, "_levels", {})  # pickles of earlier versions have no ordered columns
        if j in levels:
            series = level_codes(series, levels[j])
        return column_values(series, self.feature_kinds_[j])

    @property
    def used_features_(self):
        """The names of the features that the first tree's splits test, in the order of ``X``;
        prediction from a DataFrame needs only these columns."""
        self._check_fitted()
        tested = tested_features(self._nodes[0])
        return [name for j, name in enumerate(self.feature_names_in_) if j in tested]

    def _report_unknown_values(self, columns):
        """Warn of, or refuse, the values of the split columns that training did not see (see
        ``handle_unknown``)."""
        handling = _PARAMETERS["handle_unknown"].check("handle_unknown", self.handle_unknown)
        if handling == "ignore":
            return
        found = []
        for feature, split in _first_splits(self._nodes[0]).items():
            kind, values = columns[feature]
            missing = is_missing(values, kind)
            if not split.missing_in_training and missing.any():
                found.append(f"{split.name!r}: {int(missing.sum())} missing (none in training; they take the "
                             "side that held more training samples)")
            if kind == TEXT:
                known = set(self._categories.get(feature, ()))
                unseen = [text for text in values[~missing] if text not in known]
                if unseen:
                    examples = ", ".join(repr(text) for text in sorted(set(unseen))[:3])
                    found.append(f"{split.name!r}: {len(unseen)} {'row' if len(unseen) == 1 else 'rows'} with a "
                                 f"category unseen in training ({examples}{', ...' if len(set(unseen)) > 3 else ''}; "
                                 "they fail every equality test)")
        if not found:
            return
        if handling == "error":
            raise ValueError(f"X has values that training did not see, in {'; '.join(found)}. "
                             "handle_unknown='error' refuses them")
        warnings.warn(f"X has values that training did not see, in {'; '.join(found)}. Set handle_unknown='error' "
                      "to refuse them, or 'ignore' to route them without this warning", UserWarning, stacklevel=3)

    def _leaf_rows(self, X, field):
        leaf_ids = self.apply(X)
        return np.array([getattr(self.leaves_[i], field) for i in leaf_ids]).reshape(len(leaf_ids), -1)

    def predict_survival_function(self, X, return_array=False):
        """The Kaplan–Meier curve of each row's leaf.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to predict, as in ``apply``.
        return_array : bool, default=False
            Return the curves as an array over ``unique_times_`` instead of step functions.

        Returns
        -------
        survival : ndarray of StepFunction of shape (n_samples,), or ndarray of shape (n_samples, n_unique_times)
            Step functions with ``.x`` (``unique_times_``), ``.y`` and call support (1 before the
            first training time), or their values at ``unique_times_``.
        """
        curves = self._leaf_rows(X, "survival")
        return curves if return_array else _step_functions(self.unique_times_, curves, 1.0)

    def predict_cumulative_hazard_function(self, X, return_array=False):
        """The Nelson–Aalen cumulative hazard of each row's leaf.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to predict, as in ``apply``.
        return_array : bool, default=False
            Return the curves as an array over ``unique_times_`` instead of step functions.

        Returns
        -------
        cumulative_hazard : ndarray of StepFunction of shape (n_samples,), or ndarray of shape (n_samples, n_unique_times)
            As ``predict_survival_function`` gives the survival curves (0 before the first time).
        """
        curves = self._leaf_rows(X, "cumulative_hazard")
        return curves if return_array else _step_functions(self.unique_times_, curves, 0.0)

    def predict(self, X):
        """Risk score of every row, as scikit-survival's trees give it.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to predict, as in ``apply``.

        Returns
        -------
        risk_score : ndarray of shape (n_samples,)
            The leaf's cumulative hazard summed over the training event times: higher means
            shorter survival.
        """
        return self._leaf_rows(X, "cumulative_hazard")[:, self.event_times_].sum(axis=1)

    def predict_median_survival_time(self, X):
        """Median survival time of every row's leaf.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to predict, as in ``apply``.

        Returns
        -------
        median : ndarray of shape (n_samples,)
            The first training time at which the leaf's curve is at or below 0.5; inf if never.
        """
        return self._leaf_rows(X, "median_survival_time").ravel()

    def score(self, X, y):
        """Harrell's concordance index of the risk scores.

        Parameters
        ----------
        X : DataFrame or array-like of shape (n_samples, n_features)
            Rows to score, as in ``apply``.
        y : structured array of shape (n_samples,)
            Their event indicator and time, as for ``fit``.

        Returns
        -------
        cindex : float
            Concordance of ``predict(X)`` with ``y``.
        """
        event, time = check_y_survival(y)
        return concordance_index_censored(event, time, self.predict(X))[0]

    # --- reading the tree ---------------------------------------------------------------------

    def export_text(self, tree_index=0):
        """The tree as nested if/else rules.

        Parameters
        ----------
        tree_index : int, default=0
            Which of ``trees_`` to show.

        Returns
        -------
        text : str
            A header line with the leaves and the objective, then the rules; a leaf of the first
            tree shows its samples, events and median survival, a leaf of another tree its loss.
            The side of a split that takes missing values (on a column that had some in training)
            says ``or missing``.
            A single leaf gets a second header line: no split paid for its penalty, and below
            which penalty one would.
        """
        self._check_fitted()
        node = self._nodes[tree_index]
        tree_leaves = leaves(node)
        objective = sum(leaf.loss + leaf.complexity for leaf in tree_leaves)
        header = (
            f"# survival tree {tree_index + 1} of {len(self._nodes)}: {len(tree_leaves)} "
            f"{'leaf' if len(tree_leaves) == 1 else 'leaves'}, objective {objective:.6g} (status {self.status_})"
        )
        describe = self._describe_leaf if tree_index == 0 else _describe_leaf_loss
        note = "" if len(tree_leaves) > 1 else "# " + _single_leaf_note(self) + "\n"
        return header + "\n" + note + export_text(node, self.feature_kinds_, describe)

    def _describe_leaf(self, leaf):
        summary = self.leaves_[leaf.leaf_id]
        median = summary.median_survival_time
        shown = "not reached" if np.isinf(median) else np.format_float_positional(median, trim="-")
        return (
            f"leaf {leaf.leaf_id}: {summary.n_samples} samples, {summary.n_events} events, "
            f"median survival {shown}"
        )

    def leaf_order(self):
        """The leaf numbers of the first tree from left to right.

        Returns
        -------
        leaf_ids : list of int
            ``[0, 1, ..., n_leaves_ - 1]``: leaves are numbered in this order, the "yes" side of
            every split first.
        """
        self._check_fitted()
        return [leaf.leaf_id for leaf in leaves(self._nodes[0])]

    def plot_tree(self, ax=None, **kwargs):
        """Draw the tree with each leaf's Kaplan–Meier curve.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw; a new figure's axes by default.
        **kwargs
            Passed to ``tovik.plotting.plot_tree``.

        Returns
        -------
        ax : matplotlib Axes
        """
        from .plotting import plot_tree

        return plot_tree(self, ax=ax, **kwargs)

    def plot_survival_functions(self, X=None, y=None, *, ax=None, **kwargs):
        """Draw every leaf's Kaplan–Meier curve, with censoring ticks, confidence bands, the
        medians and the numbers at risk.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features), optional
            Rows to route to the leaves, with ``y``; by default the training rows.
        y : structured array of shape (n_samples,), optional
            Their survival target, as made by ``tovik.Surv``.
        ax : matplotlib Axes, optional
            Where to draw; a new figure's axes by default.
        **kwargs
            Passed to ``tovik.plotting.plot_survival_functions``.

        Returns
        -------
        ax : matplotlib Axes
        """
        from .plotting import plot_survival_functions

        return plot_survival_functions(self, X, y, ax=ax, **kwargs)

    def leaf_table(self, X=None, y=None, *, times=None, alpha=0.05):
        """A table of the leaves for a report: rule, size, events, median survival with its
        confidence interval, and survival at chosen times; see ``tovik.statistics.leaf_table``.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features), optional
            Rows to route to the leaves, with ``y``; by default the training rows.
        y : structured array of shape (n_samples,), optional
            Their survival target, as made by ``tovik.Surv``.
        times : sequence of float, optional
            Times at which to read each leaf's survival, a column ``S(t)`` each; by default the
            survival at ``horizon_`` for a tree fitted with a horizon, and none otherwise.
        alpha : float, default=0.05
            The confidence intervals are at level 1 - alpha.

        Returns
        -------
        table : pandas DataFrame
            One row per leaf, from left to right.
        """
        from .statistics import leaf_table

        return leaf_table(self, X, y, times=times, alpha=alpha)

    def compare_leaves(self, X=None, y=None, *, pairwise=False, correction="holm"):
        """The log-rank test across the leaves, and optionally between every pair of them; see
        ``tovik.statistics.compare_leaves``. On the training rows the p-values are optimistic,
        since the splits were chosen to separate those rows: pass held-out rows for honest ones.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features), optional
            Rows to route to the leaves, with ``y``; by default the training rows.
        y : structured array of shape (n_samples,), optional
            Their survival target, as made by ``tovik.Surv``.
        pairwise : bool, default=False
            Also test every pair of leaves.
        correction : {"holm", "bonferroni", "bh"} or None, default="holm"
            The correction of the pairwise p-values for multiple testing.

        Returns
        -------
        comparison : tovik.statistics.LeafComparison
        """
        from .statistics import compare_leaves

        return compare_leaves(self, X, y, pairwise=pairwise, correction=correction)

    # --- saving -------------------------------------------------------------------------------

    def to_dict(self):
        """Everything needed to predict, as JSON-compatible values.

        Returns
        -------
        data : dict
            The parameters, the features, the trees and the leaves' curves; ``from_dict`` reads
            it back, also after a JSON round trip and in a process without the native module.
        """
        self._check_fitted()
        return {
            "format": _SAVE_FORMAT,
            "version": _SAVE_VERSION,
            "params": self.get_params(),
            "feature_names": [str(n) for n in self.feature_names_in_],
            "feature_kinds": list(self.feature_kinds_),
            "categories": {str(j): texts for j, texts in self._categories.items()},
            "ordered_levels": {str(j): texts for j, texts in self._levels.items()},
            "trees": self.trees_,
            "unique_times": self.unique_times_.tolist(),
            "event_times": self.event_times_.tolist(),
            "time_name": self._time_name,
            "horizon": self.horizon_,
            "leaves": [
                {
                    "id": leaf_id,
                    "n_samples": s.n_samples,
                    "n_events": s.n_events,
                    "survival": s.survival.tolist(),
                    "cumulative_hazard": s.cumulative_hazard.tolist(),
                    # JSON has no infinity: a median never reached is saved as null
                    "median_survival_time": None if np.isinf(s.median_survival_time) else s.median_survival_time,
                    **({"counts": s.counts.to_dict()} if s.counts is not None else {}),
                }
                for leaf_id, s in self.leaves_.items()
            ],
            "statistics": {
                "status": self.status_,
                "training_time": self.training_time_,
                "iterations": self.iterations_,
                "graph_size": self.graph_size_,
                "lower_bound": self.lower_bound_,
                "upper_bound": self.upper_bound_,
                "loss": self.loss_,
                "greedy_objective": self.greedy_objective_,
                "regularization": self.regularization_,
                "best_split_gain": self.best_split_gain_,
            },
        }

    @classmethod
    def from_dict(cls, data):
        """A fitted tree from the output of ``to_dict``.

        Parameters
        ----------
        data : dict
            What ``to_dict`` returned, of this version or of an earlier one (versions 1 and 2 keep
            no counts of the leaves' samples: their statistics and pictures then need ``X`` and ``y``).

        Returns
        -------
        model : SurvivalTree
            A fitted estimator that predicts as the saved one did.
        """
        if not isinstance(data, dict) or data.get("format") != _SAVE_FORMAT:
            raise ValueError(f"not a saved {_SAVE_FORMAT}: the 'format' member is missing or different")
        version = data.get("version")
        if version not in (1, 2, _SAVE_VERSION):
            raise ValueError(f"unsupported saved-model version {version!r}; expected 1 to {_SAVE_VERSION}")
        params = _params_of_version_1(data["params"]) if version == 1 else data["params"]
        # a save made before the horizon existed was trained over the whole follow-up
        model = cls(**{"horizon": None, **params})
        categories = {int(j): list(texts) for j, texts in data["categories"].items()}
        # version 1 kept the trainer's leaf numbers: number them from left to right
        number_of = {leaf_id: number for number, leaf_id in enumerate(leaf_numbers(data["trees"][0]))}
        trees = [kept_form(tree) for tree in data["trees"]]
        levels = {int(j): list(texts) for j, texts in data.get("ordered_levels", {}).items()}
        model._adopt_trees(data["feature_names"], data["feature_kinds"], categories, trees, data["statistics"], levels)
        # saves made before "auto" existed hold the penalty only among the parameters
        model.regularization_ = float(data["statistics"].get("regularization",
                                                             leaves(model._nodes[0])[0].complexity))
        model.best_split_gain_ = data["statistics"].get("best_split_gain")
        model.unique_times_ = np.array(data["unique_times"], dtype=float)
        model.event_times_ = np.array(data["event_times"], dtype=bool)
        model._time_name = str(data.get("time_name", "time"))
        model.horizon_ = data.get("horizon")
        summaries = {}
        for entry in data["leaves"]:
            survival = np.array(entry["survival"], dtype=float)
            summaries[number_of[int(entry["id"])]] = LeafSummary(
                n_samples=int(entry["n_samples"]),
                n_events=int(entry["n_events"]),
                survival=survival,
                cumulative_hazard=np.array(entry["cumulative_hazard"], dtype=float),
                median_survival_time=_saved_median(entry, model.unique_times_, survival),
                counts=LeafCounts.from_dict(entry["counts"]) if "counts" in entry else None,
            )
        model.leaves_ = model._with_rules(summaries)
        return model


def _saved_median(entry, unique_times, survival):
    """A saved leaf's median: as saved, or, in saves that lack it, read off the saved curve."""
    if "median_survival_time" not in entry:
        return median_survival_time(unique_times, survival)
    median = entry["median_survival_time"]
    return float("inf") if median is None else float(median)


def _params_of_version_1(params):
    """The parameters of a version-1 save under today's names; its diagnostic outputs are dropped."""
    params = dict(params)
    if "depth_budget" in params:
        budget = params.pop("depth_budget")
        params["max_depth"] = None if budget == 0 else budget - 1
    if "minimum_captured_points" in params:
        params["min_samples_leaf"] = params.pop("minimum_captured_points")
    for output in ("diagnostics", "model", "timing", "profile", "tree"):
        params.pop(output, None)
    return params


def _penalty(regularization, y, horizon):
    """The penalty per leaf: a number as given, or "auto" resolved on the training target and the
    horizon (a time, or None) of the loss."""
    if regularization != "auto":
        return regularization
    root = leaf_losses(y, np.zeros(len(y), dtype=int), horizon=horizon)[0]
    return AUTO_REGULARIZATION_FRACTION * root


def _trainer_settings(parameters):
    """The trainer's settings for the checked parameters of the estimator."""
    settings = {
        _TRAINER_NAMES.get(name, name): value for name, value in parameters.items() if name not in _PACKAGE_PARAMETERS
    }
    max_depth = parameters["max_depth"]
    settings["depth_budget"] = 0 if max_depth is None else max_depth + 1
    return {**settings, **_FIXED_SETTINGS}


def _training_frame(X, y, settings):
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
class _Column:
    """One feature column as the trainer gets it and as routing reads it."""

    name: str
    kind: str
    values: np.ndarray
    cells: np.ndarray
    marked: bool
    coded: bool
    levels: Optional[list] = None

    @property
    def n_missing(self):
        return missing_count(self.values, self.kind)


def _read_columns(frame):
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
        columns.append(_Column(name, kind, values, cells, marked, coded, levels))
    return columns


def _warn_missing_values(columns):
    counts = [f"{column.name}: {column.n_missing}" for column in columns if column.n_missing]
    if counts:
        warnings.warn(
            f"X has missing values ({', '.join(counts)}); every split on such a column sends them to the side "
            "the search chose for them, in training and in prediction",
            MissingValuesWarning,
            stacklevel=4,
        )


def _first_splits(node):
    """The first split on every column that the tree tests, by column index."""
    found = {}

    def visit(current):
        if isinstance(current, Leaf):
            return
        found.setdefault(current.feature, current)
        visit(current.if_true)
        visit(current.if_false)

    visit(node)
    return found


def _summary(params, columns, event, regularization):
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
        + (f" ({AUTO_REGULARIZATION_FRACTION * 100:g} % of the loss of a single leaf)"
           if params["regularization"] == "auto" else ""),
        "features:",
        *features,
    ])


def _shown_kind(column):
    if column.levels is None:
        return column.kind
    return f"ordered ({' < '.join(column.levels)}), split by thresholds on that order"


def _result_line(model):
    """What a verbose fit writes after the search."""
    proven = "proven optimal" if model.status_ == 0 else f"unproven, gap {model.gap_:.3g}"
    line = (
        f"SurvivalTree: {model.n_leaves_} {'leaf' if model.n_leaves_ == 1 else 'leaves'}, "
        f"objective {model.objective_:.6g} ({proven}) after {model.training_time_:.3g} s of search"
    )
    return line if model.n_leaves_ > 1 else line + "\n" + _single_leaf_note(model)


def _single_leaf_note(model):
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


def _gap(objective, lower_bound):
    """How far the tree's objective may lie above the optimum."""
    return max(objective - lower_bound, 0.0)


def _statistics(outcome):
    """The run statistics of a training, under the names that ``to_dict`` saves."""
    return {
        "status": outcome.status,
        "training_time": outcome.time,
        "iterations": outcome.iterations,
        "graph_size": outcome.size,
        "lower_bound": outcome.lower_bound,
        "upper_bound": outcome.upper_bound,
        "loss": outcome.model_loss,
        "greedy_objective": outcome.greedy_objective,
    }


def _split_target(X, y, duration_col, event_col, event_value=None):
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


def _describe_leaf_loss(leaf):
    """A leaf of a tree other than the first: no training curves are kept for it."""
    return f"leaf {leaf.leaf_id}: loss {leaf.loss:.6g}"


def _step_functions(times, curves, initial):
    functions = np.empty(len(curves), dtype=object)
    for row, curve in enumerate(curves):
        functions[row] = StepFunction(times, curve, initial)
    return functions


def _warn_unfinished(outcome, objective, settings, interrupted):
    if outcome.status == 0:
        return
    stop = f"was interrupted after {outcome.time:.3g} s" if interrupted else _limit_reached(outcome, settings)
    reason = {
        2: f"it {stop} (status 2)",
        1: "it ran out of work without closing the bounds (status 1, possible non-convergence)",
    }.get(outcome.status, f"status {outcome.status}")
    warnings.warn(
        f"the search stopped before proving the tree optimal: {reason}. The tree is the best found, with "
        f"objective {objective:.6g}; the optimum is at least {outcome.lower_bound:.6g} (gap "
        f"{_gap(objective, outcome.lower_bound):.3g}). {_advice(settings)}",
        ConvergenceWarning,
        stacklevel=4,
    )


def _limit_reached(outcome, settings):
    """What most likely stopped a search with work left: a search stopped by the memory limit ends
    before the time limit."""
    time_limit, memory_limit = settings["time_limit"], settings["memory_limit"]
    if time_limit > 0 and (outcome.time >= time_limit or memory_limit == 0):
        return f"reached the time limit of {time_limit:g} s"
    if memory_limit > 0:
        return f"reached the memory limit of {memory_limit} MiB"
    return "stopped with work left"


def _advice(parameters):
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


def _no_tree_message(outcome, settings):
    message = f"the trainer found no tree (status {outcome.status})"
    if settings["upperbound"] > 0:
        return message + f"; upperbound={settings['upperbound']} may lie below the optimal objective: raise it or set 0"
    return message + (
        "; the search may have ended without closing its bounds: fit_with_diagnostics(X, y, diagnose=True, "
        "report=True) shows the trainer's report"
    )
