#!/usr/bin/env python3
"""Hold-out comparison of optimal survival trees with their peers on the bundled data sets.

For every data set and each of five random train/test splits (two thirds for training) it fits
the Kaplan–Meier baseline, our trees at a few regularization values, scikit-survival's greedy
SurvivalTree at the same depth and leaf size, its RandomSurvivalForest, and pystreed's optimal
survival trees at the same depth, then prints the mean and spread of the test integrated Brier
score, the concordance index, the number of leaves and the training time (wall and CPU) as a
Markdown table. --models narrows the models, --max-thresholds fits our trees once per number of thresholds
kept for each numeric column.

Rows at equal leaf counts (--leaves K ...) come from the regularization path of each training part
(model "path"):
our tree is the path's largest tree of at most K leaves, beside the greedy tree with max_leaf_nodes=K
and pystreed's with max_num_nodes=K-1. --fractions F ... reads the same path at regularization
F x (training loss of a single leaf), --cv adds the tree SurvivalTreeCV chooses on the training part
under each selection rule (nested cross-validation), --defaults adds SurvivalTree() as the package
configures it beside the greedy depth-3 tree with leaves of at least 20, and --horizons fits our
trees once per loss horizon.

    PYTHONPATH=build/python:python python3 scripts/compare.py            # every bundled data set
    PYTHONPATH=build/python:python python3 scripts/compare.py test/data/veteran.csv --depth 4
    PYTHONPATH=build/python:python python3 scripts/compare.py --models tovik --max-thresholds 0 4 8 16 32
    PYTHONPATH=build/python:python python3 scripts/compare.py --depth 4 --models km --leaves 2 4 8 \\
        --fractions 0.005 0.01 0.02 --cv --defaults

The peers are test dependencies only (pip install scikit-survival pystreed). They need numeric
features without missing values: text columns are one-hot encoded and missing numbers replaced
by the training median. Our trees take the data as it is.
"""

import argparse
import os
import pathlib
import platform
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

from sklearn.model_selection import KFold

import tovik
from tovik.cli import read_data

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL_NAMES = ["km", "tovik", "path", "greedy", "forest", "pystreed"]
DATA_SETS = ["veteran.csv", "veteran_coarse.csv", "lung.csv", "lung_coarse.csv", "pbc.csv", "pbc_coarse.csv",
             "gbsg.csv", "gbsg_coarse.csv"]


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="*", help="CSV files in the trainer's layout (default: the bundled ones)")
    parser.add_argument("--splits", type=int, default=5, help="number of random train/test splits")
    parser.add_argument("--depth", type=int, default=3, help="depth budget: node levels, root included")
    parser.add_argument("--leaf-size", type=int, default=7, help="minimum samples per leaf, for every tree")
    parser.add_argument("--regularization", type=float, nargs="+", default=[0.001, 0.005, 0.02])
    parser.add_argument("--max-thresholds", type=int, nargs="+", default=[15],
                        help="thresholds our trees keep per numeric column, one fit each (0: every one)")
    parser.add_argument("--models", nargs="+", choices=MODEL_NAMES, default=MODEL_NAMES, help="models compared")
    parser.add_argument("--time-limit", type=int, default=300, help="seconds per optimal tree")
    parser.add_argument("--leaves", type=int, nargs="*", default=[],
                        help="leaf counts at which our path's tree meets the greedy and pystreed trees")
    parser.add_argument("--fractions", type=float, nargs="*", default=[],
                        help="our path's tree at these fractions of the training loss of a single leaf")
    parser.add_argument("--cv", action="store_true",
                        help="SurvivalTreeCV on each training part, under both selection rules")
    parser.add_argument("--defaults", action="store_true",
                        help="SurvivalTree() with the package's defaults, and the greedy depth-3 tree with leaves >= 20")
    parser.add_argument("--horizons", nargs="+", default=None,
                        help="loss horizons of our trees (none, a time, or a quantile as q90), one fit each")
    parser.add_argument("--synthetic-rows", type=int, default=0,
                        help="also a synthetic table of this many rows (benchmark/bench_raw.py's generator)")
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args()
    if arguments.horizons is not None:
        arguments.horizons = [None if h == "none" else h if h.startswith("q") else float(h) for h in arguments.horizons]
    return arguments


def horizon_settings(args):
    """(label, SurvivalTree keywords) for every horizon asked; no keyword when none was asked, so
    that the script runs with builds that have no horizon."""
    if args.horizons is None:
        return [("", {})]
    return [(f", horizon {h if h is not None else 'none'}", {"horizon": h}) for h in args.horizons]


