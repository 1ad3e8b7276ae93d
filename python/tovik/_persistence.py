"""Saving a fitted ``SurvivalTree`` as JSON-compatible values and reading it back, from saves of the
current version and of the earlier ones."""

import numpy as np

from .leafcounts import LeafCounts
from .nonparametric import median_survival_time
from .tree import kept_form, leaf_numbers, leaves

# The format of ``to_dict``. Version 1 named the parameters as the trainer does and kept the trainer's
# leaf numbers; version 2 sent missing values to "false" at every split and kept no counts of the leaves'
# samples. Both are still read. Version 3 records the side of missing values in the trees, which a reader of
# version 2 would ignore, and each leaf's counts.
SAVE_FORMAT = "tovik.SurvivalTree"
SAVE_VERSION = 3


def model_to_dict(model):
    """A fitted tree as JSON-compatible values, for ``SurvivalTree.to_dict``."""
    return {
        "format": SAVE_FORMAT,
        "version": SAVE_VERSION,
        "params": model.get_params(),
        "feature_names": [str(n) for n in model.feature_names_in_],
        "feature_kinds": list(model.feature_kinds_),
        "categories": {str(j): texts for j, texts in model._categories.items()},
        "ordered_levels": {str(j): texts for j, texts in model._levels.items()},
        "trees": model.trees_,
        "unique_times": model.unique_times_.tolist(),
        "event_times": model.event_times_.tolist(),
        "time_name": model._time_name,
        "horizon": model.horizon_,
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
            for leaf_id, s in model.leaves_.items()
        ],
        "statistics": {
            "status": model.status_,
            "training_time": model.training_time_,
            "iterations": model.iterations_,
            "graph_size": model.graph_size_,
            "lower_bound": model.lower_bound_,
            "upper_bound": model.upper_bound_,
            "loss": model.loss_,
            "greedy_objective": model.greedy_objective_,
            "regularization": model.regularization_,
            "best_split_gain": model.best_split_gain_,
        },
    }


def model_from_dict(cls, data):
    """A fitted ``cls`` from a save of any version, for ``SurvivalTree.from_dict``."""
    from .estimator import LeafSummary  # the estimator module imports this one

    if not isinstance(data, dict) or data.get("format") != SAVE_FORMAT:
        raise ValueError(f"not a saved {SAVE_FORMAT}: the 'format' member is missing or different")
    version = data.get("version")
    if version not in (1, 2, SAVE_VERSION):
        raise ValueError(f"unsupported saved-model version {version!r}; expected 1 to {SAVE_VERSION}")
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
