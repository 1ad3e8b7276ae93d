"""Provably optimal decision trees for survival data: estimator, metrics, plots and a command line."""

from .estimator import ConvergenceWarning, LeafSummary, NotFittedError, SurvivalTree
from .metrics import (
    NoComparablePairs,
    brier_score,
    concordance_index_censored,
    integrated_brier_score,
    leaf_losses,
)
from .nonparametric import StepFunction
from .plotting import plot_survival_functions, plot_tree
from .util import Surv

__all__ = [
    "ConvergenceWarning",
    "LeafSummary",
    "NoComparablePairs",
    "NotFittedError",
    "StepFunction",
    "Surv",
    "SurvivalTree",
    "brier_score",
    "concordance_index_censored",
    "integrated_brier_score",
    "leaf_losses",
    "plot_survival_functions",
    "plot_tree",
]