def peer_features(train, test):
    """Median-filled numbers and one-hot text columns, encoded alike for train and test. A column
    read as text whose every value reads as a number is a numeric column."""
    both = pd.concat([train, test])
    for name in both.columns:
        numbers = pd.to_numeric(both[name], errors="coerce")
        if numbers.notna().sum() == both[name].notna().sum():
            both[name] = numbers
    both = pd.get_dummies(both, dtype=float).astype(float)
    numeric_train, numeric_test = both.iloc[: len(train)], both.iloc[len(train):]
    medians = numeric_train.median().fillna(0.0)
    return numeric_train.fillna(medians).to_numpy(), numeric_test.fillna(medians).to_numpy()


def evaluation_times(train_y, test_y):
    """Seventeen test-time percentiles, every fifth from the 10th to the 90th, inside both follow-ups."""
    times = np.unique(np.percentile(test_y["time"], np.linspace(10, 90, 17)))
    return times[(times >= test_y["time"].min()) & (times < min(test_y["time"].max(), train_y["time"].max()))]


def at_times(grid, curves, times):
    """Step curves given on ``grid`` (value held from each point on), read at ``times``."""
    position = np.searchsorted(grid, times, side="right") - 1
    return np.where(position >= 0, curves[:, np.maximum(position, 0)], 1.0)


class KaplanMeier:
    """The baseline: everyone gets the training Kaplan–Meier curve and the same risk."""

    def fit(self, X, y):
        self.grid = np.unique(y["time"])
        self.curve = tovik.nonparametric.kaplan_meier(y["event"], y["time"], self.grid)
        return self

    def survival(self, X, times):
        return np.tile(at_times(self.grid, self.curve[None, :], times), (len(X), 1))

    n_leaves_ = 1

    def predict(self, X):
        return np.zeros(len(X))


def optimal_peer():
    """pystreed's survival tree; its baseline hazard indexes a list by the event flag, which NumPy 2
    booleans refuse, so the flags are handed to it as integers."""
    from pystreed import STreeDSurvivalAnalysis

    class IntegerEventTree(STreeDSurvivalAnalysis):
        def _compute_baseline_cumulative_hazard_function(self, events, times):
            return super()._compute_baseline_cumulative_hazard_function(np.asarray(events, dtype=int), times)

    return IntegerEventTree


def models(args):
    """(name, settings, factory, takes raw features) for every model compared."""
    splits = args.depth - 1  # a depth budget counts the root level; the peers count split levels
    entries = []
    if "km" in args.models:
        entries.append(("Kaplan–Meier", "", KaplanMeier, False))
    if "tovik" in args.models:
        for regularization in args.regularization:
            for thresholds in args.max_thresholds:
                for label, horizon in horizon_settings(args):
                    shown = "" if args.max_thresholds == [15] else f", max_thresholds {thresholds or 'all'}"
                    entries.append((
                        "tovik", f"depth {args.depth}, λ={regularization:g}{shown}{label}",
                        lambda r=regularization, k=thresholds, h=horizon: tovik.SurvivalTree(
                            max_depth=splits, regularization=r, min_samples_leaf=args.leaf_size,
                            max_thresholds=k, time_limit=args.time_limit, **h),
                        True,
                    ))
    if args.defaults:
        from sksurv.tree import SurvivalTree as GreedyTree

        for label, horizon in horizon_settings(args):
            entries.append(("tovik SurvivalTree()", "package defaults" + label,
                            lambda h=horizon: tovik.SurvivalTree(**h), True))
        entries.append(("sksurv SurvivalTree", "max_depth 3, min_samples_leaf 20",
                        lambda: GreedyTree(max_depth=3, min_samples_leaf=20, random_state=args.seed), False))
    if "greedy" in args.models:
        from sksurv.tree import SurvivalTree as GreedyTree

        entries.append(("sksurv SurvivalTree", f"max_depth {splits}",
                        lambda: GreedyTree(max_depth=splits, min_samples_leaf=args.leaf_size,
                                           random_state=args.seed), False))
    if "forest" in args.models:
        from sksurv.ensemble import RandomSurvivalForest

        entries.append(("sksurv RandomSurvivalForest", "100 trees",
                        lambda: RandomSurvivalForest(n_estimators=100, min_samples_leaf=args.leaf_size, n_jobs=2,
                                                     random_state=args.seed), False))
    if "pystreed" in args.models:
        STreeDSurvivalAnalysis = optimal_peer()
        entries.append(("pystreed", f"max_depth {splits}",
                        lambda: STreeDSurvivalAnalysis(max_depth=splits, min_leaf_node_size=args.leaf_size,
                                                       time_limit=args.time_limit), False))
    return entries


