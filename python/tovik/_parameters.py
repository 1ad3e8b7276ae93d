"""The parameters of ``SurvivalTree``: their constraints and checks, the values read off the training
data ("auto" penalty), and the trainer's settings they become."""

import numpy as np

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
)
from .metrics import leaf_losses


# Every parameter of the estimator, with its constraint. All of them reach the trainer with every fit
# (together with the fixed settings below), so no setting of an earlier fit in the same process carries
# over. The ranges are the trainer's own (the largest 32-bit float bounds its real settings), except that a
# fit needs a tree (model_limit >= 1) and that memory_limit also takes "auto", resolved at fit time.
_FLOAT32_MAX = float(np.finfo(np.float32).max)
PARAMETERS = {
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
PACKAGE_PARAMETERS = {"handle_unknown", "horizon"}
# The default horizon of the loss: None integrates over the whole follow-up; a time or a percentile such as
# "q90" stops there (see the docstring). The 80th percentile predicted held-out data best (README,
# "Held-out accuracy").
DEFAULT_HORIZON = "q80"
# The trainer's names of the parameters that the estimator names as scikit-survival does.
TRAINER_NAMES = {"max_depth": "depth_budget", "min_samples_leaf": "minimum_captured_points"}
# Trees are read in their binary form; the multiway summary drops the relation of each split. The
# trainer's own report stays off: the package writes its own summary. On a column with missing values,
# the search chooses the side they take at every split. A numeric column's kept thresholds are the cuts of
# a greedy partition of the column under the training loss, rather than evenly spaced quantiles: few
# thresholds then sit where survival changes, such as in the long tail of a skewed lab value (README,
# "Held-out accuracy").
FIXED_SETTINGS = {"non_binary": False, "verbose": False, "choose_missing_side": True,
                  "threshold_placement": "supervised"}
# The trainer's diagnostic outputs, off unless ``fit_with_diagnostics`` asks for them.
NO_DIAGNOSTICS = {"diagnostics": False, "model": "", "tree": "", "timing": "", "profile": ""}
# The default penalty per leaf, regularization="auto", is a fraction of the training loss of a single
# leaf (the Kaplan–Meier curve of all the samples), so that it scales with the data as the loss does. The
# fraction is AUTO_REGULARIZATION_FRACTION up to AUTO_REGULARIZATION_ROWS training rows and shrinks as
# 1/sqrt(n) beyond: the gain that a split shows on noise shrinks as the rows grow (its spread as
# 1/sqrt(n)), while a real difference between two groups keeps its size, so a fixed share of the root's
# loss stops finding structure that more rows reveal. Both numbers were chosen on held-out data (README,
# "Held-out accuracy").
AUTO_REGULARIZATION_FRACTION = 0.05
AUTO_REGULARIZATION_ROWS = 144


def checked_parameters(estimator):
    """The parameters of an estimator, checked, with the values the trainer takes ("auto" memory resolved)."""
    checked = {name: rule.check(name, getattr(estimator, name)) for name, rule in PARAMETERS.items()}
    if checked["reference_LB"] and not checked["path_to_labels"]:
        raise ValueError("reference_LB needs path_to_labels, the file of reference labels; got ''")
    return checked


def auto_regularization_fraction(n_samples):
    """The share of the single leaf's loss that regularization="auto" charges per leaf with
    ``n_samples`` training rows: ``AUTO_REGULARIZATION_FRACTION`` up to ``AUTO_REGULARIZATION_ROWS``
    rows, ``AUTO_REGULARIZATION_FRACTION * sqrt(AUTO_REGULARIZATION_ROWS / n_samples)`` beyond."""
    return AUTO_REGULARIZATION_FRACTION * min(1.0, np.sqrt(AUTO_REGULARIZATION_ROWS / n_samples))


def penalty(regularization, y, horizon):
    """The penalty per leaf: a number as given, or "auto" resolved on the training target and the
    horizon (a time, or None) of the loss."""
    if regularization != "auto":
        return regularization
    root = leaf_losses(y, np.zeros(len(y), dtype=int), horizon=horizon)[0]
    return auto_regularization_fraction(len(y)) * root


def trainer_settings(parameters):
    """The trainer's settings for the checked parameters of the estimator."""
    settings = {
        TRAINER_NAMES.get(name, name): value for name, value in parameters.items() if name not in PACKAGE_PARAMETERS
    }
    max_depth = parameters["max_depth"]
    settings["depth_budget"] = 0 if max_depth is None else max_depth + 1
    return {**settings, **FIXED_SETTINGS}
