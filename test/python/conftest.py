"""Shared fixtures: the module, the bundled data and a clean configuration for every test."""
import json
import os
import pathlib

import pytest

import libtovik

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

# Every setting at its built-in default, so each test starts from the same configuration.
DEFAULTS = {
    "uncertainty_tolerance": 0.0, "regularization": 0.01, "upperbound": 0.0, "time_horizon": 0.0, "time_limit": 0, "memory_limit": 0, "worker_limit": 1,
    "stack_limit": 0, "precision_limit": 0, "max_thresholds": 0, "threshold_placement": "quantile", "model_limit": 1, "verbose": False, "diagnostics": False,
    "minimum_captured_points": 7, "bucketize": False, "number_of_buckets": 0, "depth_budget": 5,
    "reference_LB": False, "path_to_labels": "", "balance": False, "look_ahead": True, "similar_support": False,
    "cancellation": True, "continuous_feature_exchange": False, "feature_exchange": False,
    "feature_transform": True, "choose_missing_side": False, "rule_list": False, "non_binary": False,
    "k_cluster": False, "costs": "",
    "model": "", "timing": "", "trace": "", "tree": "", "profile": "", "metric": "L2", "weights": [],
}


def configure(**settings):
    libtovik.configure(json.dumps(settings))


@pytest.fixture(autouse=True)
def default_configuration():
    libtovik.configure(json.dumps(DEFAULTS))
    yield
    libtovik.configure(json.dumps(DEFAULTS))


@pytest.fixture
def data_dir():
    return DATA


def read_data(name):
    return (DATA / name).read_text(encoding="utf-8")


# A tiny data set that trains in milliseconds: one integer feature, events and times.
TINY_CSV = "x,event,time\n" + "".join(f"{i % 4},{i % 2},{10 + i}\n" for i in range(20))


@pytest.fixture
def tiny_csv():
    return TINY_CSV


def subprocess_env():
    env = dict(os.environ)
    return env
