"""Fixtures of the tovik package tests: bundled data, cached fits, and a hand-written model that
needs no native module. Test modules import the fixtures they use from here."""

import functools
import importlib.util
import pathlib

import numpy as np
import pandas as pd
import pytest

import tovik

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

needs_native = pytest.mark.skipif(
    importlib.util.find_spec("libtovik") is None, reason="the native module libtovik is not built"
)


@functools.lru_cache(maxsize=None)
def load_dataset(name):
    """A bundled data set as (features, structured y); callers must not modify them."""
    frame = pd.read_csv(DATA / name, na_values=["NA"], keep_default_na=False)
    y = tovik.Surv.from_arrays(frame["event"].to_numpy(), frame["time"].to_numpy())
    return frame.drop(columns=["event", "time"]), y


@functools.lru_cache(maxsize=None)
def fitted(name, **params):
    """A tree fitted once per data set and settings; tests only read it."""
    X, y = load_dataset(name)
    return tovik.SurvivalTree(**params).fit(X, y)


@pytest.fixture
def veteran():
    return load_dataset("veteran.csv")


@pytest.fixture
def veteran_tree():
    """A two-level tree on veteran with a split on karno and one on celltype (the loss over the whole follow-up)."""
    return fitted("veteran.csv", max_depth=2, regularization=0.001, horizon=None)


# A tree in the trainer's JSON form over three columns: "age" (numbers), "cell" (words) and
# "grade" (words, some of which look like numbers, so the JSON carries 2 as an integer).
TOY_TREE = {
    "feature": 0, "name": "age", "relation": ">=", "type": "rational", "reference": 50.5,
    "true": {
        "feature": 1, "name": "cell", "relation": "==", "type": "categorical", "reference": "large",
        "true": {"prediction": 11, "loss": 0.01, "complexity": 0.01, "name": "time"},
        "false": {"prediction": 12, "loss": 0.02, "complexity": 0.01, "name": "time"},
    },
    "false": {
        "feature": 2, "name": "grade", "relation": "==", "type": "integral", "reference": 2,
        "true": {"prediction": 13, "loss": 0.03, "complexity": 0.01, "name": "time"},
        "false": {"prediction": 14, "loss": 0.04, "complexity": 0.01, "name": "time"},
    },
}
TOY_TIMES = [1.0, 2.0, 4.0, 7.0]


def toy_model():
    """A fitted SurvivalTree built from TOY_TREE through ``from_dict``, with made-up leaf curves. It is
    saved as version 1 was: the trainer's names in "params" and its leaf numbers 11 to 14, which read
    back as 0 to 3."""
    curves = {11: [0.9, 0.8, 0.5, 0.5], 12: [1.0, 0.6, 0.3, 0.1], 13: [0.7, 0.7, 0.7, 0.7], 14: [0.5, 0.2, 0.0, 0.0]}
    return tovik.SurvivalTree.from_dict({
        "format": "tovik.SurvivalTree",
        "version": 1,
        "params": {"depth_budget": 3},
        "feature_names": ["age", "cell", "grade"],
        "feature_kinds": ["numeric", "text", "text"],
        "categories": {"1": ["large", "small"], "2": ["1", "2", "x"]},
        "trees": [TOY_TREE],
        "unique_times": TOY_TIMES,
        "event_times": [True, True, False, True],
        "leaves": [
            {"id": leaf, "n_samples": 5, "n_events": 3, "survival": curve,
             "cumulative_hazard": list(-np.log(np.maximum(curve, 1e-3)))}
            for leaf, curve in curves.items()
        ],
        "statistics": {"status": 0, "training_time": 0.0, "iterations": 1, "graph_size": 1,
                       "lower_bound": 0.14, "upper_bound": 0.14, "loss": 0.10},
    })