def survival_at(model, X, times):
    if isinstance(model, KaplanMeier):
        return model.survival(X, times)
    curves = model.predict_survival_function(X, return_array=True)
    return at_times(np.asarray(model.unique_times_), np.asarray(curves), times)


def leaf_count(model):
    """Leaves of a tree; the mean over the trees of a forest."""
    if isinstance(model, (tovik.SurvivalTree, KaplanMeier)):
        return model.n_leaves_
    if hasattr(model, "estimators_"):
        return float(np.mean([tree.tree_.n_leaves for tree in model.estimators_]))
    if hasattr(model, "get_n_leaves"):
        return model.get_n_leaves()
    return model.tree_.n_leaves


def scored(model, features_test, y_train, y_test, times):
    """(test IBS, C-index, leaves) of a fitted model."""
    ibs = tovik.integrated_brier_score(y_train, y_test, survival_at(model, features_test, times), times)
    cindex = tovik.concordance_index_censored(y_test["event"], y_test["time"], model.predict(features_test))[0]
    return ibs, cindex, leaf_count(model)


def timed_fit(model, X, y):
    """The model fitted, with the wall and CPU seconds it took."""
    start, start_cpu = time.perf_counter(), time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    return model, time.perf_counter() - start, time.process_time() - start_cpu


def path_rows(args, X_train, y_train, X_test, y_test, P_train, P_test, times):
    """Rows read off the regularization path of the training part: our trees at equal leaf counts
    beside the peers', at fractions of the single leaf's loss, and as SurvivalTreeCV chooses them."""
    from sksurv.tree import SurvivalTree as GreedyTree

    from tovik.selection import _select

    splits = args.depth - 1
    paths = []
    for thresholds in args.max_thresholds if "path" in args.models else []:
        for label, horizon in horizon_settings(args):
            shown = "" if args.max_thresholds == [15] else f", max_thresholds {thresholds or 'all'}"
            template = tovik.SurvivalTree(max_depth=splits, min_samples_leaf=args.leaf_size, max_thresholds=thresholds,
                                          time_limit=args.time_limit, **horizon)
            path, seconds, cpu = timed_fit(PathFit(template), X_train, y_train)
            paths.append((shown + label, template, path.path_, seconds, cpu))
    rows = []
    for k in args.leaves:
        for label, _, path, seconds, cpu in paths:
            tree = max((t for t in path if t.n_leaves <= k), key=lambda t: t.n_leaves)
            rows.append((("tovik", f"path, at most {k} leaves{label}"),
                         (*scored(tree.estimator, X_test, y_train, y_test, times), seconds, cpu)))
        if "greedy" in args.models:
            greedy, seconds, cpu = timed_fit(GreedyTree(max_depth=splits, min_samples_leaf=args.leaf_size,
                                                        max_leaf_nodes=k, random_state=args.seed), P_train, y_train)
            rows.append((("sksurv SurvivalTree", f"max_depth {splits}, max_leaf_nodes {k}"),
                         (*scored(greedy, P_test, y_train, y_test, times), seconds, cpu)))
        if "pystreed" in args.models:
            peer, seconds, cpu = timed_fit(optimal_peer()(max_depth=splits, max_num_nodes=k - 1,
                                                          min_leaf_node_size=args.leaf_size,
                                                          time_limit=args.time_limit), P_train, y_train)
            rows.append((("pystreed", f"max_depth {splits}, max_num_nodes {k - 1}"),
                         (*scored(peer, P_test, y_train, y_test, times), seconds, cpu)))
    for label, _, path, seconds, cpu in paths:
        single_leaf_loss = path[0].loss
        for fraction in args.fractions:
            tree = path.tree_at(fraction * single_leaf_loss)
            rows.append((("tovik", f"λ = {fraction:g} × single-leaf loss{label}"),
                         (*scored(tree.estimator, X_test, y_train, y_test, times), seconds, cpu)))
    if args.cv:
        for label, template, path, path_seconds, path_cpu in paths:
            search = tovik.SurvivalTreeCV(estimator=template, regularizations=path.regularizations,
                                          cv=KFold(5, shuffle=True, random_state=args.seed))
            search, seconds, cpu = timed_fit(search, X_train, y_train)
            for rule in ("one_standard_error", "best"):
                chosen = search.regularizations_[_select(search.cv_results_, search.regularizations_, rule)]
                rows.append((("tovik SurvivalTreeCV", f"selection {rule}{label}"),
                             (*scored(path.tree_at(chosen).estimator, X_test, y_train, y_test, times),
                              seconds + path_seconds, cpu + path_cpu)))
    return rows


