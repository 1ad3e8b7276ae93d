"""Choosing the regularization of a ``SurvivalTree``: the path of every distinct optimal tree as
the regularization falls from a single leaf to a floor, and ``SurvivalTreeCV``, which picks a
regularization on that path by cross-validation.

Why the path is exact
---------------------
For a tree T write L(T) for its loss and k(T) for its leaf count; at regularization λ its
objective is L(T) + λ k(T), a line in λ. The optimal objective F(λ) = min_T (L(T) + λ k(T)) is
the lower envelope of finitely many lines, hence concave and piecewise linear, and the slope of
the piece at λ is the leaf count of the tree optimal there. Concavity makes the slopes, so the
optimal leaf count, non-increasing in λ.

Let T1 be optimal at λ1 and T2 at λ2 > λ1, with k1 > k2 leaves. Their lines cross at
λ* = (L(T2) - L(T1)) / (k1 - k2), and λ1 <= λ* <= λ2 (T1 is no worse than T2 at λ1, T2 no
worse than T1 at λ2). Fit at λ* and call the result T. Either F(λ*) equals both lines, so T1 is
optimal on [λ1, λ*] and T2 on [λ*, λ2] (F is concave and agrees with each line at both ends of
its interval) and λ* is the breakpoint between them; or T lies strictly below both lines at λ*.
In that case k2 < k(T) < k1: T is no better than T1 at λ1 and strictly better at λ* > λ1, so
(k(T) - k1)(λ* - λ1) < 0, and likewise against T2. Recursing on (T1, T) and (T, T2) ends, since
leaf counts are integers, and every training either finds a breakpoint or a new tree of the
path: a path of m trees costs at most 2m - 1 trainings.

The start: a tree of k >= 2 leaves costs at least kλ >= 2λ, since losses are non-negative, and
a single leaf costs L(root) + λ; so for λ > L(root) the single leaf is the only optimum.

The trainer adds 32-bit float losses and rounds λ to a 32-bit float, so objectives are compared
with a small relative tolerance; a tree found below both lines only by less than that counts as
a tie, and at a tie the trainer may return either tree.
"""

import math
import time
import warnings
from dataclasses import dataclass

import numpy as np
from joblib import Parallel, delayed
from scipy.stats import rankdata
from sklearn.base import BaseEstimator, clone
from sklearn.model_selection import check_cv

from ._parameters import NO_DIAGNOSTICS
from ._training_data import TrainingTable
from ._validation import Horizon, check_y_survival, horizon_time
from .estimator import ConvergenceWarning, MissingValuesWarning, NotFittedError, SurvivalTree
from .metrics import concordance_index_censored, integrated_brier_score, leaf_losses
from .tree import route

# Relative tolerance of objective comparisons; 32-bit float sums over at most a few hundred
# leaves are off by far less.
_TOLERANCE = 1e-5
# The default floor of the path, as a fraction of the single leaf's loss.
_FLOOR_FRACTION = 1e-3
# The default evaluation times of the integrated Brier score span these percentiles of the
# observed times: the tails hold too few samples for a stable estimate.
_TIME_PERCENTILES = (10, 90)


@dataclass(frozen=True)
class PathTree:
    """One tree of a regularization path, optimal for every regularization in [low, high].

    Attributes
    ----------
    low, high : float
        The interval of regularizations over which the tree is optimal (``high`` is inf for the
        single leaf; ``low`` is the path's floor for the largest tree).
    n_leaves : int
        Leaves of the tree.
    loss : float
        Training loss: the sum of the leaf losses, without the regularization.
    objective : float
        Training objective at ``regularization``, the value the tree was fitted at.
    regularization : float
        The regularization of the fit that found the tree, inside [low, high].
    estimator : SurvivalTree
        The fitted tree.
    """

    low: float
    high: float
    n_leaves: int
    loss: float
    objective: float
    regularization: float
    estimator: SurvivalTree

    def __repr__(self):
        return (f"PathTree({self.n_leaves} {'leaf' if self.n_leaves == 1 else 'leaves'}, loss {self.loss:.6g}, "
                f"optimal for regularization in [{self.low:.4g}, {self.high:.4g}])")

    @property
    def representative_regularization(self):
        """A regularization well inside [low, high]: the geometric midpoint, or the fitted value
        for the single leaf, whose interval has no upper end."""
        if math.isinf(self.high):
            return self.regularization
        if self.low <= 0.0:
            return self.high / 2.0
        return math.sqrt(self.low * self.high)


