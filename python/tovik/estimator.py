"""``SurvivalTree``: a provably optimal decision tree for survival data, in the conventions of scikit-learn.

Fitting writes the data as CSV text, lets the native trainer find the optimal tree, then routes
the training rows through it to give every leaf its Kaplan–Meier curve; prediction routes new
rows the same way. Reading the training data is in ``_training_data``, the parameters' constraints
and the trainer's settings in ``_parameters``, the tree described in words in ``_description``, and
saving in ``_persistence``.
"""

import os
import sys
import warnings
from dataclasses import dataclass, replace
from time import monotonic
from typing import Optional

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, clone

from . import _native
from ._columns import TEXT, column_values, is_missing, level_codes
from ._description import advice, fit_summary, limit_reached, no_tree_message, result_line, tree_text
from ._parameters import (
    AUTO_REGULARIZATION_FRACTION,  # named in the docstring of SurvivalTree, and read from here
    AUTO_REGULARIZATION_ROWS,  # likewise
    DEFAULT_HORIZON,
    NO_DIAGNOSTICS,
    PARAMETERS,
    checked_parameters,
    penalty,
    trainer_settings,
)
from ._persistence import model_from_dict, model_to_dict
from ._training_data import TrainingTable, split_target
from ._validation import as_frame, check_training_target, check_y_survival, horizon_time, select_features
from .leafcounts import LeafCounts
from .metrics import concordance_index_censored
from .nonparametric import StepFunction, exact_median_survival_time, kaplan_meier, nelson_aalen
from ._progress import SearchProgress, interrupts_to, show_progress
from .tree import (
    Leaf,
    kept_form,
    leaves,
    read_tree,
    record_majority_sides,
    route,
    split_levels,
    tested_features,
)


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
        The cost of every leaf, in loss units: larger values give smaller trees. "auto" is a share
        of the training loss of a single leaf, the Kaplan–Meier curve of all the samples:
        ``AUTO_REGULARIZATION_FRACTION`` (5 %) up to ``AUTO_REGULARIZATION_ROWS`` (144) training
        samples, and 5 % × sqrt(144 / n_samples) beyond (2.3 % at 700 samples, 0.6 % at 10,000), so a
        split is kept when it lowers the loss by at least that share of the root's loss;
        ``regularization_`` is the value used. The share falls with the rows because the gain of a
        split on noise falls with them while a real difference keeps its size.
    max_depth : int or None, default=3
        Most levels of splits (3 allows up to eight leaves); 0 gives a single leaf and None means
        unlimited.
    min_samples_leaf : int, default=7
        Fewest training samples in a leaf.
    max_thresholds : int, default=6
        Most thresholds kept for each numeric column; 0 keeps a threshold between every two
        adjacent values. The thresholds kept are the cuts of a greedy partition of the column under
        the training loss over the whole follow-up (each step splits the range of values whose best
        single split lowers the loss of Kaplan–Meier leaves most), so that they sit where survival
        changes rather than where the values crowd; they are the same for a column and its
        negation. The optimum is proven over the thresholds kept. The default was chosen on
        held-out data (README, "Held-out accuracy"): the optimal trees over 15 thresholds per column
        fitted the training data more closely and predicted held-out data worse.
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
        max_thresholds=6,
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
        X, y = split_target(X, y, duration_col, event_col, event_value)
        return self._fit(X, y, None, None, NO_DIAGNOSTICS)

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

    def _fit(self, X, y, duration_col, event_col, outputs, trainer_report=False, explain_single_leaf=True,
             table=None):
        """The body of ``fit``; ``table`` (a ``TrainingTable``) keeps the columns and CSV text of ``X, y`` for
        the next trainings on the same rows, and ``explain_single_leaf`` False leaves ``best_split_gain_`` None."""
        started = monotonic()
        table = TrainingTable() if table is None else table
        parameters = checked_parameters(self)
        X, y = split_target(X, y, duration_col, event_col)
        event, time = check_y_survival(y)
        check_training_target(event, time)
        horizon = horizon_time("horizon", parameters["horizon"], time)
        parameters["regularization"] = penalty(parameters["regularization"], y, horizon)
        settings = {**trainer_settings(parameters), **outputs, "verbose": trainer_report}
        settings["time_horizon"] = 0.0 if horizon is None else horizon
        columns, csv = table.read(X, y, parameters, event, time)
        _warn_missing_values(columns)
        if parameters["verbose"]:
            print(fit_summary({name: getattr(self, name) for name in PARAMETERS}, columns, event,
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
        self.best_split_gain_ = None
        if explain_single_leaf and not progress.interrupted:
            self._explain_single_leaf(X, y, table)
        if parameters["verbose"]:
            print(result_line(self), flush=True)
        if progress.interrupted:
            raise KeyboardInterrupt
        return self

    def _adopt_outcome(self, columns, event, time, outcome, parameters, interrupted):
        """Set every fitted attribute from a training's outcome, and warn if its tree is unproven."""
        if not outcome.trees:
            raise RuntimeError(no_tree_message(outcome, parameters))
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

    def _explain_single_leaf(self, X, y, table=None):
        """Set ``best_split_gain_`` of a proven single leaf; a fit stopped by its limits has no time left
        for another training, so its single leaf is not explained."""
        if self.n_leaves_ == 1 and self.status_ == 0:
            self.best_split_gain_ = self._best_split_gain(X, y, table)

    def _best_split_gain(self, X, y, table=None):
        """How much the best single split lowers the loss of a single leaf (0 if none does or
        none is allowed): below that penalty per leaf a stump beats the single leaf, so the
        optimum has two leaves or more. None when ``max_depth`` allows no split. ``table`` is
        the ``TrainingTable`` of ``X, y``, if one was read."""
        if self.max_depth == 0:
            return None
        stump = clone(self).set_params(max_depth=1, regularization=0.0, model_limit=1, verbose=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stump._fit(X, y, None, None, NO_DIAGNOSTICS, explain_single_leaf=False, table=table)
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
        columns, n_rows = self._routing_columns(X, self.used_features_)
        self._report_unknown_values(columns)
        return route(self._nodes[0], columns, n_rows)

    def _routing_columns(self, X, needed):
        """The (kind, values) of every feature of ``X`` as routing reads them, and the rows; a DataFrame
        must hold the features ``needed``, and a column it lacks is None. Trees trained on the same
        rows read the same columns."""
        if isinstance(X, pd.DataFrame):
            frame = select_features(as_frame(X), self.feature_names_in_, needed)
        else:
            frame = as_frame(X, list(self.feature_names_in_))
        # the columns the tree does not test are never read: they need not be there
        columns = [
            (kind, self._column_values(frame, j) if name in frame.columns else None)
            for j, (name, kind) in enumerate(zip(self.feature_names_in_, self.feature_kinds_))
        ]
        return columns, len(frame)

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
        handling = PARAMETERS["handle_unknown"].check("handle_unknown", self.handle_unknown)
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
        return self._leaf_values(self.apply(X), field)

    def _leaf_values(self, leaf_ids, field):
        """``field`` of the leaf summary of every row, one row each."""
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
        return self._risk_scores(self.apply(X))

    def _risk_scores(self, leaf_ids):
        """``predict`` of rows whose leaves are ``leaf_ids``."""
        return self._leaf_values(leaf_ids, "cumulative_hazard")[:, self.event_times_].sum(axis=1)

    def _leaf_survival_at(self, times):
        """The Kaplan–Meier curve of every leaf at ``times``, one row per leaf, as
        ``predict_survival_function`` reads it."""
        curves = [self.leaves_[leaf].survival for leaf in range(self.n_leaves_)]
        return np.array([function(times) for function in _step_functions(self.unique_times_, curves, 1.0)])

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
        return tree_text(self, tree_index)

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
        return model_to_dict(self)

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
        return model_from_dict(cls, data)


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


def _step_functions(times, curves, initial):
    functions = np.empty(len(curves), dtype=object)
    for row, curve in enumerate(curves):
        functions[row] = StepFunction(times, curve, initial)
    return functions


def _warn_unfinished(outcome, objective, settings, interrupted):
    if outcome.status == 0:
        return
    stop = f"was interrupted after {outcome.time:.3g} s" if interrupted else limit_reached(outcome, settings)
    reason = {
        2: f"it {stop} (status 2)",
        1: "it ran out of work without closing the bounds (status 1, possible non-convergence)",
    }.get(outcome.status, f"status {outcome.status}")
    warnings.warn(
        f"the search stopped before proving the tree optimal: {reason}. The tree is the best found, with "
        f"objective {objective:.6g}; the optimum is at least {outcome.lower_bound:.6g} (gap "
        f"{_gap(objective, outcome.lower_bound):.3g}). {advice(settings)}",
        ConvergenceWarning,
        stacklevel=_stacklevel_of_caller(),
    )


def _stacklevel_of_caller():
    """The ``stacklevel`` that points a warning raised by its caller at the first frame outside this
    package: the user's call, however many of the package's functions lie between."""
    package = os.path.dirname(os.path.abspath(__file__)) + os.sep
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package):
        frame, level = frame.f_back, level + 1
    return level