class PathFit:
    """The regularization path of a training part, fitted as a model is."""

    def __init__(self, template):
        self.template = template

    def fit(self, X, y):
        self.path_ = tovik.regularization_path(X, y, estimator=self.template)
        return self


def read_table(path, args):
    """Features and target of a data set: a CSV file, or the synthetic table."""
    if str(path) == "synthetic":
        sys.path.insert(0, str(ROOT / "benchmark"))
        from bench_raw import synthetic_table

        frame = synthetic_table(rows=args.synthetic_rows)
        return frame.drop(columns=["event", "time"]), tovik.Surv.from_arrays(frame["event"], frame["time"])
    return read_data(str(path))


def holdout_splits(X, y, splits, seed):
    """Random 2/3–1/3 splits of the rows: (X_train, y_train, X_test, y_test) for each, the test rows
    kept to those before the last training time (where a held-out score is defined)."""
    rng = np.random.default_rng(seed)
    for _ in range(splits):
        order = rng.permutation(len(y))
        cut = 2 * len(y) // 3
        train, test = order[:cut], order[cut:]
        X_train, X_test = X.iloc[train].reset_index(drop=True), X.iloc[test].reset_index(drop=True)
        y_train, y_test = y[train], y[test]
        keep = y_test["time"] < y_train["time"].max()
        yield X_train, y_train, X_test[keep].reset_index(drop=True), y_test[keep]


def evaluate(path, args):
    X, y = read_table(path, args)
    rows = {}
    for X_train, y_train, X_test, y_test in holdout_splits(X, y, args.splits, args.seed):
        P_train, P_test = peer_features(X_train, X_test)
        times = evaluation_times(y_train, y_test)
        for name, settings, factory, raw in models(args):
            features_train, features_test = (X_train, X_test) if raw else (P_train, P_test)
            model, elapsed, cpu = timed_fit(factory(), features_train, y_train)
            rows.setdefault((name, settings), []).append(
                (*scored(model, features_test, y_train, y_test, times), elapsed, cpu))
        if args.leaves or args.fractions or args.cv:
            for key, result in path_rows(args, X_train, y_train, X_test, y_test, P_train, P_test, times):
                rows.setdefault(key, []).append(result)
    return rows


def spread(values, digits):
    values = np.asarray(values, dtype=float)
    return f"{values.mean():.{digits}f} ± {values.std():.{digits}f}"


def machine():
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return f"commit {commit}, {platform.machine()} with {os.cpu_count()} cores, Python {platform.python_version()}"


def main():
    args = arguments()
    paths = [pathlib.Path(p) for p in args.data] or [ROOT / "test" / "data" / n for n in DATA_SETS
                                                    if (ROOT / "test" / "data" / n).exists()]
    if args.synthetic_rows:
        paths.append(pathlib.Path("synthetic"))
    print(f"Hold-out comparison: {args.splits} random 2/3–1/3 splits (seed {args.seed}), depth budget {args.depth} "
          f"(root included), at least {args.leaf_size} samples per leaf; {machine()}.")
    print("IBS: integrated Brier score on the test part (trapezoid over the 10th, 15th, ..., 90th test-time "
          "percentiles, lower is better); C-index: Harrell's concordance of the risk scores (higher is better). "
          "Mean ± standard deviation. Rows read off a regularization path show the path's time.\n")
    print("| data set | model | settings | test IBS | C-index | leaves | fit time (s) | CPU time (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for path in paths:
        shown = f"synthetic ({args.synthetic_rows} rows)" if str(path) == "synthetic" else path.name
        for (name, settings), results in evaluate(path, args).items():
            ibs, cindex, leaves, seconds, cpu = zip(*results)
            print(f"| {shown} | {name} | {settings} | {spread(ibs, 4)} | {spread(cindex, 3)} | "
                  f"{np.mean(leaves):.1f} | {spread(seconds, 2)} | {spread(cpu, 2)} |", flush=True)


if __name__ == "__main__":
    main()