@dataclass(frozen=True)
class RegularizationPath:
    """Every distinct optimal tree between a single leaf and the floor, as returned by
    ``regularization_path``.

    Attributes
    ----------
    trees : list of PathTree
        The trees by decreasing regularization: the single leaf first, the largest tree last.
        Their intervals tile [floor, inf).
    floor : float
        The smallest regularization of the path.
    n_fits : int
        Trainings spent finding the path (at most ``2 * len(trees) - 1``).
    """

    trees: list
    floor: float
    n_fits: int

    def __len__(self):
        return len(self.trees)

    def __repr__(self):
        sizes = ", ".join(str(tree.n_leaves) for tree in self.trees)
        return (f"RegularizationPath({len(self.trees)} {'tree' if len(self.trees) == 1 else 'trees'} of {sizes} "
                f"leaves, regularization from {self.floor:.4g} up, {self.n_fits} trainings)")

    def __iter__(self):
        return iter(self.trees)

    def __getitem__(self, index):
        return self.trees[index]

    @property
    def regularizations(self):
        """One regularization per tree, inside its interval (see
        ``PathTree.representative_regularization``), decreasing."""
        return np.array([tree.representative_regularization for tree in self.trees])

    @property
    def n_leaves(self):
        return np.array([tree.n_leaves for tree in self.trees])

    @property
    def losses(self):
        return np.array([tree.loss for tree in self.trees])

    def tree_at(self, regularization):
        """The path tree optimal at ``regularization`` (the larger tree at a breakpoint)."""
        if not regularization >= self.floor:
            raise ValueError(f"regularization {regularization!r} lies below the path's floor {self.floor}")
        for tree in reversed(self.trees):
            if regularization <= tree.high:
                return tree
        raise AssertionError("the path's intervals tile [floor, inf)")


def regularization_path(X, y, *, estimator=None, floor=None, **params):
    """Every distinct optimal tree as the regularization falls from a single leaf to ``floor``.

    The trees are found by bisection on the regularization between optimal trees of different
    leaf counts: each training either proves a breakpoint between two trees or finds a tree in
    between, so no tree of the path is missed and a path of m trees costs at most 2m - 1
    trainings. See the module's documentation for the proof.

    Parameters
    ----------
    X : DataFrame or array of shape (n_samples, n_features)
        Features.
    y : structured array of shape (n_samples,)
        Event indicator and time (see ``tovik.Surv``).
    estimator : SurvivalTree, default=None
        The settings of every training, but ``regularization``; None means ``SurvivalTree()``.
    floor : float, default=None
        The smallest regularization of the path; None means a thousandth of the loss of a
        single leaf.
    **params
        ``SurvivalTree`` keywords (``max_depth``, ``min_samples_leaf``, ``max_thresholds``, ...),
        applied over those of ``estimator``.

    Returns
    -------
    RegularizationPath
        The trees, single leaf first, each with the interval of regularizations where it is
        optimal, its leaf count, training loss and objective, and the fitted estimator.

    Notes
    -----
    The path is exact when every training proves its tree optimal. Trainings stopped by
    ``time_limit`` or ``memory_limit`` give one ``ConvergenceWarning`` for the path; their trees
    may then be missing from the path or hold an interval that belongs to another. Missing
    values in ``X`` give one ``MissingValuesWarning`` for the path, not one per training.
    """
    if "regularization" in params:
        raise ValueError("regularization is what the path varies; it cannot be set")
    template = clone(SurvivalTree() if estimator is None else estimator).set_params(**params)
    recorded = _SearchWarnings()
    table = TrainingTable()
    path = _regularization_path(X, y, template, floor, recorded, table)
    _explain_single_leaves(path, X, y, table)
    recorded.reissue(path.n_fits)
    return path


