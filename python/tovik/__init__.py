"""Provably optimal decision trees for survival data: estimator, choice of the tree by
cross-validation, leaf statistics, metrics, plots and a command line."""

from .estimator import ConvergenceWarning, LeafSummary, MissingValuesWarning, NotFittedError, SurvivalTree
from .leafcounts import LeafCounts
from .metrics import (
    NoComparablePairs,
    brier_score,
    concordance_index_censored,
    integrated_brier_score,
    leaf_losses,
)
from .nonparametric import StepFunction
from .plotting import plot_survival_functions, plot_tree
from .selection import PathTree, RegularizationPath, SurvivalTreeCV, plot_regularization_path, regularization_path
from .statistics import LeafComparison, compare_leaves, leaf_table
from .util import Surv

__all__ = [
    "ConvergenceWarning",
    "LeafComparison",
    "LeafCounts",
    "LeafSummary",
    "MissingValuesWarning",
    "NoComparablePairs",
    "NotFittedError",
    "PathTree",
    "RegularizationPath",
    "StepFunction",
    "Surv",
    "SurvivalTree",
    "SurvivalTreeCV",
    "brier_score",
    "compare_leaves",
    "concordance_index_censored",
    "integrated_brier_score",
    "leaf_losses",
    "leaf_table",
    "plot_regularization_path",
    "plot_survival_functions",
    "plot_tree",
    "regularization_path",
]