def _regularization_path(X, y, template, floor, recorded, table):
    """``regularization_path`` with the warnings of its trainings left in ``recorded``, its single
    leaf not yet explained (see ``_explain_single_leaves``); ``table`` is the ``TrainingTable`` of
    ``X, y``, which every training reads."""
    _, observed = check_y_survival(y)
    # the single leaf's loss up to the trees' horizon, which every training reads on the same times
    root_loss = leaf_losses(y, np.zeros(observed.size, dtype=int), horizon=template.horizon)[0]
    floor = _FLOOR_FRACTION * root_loss if floor is None else floor
    if not (isinstance(floor, (int, float, np.number)) and 0.0 <= floor < math.inf):
        raise ValueError(f"floor must be a finite number >= 0; got {floor!r}")
    fits = []

    def fit_at(regularization):
        fits.append(regularization)
        return _Fit(regularization, recorded.run(_fit_rows, template, regularization, X, y, table, False))

    return RegularizationPath(_path(fit_at, float(floor), root_loss), float(floor), len(fits))


def _explain_single_leaves(path, X, y, table):
    """Set ``best_split_gain_`` of the path's proven single leaf, as its own fit would have. That takes a
    training of other settings, after which the trainer would load the rows again: it waits until the
    trainings on them are done."""
    for tree in path:
        tree.estimator._explain_single_leaf(X, y, table)


def _fit_rows(template, regularization, X, y, table, explain_single_leaf):
    """``template`` fitted at ``regularization`` as ``SurvivalTree.fit`` does, reading ``X, y`` from
    ``table``; ``best_split_gain_`` stays None unless ``explain_single_leaf``."""
    estimator = clone(template).set_params(regularization=regularization)
    return estimator._fit(X, y, None, None, NO_DIAGNOSTICS, explain_single_leaf=explain_single_leaf, table=table)


def _path(fit_at, floor, root_loss):
    """The path trees, single leaf first."""
    largest = fit_at(floor)
    if largest.n_leaves == 1:
        return [_path_tree(largest, floor, math.inf)]
    # above L(root) only the single leaf is optimal; twice that keeps the fit clear of the tie
    # and of the 32-bit rounding of the trainer's own L(root)
    single = fit_at(2.0 * root_loss)
    found = [largest, *_between(fit_at, largest, single), single]
    trees, breaks = found[::2], [floor, *found[1::2], math.inf]
    path = [_path_tree(fit, low, high) for fit, low, high in zip(trees, breaks, breaks[1:])]
    return path[::-1]


def _recorded(function, *args):
    """What ``function(*args)`` returns, and the warnings it gave as (category, message) pairs,
    recorded whatever the filters of the process (a worker process has none of the caller's)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(*args)
    return result, [(warning.category, str(warning.message)) for warning in caught]


class _SearchWarnings:
    """The warnings of a search's trainings, given again in the caller's process, under the caller's
    filters, once each: one missing-value warning for the whole data (the trainings on parts of it
    give none), one warning for all the searches stopped before proving their tree optimal, and
    every other message once."""

    def __init__(self):
        self.missing = None
        self.unfinished = []
        self.others = {}

    def run(self, function, *args):
        """``function(*args)``, a training on the whole data, with its warnings recorded."""
        result, records = _recorded(function, *args)
        self.add(records, whole_data=True)
        return result

    def add(self, records, whole_data):
        for category, message in records:
            if issubclass(category, MissingValuesWarning):
                if whole_data and self.missing is None:
                    self.missing = (category, message)
            elif issubclass(category, ConvergenceWarning):
                self.unfinished.append((category, message))
            else:
                self.others.setdefault(message, category)

    def reissue(self, n_trainings):
        # stack levels: this method, the search's function or fit, then its caller
        if self.missing is not None:
            warnings.warn(self.missing[1], self.missing[0], stacklevel=3)
        if len(self.unfinished) == 1:
            warnings.warn(self.unfinished[0][1], self.unfinished[0][0], stacklevel=3)
        elif self.unfinished:
            warnings.warn(
                f"{len(self.unfinished)} of the search's {n_trainings} trainings stopped before proving their tree "
                f"optimal, so a tree of the path or a score may not be that of the optimal tree. The first: "
                f"{self.unfinished[0][1]}",
                ConvergenceWarning,
                stacklevel=3,
            )
        for message, category in self.others.items():
            warnings.warn(message, category, stacklevel=3)


@dataclass(frozen=True)
class _Fit:
    regularization: float
    estimator: SurvivalTree

    @property
    def n_leaves(self):
        return self.estimator.n_leaves_

    @property
    def loss(self):
        return self.estimator.loss_

    def line(self, regularization):
        return self.loss + self.n_leaves * regularization


def _between(fit_at, more, fewer):
    """The breakpoints and trees of the path strictly between two optimal fits of different leaf
    counts (``more`` at the smaller regularization), alternating and by increasing
    regularization: [breakpoint, tree, breakpoint, ..., breakpoint]."""
    crossing = (fewer.loss - more.loss) / (more.n_leaves - fewer.n_leaves)
    # in exact arithmetic the crossing lies between the two regularizations already
    crossing = min(max(crossing, more.regularization), fewer.regularization)
    middle = fit_at(crossing)
    line = more.line(crossing)
    strictly_below = middle.estimator.objective_ < line - _TOLERANCE * abs(line)
    if not (strictly_below and fewer.n_leaves < middle.n_leaves < more.n_leaves):
        return [crossing]
    return [*_between(fit_at, more, middle), middle, *_between(fit_at, middle, fewer)]


def _path_tree(fit, low, high):
    return PathTree(
        low=float(low),
        high=float(high),
        n_leaves=fit.n_leaves,
        loss=fit.loss,
        objective=fit.estimator.objective_,
        regularization=fit.regularization,
        estimator=fit.estimator,
    )


# --- cross-validation -------------------------------------------------------------------------

_SELECTIONS = ("one_standard_error", "best")


class SurvivalTreeCV(BaseEstimator):
    """Survival tree with its regularization chosen by cross-validation.

    Each fold is one joblib task, which trains at every regularization in turn on the fold's
    training part (the trainer reuses what no regularization changes, so the later trainings
    cost little), run in processes (loky) by default, or on a Dask cluster inside
    ``with joblib.parallel_backend("dask"):``. The scores do not depend on where they ran. With
    the path, the tree of every regularization on all the data is trained right after it, while
    the trainer still holds that data, and the refit is the chosen one of them.

    Parameters
    ----------
    estimator : SurvivalTree, default=None
        The settings of every training but ``regularization``; None means ``SurvivalTree()``.
    regularizations : array-like of float, default=None
        The regularizations to try; None means one inside the interval of every tree of the
        regularization path of the whole data (see ``regularization_path``).
    floor : float, default=None
        The floor of that path; None means a thousandth of the loss of a single leaf.
    cv : int, cross-validation generator or iterable, default=5
        Folds as ``sklearn.model_selection.check_cv`` reads them: an int means ``KFold``, which
        keeps the order of the rows; pass ``KFold(n, shuffle=True, random_state=...)`` for
        data sorted by some column.
    scoring : {"neg_integrated_brier_score", "concordance_index"} or callable, \
            default="neg_integrated_brier_score"
        Score of the held-out fold, greater is better. The integrated Brier score is taken over
        ``times`` within the fold's follow-up, with censoring weights estimated on all the data
        (a fold's own training part may end before its test part); the concordance index is
        Harrell's, of ``predict``. A callable is called as ``scoring(estimator, X_test, y_test)``.
    times : array-like of float, default=None
        Evaluation times of the integrated Brier score; None means the distinct observed times
        from the 10th to the 90th percentile or, when the estimator has a ``horizon``, from the
        10th percentile up to the horizon read on all the data (from the first time, for a
        horizon before the 10th percentile): the score then covers the times the loss does.
    selection : {"best", "one_standard_error"}, default="best"
        "best" takes the regularization of the best mean score; "one_standard_error" the largest
        regularization whose mean score is within one standard error (over the folds) of the best,
        a smaller tree that predicted held-out data less well on most bundled data sets (README,
        "Held-out accuracy").
    n_jobs : int, default=None
        Folds trained at once; None means 1 unless in a ``joblib.parallel_backend`` context, -1
        means all processors.

    Warnings of the trainings are given once by ``fit``, in the caller's process and under its
    warning filters, also when the trainings ran in worker processes: one
    ``MissingValuesWarning`` for the whole data, and one ``ConvergenceWarning`` for all the
    trainings stopped before proving their tree optimal.

    Attributes
    ----------
    path_ : RegularizationPath or None
        The path of the whole data, when ``regularizations`` is None.
    regularizations_ : ndarray of shape (n_regularizations,)
        The regularizations tried, decreasing.
    cv_results_ : dict of ndarrays
        One entry per regularization, as in ``sklearn.model_selection.GridSearchCV``: "params",
        "param_regularization", "split{k}_test_score", "mean_test_score", "std_test_score",
        "rank_test_score", "mean_fit_time", "std_fit_time", "mean_score_time", "std_score_time".
    best_index_ : int
        The index of the chosen regularization in ``cv_results_``.
    best_score_ : float
        Its mean test score.
    regularization_ : float
        The chosen regularization.
    best_estimator_ : SurvivalTree
        The tree fitted on all the data at ``regularization_``.
    times_ : ndarray or None
        The evaluation times of the integrated Brier score.
    n_splits_ : int
        Folds.
    """

    def __init__(
        self,
        *,
        estimator=None,
        regularizations=None,
        floor=None,
        cv=5,
        scoring="neg_integrated_brier_score",
        times=None,
        selection="best",
        n_jobs=None,
    ):
        self.estimator = estimator
        self.regularizations = regularizations
        self.floor = floor
        self.cv = cv
        self.scoring = scoring
        self.times = times
        self.selection = selection
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Cross-validate every regularization, choose one, and refit on all of ``X, y``."""
        if self.selection not in _SELECTIONS:
            raise ValueError(f"selection must be one of {_SELECTIONS}; got {self.selection!r}")
        template = clone(SurvivalTree() if self.estimator is None else self.estimator)
        recorded = _SearchWarnings()
        self.times_ = self._evaluation_times(y, template)
        scorer = self._scorer(y)
        # the path and the refit read the whole data once
        table = TrainingTable()
        regularizations = self._regularizations(X, y, template, recorded, table)
        refits = None
        if self.path_ is not None:
            # The trainer still keeps the whole data from the path, so a tree at every regularization
            # costs little now, where the refit after the folds would load that data again.
            refits = [_recorded(_fit_rows, template, float(value), X, y, table, False) for value in regularizations]
            _explain_single_leaves(self.path_, X, y, table)
        splits = list(check_cv(self.cv).split(X, y))
        folds = Parallel(n_jobs=self.n_jobs, prefer="processes")(
            delayed(_recorded)(_fit_and_score_fold, template, regularizations, X, y, train, test, scorer)
            for train, test in splits
        )
        for _, records in folds:
            recorded.add(records, whole_data=False)
        scores, fit_times, score_times = (
            np.array(column, dtype=float).reshape(len(splits), regularizations.size).T
            for column in zip(*(result for fold, _ in folds for result in fold))
        )
        self.n_splits_ = len(splits)
        self.cv_results_ = _cv_results(regularizations, scores, fit_times, score_times)
        self.best_index_ = _select(self.cv_results_, regularizations, self.selection)
        self.best_score_ = float(self.cv_results_["mean_test_score"][self.best_index_])
        self.regularization_ = float(regularizations[self.best_index_])
        if refits is not None:
            self.best_estimator_, records = refits[self.best_index_]
            recorded.add(records, whole_data=True)
            self.best_estimator_._explain_single_leaf(X, y, table)
        else:
            self.best_estimator_ = recorded.run(_fit_rows, template, self.regularization_, X, y, table, True)
        n_path_fits = self.path_.n_fits if self.path_ is not None else 0
        recorded.reissue(n_path_fits + len(splits) * regularizations.size + 1)
        return self

    def _evaluation_times(self, y, template):
        if self.scoring != "neg_integrated_brier_score":
            return None
        if self.times is None:
            _, observed = check_y_survival(y)
            return _evaluation_times(y, horizon_time("horizon", Horizon().check("horizon", template.horizon), observed))
        return np.unique(np.asarray(self.times, dtype=float))

    def _scorer(self, y):
        if callable(self.scoring):
            return self.scoring
        if self.scoring == "concordance_index":
            return _ConcordanceIndex()
        if self.scoring == "neg_integrated_brier_score":
            return _NegIntegratedBrierScore(y, self.times_)
        raise ValueError(
            f"scoring must be 'neg_integrated_brier_score', 'concordance_index' or a callable; got {self.scoring!r}"
        )

    def _regularizations(self, X, y, template, recorded, table):
        if self.regularizations is None:
            self.path_ = _regularization_path(X, y, template, self.floor, recorded, table)
            regularizations = self.path_.regularizations
        else:
            self.path_ = None
            regularizations = np.asarray(self.regularizations, dtype=float)
            if regularizations.ndim != 1 or regularizations.size == 0 or not np.all(regularizations >= 0):
                raise ValueError(f"regularizations must be a non-empty 1-D list of numbers >= 0; got {self.regularizations!r}")
        self.regularizations_ = np.unique(regularizations)[::-1]
        return self.regularizations_

    # --- the refitted tree --------------------------------------------------------------------

    def _fitted(self):
        if not hasattr(self, "best_estimator_"):
            raise NotFittedError("this SurvivalTreeCV is not fitted yet; call fit(X, y) first")
        return self.best_estimator_

    def predict(self, X):
        """Risk scores of the refitted tree (see ``SurvivalTree.predict``)."""
        return self._fitted().predict(X)

    def predict_survival_function(self, X, return_array=False):
        """Survival curves of the refitted tree (see ``SurvivalTree.predict_survival_function``)."""
        return self._fitted().predict_survival_function(X, return_array=return_array)

    def predict_cumulative_hazard_function(self, X, return_array=False):
        """Cumulative hazards of the refitted tree."""
        return self._fitted().predict_cumulative_hazard_function(X, return_array=return_array)

    def predict_median_survival_time(self, X):
        """Median survival times of the refitted tree."""
        return self._fitted().predict_median_survival_time(X)

    def apply(self, X):
        """Leaf ids of the refitted tree."""
        return self._fitted().apply(X)

    def score(self, X, y):
        """Harrell's concordance index of the refitted tree."""
        return self._fitted().score(X, y)


def _fit_and_score_fold(template, regularizations, X, y, train, test, scorer):
    """For each regularization, the score of one fold's held-out part under a tree fitted on its
    training part, and the seconds spent fitting and scoring. The fold's trainings run in turn in
    one process and read the training part once: the trainer keeps the data set and the leaf losses
    that no regularization changes from one training to the next on the same rows, so all but the
    first cost little."""
    X_train, y_train = _rows(X, train), y[train]
    table, held_out = TrainingTable(), _HeldOut(_rows(X, test), y[test])
    # The package's scorers read nothing but the leaves, so a single leaf is not explained: that takes a
    # training of other settings, after which the trainer would load the fold's rows again.
    explain = not isinstance(scorer, _PackageScorer)
    results = []
    for regularization in regularizations:
        started = time.perf_counter()
        estimator = _fit_rows(template, regularization, X_train, y_train, table, explain)
        fitted = time.perf_counter()
        with warnings.catch_warnings():
            # a held-out part routinely holds a category, or a missing value, that its training part lacks
            warnings.filterwarnings("ignore", message="X has values that training did not see")
            if isinstance(scorer, _PackageScorer):
                score = scorer.score_held_out(estimator, held_out)
            else:
                score = scorer(estimator, held_out.X, held_out.y)
        results.append((score, fitted - started, time.perf_counter() - fitted))
    return results


def _rows(X, indices):
    return X.iloc[indices] if hasattr(X, "iloc") else np.asarray(X)[indices]


class _HeldOut:
    """A fold's held-out rows, whose feature columns are read once for the trees of every
    regularization: trained on the same rows, those trees share the kinds and levels of their
    features, so they read the columns alike."""

    def __init__(self, X, y):
        self.X = X
        self.y = y
        self._columns = None

    def leaf_ids(self, estimator):
        """The leaf of every row in ``estimator``'s tree, as ``estimator.apply(self.X)`` gives it."""
        if self._columns is None:
            self._columns = estimator._routing_columns(self.X, estimator.feature_names_in_)
        columns, n_rows = self._columns
        estimator._report_unknown_values(columns)
        return route(estimator._nodes[0], columns, n_rows)


class _PackageScorer:
    """A scorer that reads a tree's leaves only; ``score_held_out`` gives what calling it on the
    held-out rows gives."""

    def __call__(self, estimator, X, y):
        return self.score_held_out(estimator, _HeldOut(X, y))


class _ConcordanceIndex(_PackageScorer):
    """Harrell's concordance index of the tree's risk scores, as ``SurvivalTree.score`` gives it."""

    def score_held_out(self, estimator, held_out):
        event, time = check_y_survival(held_out.y)
        return concordance_index_censored(event, time, estimator._risk_scores(held_out.leaf_ids(estimator)))[0]


def _evaluation_times(y, horizon=None):
    """The distinct observed times between the percentiles of ``_TIME_PERCENTILES``, or from the
    lower one up to the horizon when there is one (from the first time when the horizon comes
    first)."""
    _, observed = check_y_survival(y)
    low, high = np.percentile(observed, _TIME_PERCENTILES)
    if horizon is not None:
        low, high = (low if low < horizon else observed.min()), horizon
    return np.unique(observed[(observed >= low) & (observed <= high)])


class _NegIntegratedBrierScore(_PackageScorer):
    """Minus the integrated Brier score over the evaluation times within the test fold's
    follow-up, with the censoring distribution of all the data."""

    def __init__(self, y, times):
        self.y = y
        self.times = times

    def score_held_out(self, estimator, held_out):
        _, observed = check_y_survival(held_out.y)
        times = self.times[(self.times >= observed.min()) & (self.times < observed.max())]
        if times.size < 2:
            raise ValueError(
                f"a held-out fold follows its samples over [{observed.min():g}, {observed.max():g}), which holds "
                f"{times.size} of the evaluation times ({self.times.min():g} to {self.times.max():g}); the integrated "
                "Brier score needs two: give more times, a later horizon or fewer folds"
            )
        # each leaf's curve read at the times once, then one row per sample, laid out time by time (the
        # transpose of a row per time), the order in which the score reads them
        by_time = np.ascontiguousarray(estimator._leaf_survival_at(times).T)
        survival = np.take(by_time, held_out.leaf_ids(estimator), axis=1).T
        return -integrated_brier_score(self.y, held_out.y, survival, times)


def _cv_results(regularizations, scores, fit_times, score_times):
    results = {
        "params": [{"regularization": float(value)} for value in regularizations],
        "param_regularization": np.ma.MaskedArray(regularizations, mask=False),
    }
    for k in range(scores.shape[1]):
        results[f"split{k}_test_score"] = scores[:, k]
    results["mean_test_score"] = scores.mean(axis=1)
    results["std_test_score"] = scores.std(axis=1)
    results["rank_test_score"] = rankdata(-results["mean_test_score"], method="min").astype(np.int32)
    for name, values in (("fit_time", fit_times), ("score_time", score_times)):
        results[f"mean_{name}"] = values.mean(axis=1)
        results[f"std_{name}"] = values.std(axis=1)
    return results


def _split_scores(cv_results):
    """The test scores as an array (regularizations x folds)."""
    columns = [key for key in cv_results if key.startswith("split") and key.endswith("_test_score")]
    return np.column_stack([cv_results[key] for key in sorted(columns, key=lambda key: int(key[5:-11]))])


def _standard_errors(cv_results):
    """The standard error of each mean test score over the folds (0 for a single fold)."""
    scores = _split_scores(cv_results)
    if scores.shape[1] < 2:
        return np.zeros(scores.shape[0])
    return scores.std(axis=1, ddof=1) / math.sqrt(scores.shape[1])


def _select(cv_results, regularizations, selection):
    """The index of the largest regularization whose mean score is the best or, under the
    one-standard-error rule, within one standard error of the best."""
    mean = cv_results["mean_test_score"]
    best = int(np.argmax(mean))
    margin = _standard_errors(cv_results)[best] if selection == "one_standard_error" else 0.0
    candidates = np.flatnonzero(mean >= mean[best] - margin)
    return int(candidates[np.argmax(regularizations[candidates])])


# --- picture ----------------------------------------------------------------------------------


def plot_regularization_path(path, cv_results=None, ax=None, *, chosen=None, scoring="neg_integrated_brier_score"):
    """Draw the training loss of every path tree against its leaf count and, given the
    ``cv_results_`` of a ``SurvivalTreeCV``, the mean held-out score (with one standard error on
    each side) of every regularization tried, at the leaf count of the path's tree there, on a
    second vertical axis: the integrated Brier score itself (lower is better) where the search
    scored minus it, as it does by default.

    Parameters
    ----------
    path : RegularizationPath
        The path, e.g. ``regularization_path(...)`` or a fitted ``SurvivalTreeCV``'s ``path_``.
    cv_results : dict, optional
        The ``cv_results_`` of a ``SurvivalTreeCV`` fitted on this path.
    ax : matplotlib Axes, optional
        Where to draw; a new figure's axes by default.
    chosen : float, optional
        A regularization, e.g. a ``SurvivalTreeCV``'s ``regularization_``: the leaf count of the
        path's tree there is marked with a vertical line.
    scoring : str or callable, default="neg_integrated_brier_score"
        The ``scoring`` of the search, e.g. ``search.scoring``, which names the score's axis.

    Returns
    -------
    ax : matplotlib Axes
        The Axes of the loss.
    """
    from matplotlib.ticker import MaxNLocator

    from .plotting import _pyplot

    if ax is None:
        # the constrained layout leaves room for the label of the second vertical axis
        _, ax = _pyplot().subplots(layout="constrained")
    ax.plot(path.n_leaves, path.losses, "o-", color="C0", label="training loss")
    ax.set_xlabel("leaves")
    ax.set_ylabel("training loss")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    handles = ax.get_lines()
    if cv_results is not None:
        leaves = [path.tree_at(params["regularization"]).n_leaves for params in cv_results["params"]]
        sign, name, better = _score_axis(scoring)
        score_ax = ax.twinx()
        bars = score_ax.errorbar(
            leaves, sign * cv_results["mean_test_score"], yerr=_standard_errors(cv_results),
            fmt="s--", color="C1", capsize=3, label=name,
        )
        score_ax.set_ylabel(f"{name}\n(mean ± 1 standard error; {better} is better)")
        handles = [*handles, bars]
    if chosen is not None:
        handles.append(ax.axvline(path.tree_at(chosen).n_leaves, color="0.4", linestyle=":", label="chosen tree"))
    # above the axes, where it covers no point nor error bar
    ax.legend(handles=handles, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=len(handles), frameon=False)
    return ax


def _score_axis(scoring):
    """The sign that turns a search's scores into the quantity drawn, that quantity's name, and which
    of its values are better."""
    if scoring == "neg_integrated_brier_score":
        return -1.0, "held-out integrated Brier score", "lower"
    if scoring == "concordance_index":
        return 1.0, "held-out concordance index", "higher"
    return 1.0, "held-out score", "higher"
