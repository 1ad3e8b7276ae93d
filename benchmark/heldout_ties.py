#!/usr/bin/env python3
"""How much the choice among tied optimal trees moves the held-out score.

On each data set and each of five random 2/3–1/3 splits (the splits of scripts/compare.py), it fits
``SurvivalTree`` on the training part with ``model_limit`` trees, keeps those whose objective equals the
optimum (up to the trainer's rounding) and scores each of them on the test part, every leaf predicting the
Kaplan–Meier curve of its training rows. It prints, per data set, how many splits had ties, the mean number
of tied trees, and the mean (over splits) of the held-out integrated Brier score of the tree the package
returns, of the best and of the worst tied tree.

    PYTHONPATH=build/python:python python3 benchmark/heldout_ties.py [DATA.csv ...] [--regularization auto]
"""

import argparse
import pathlib
import sys
import warnings

import numpy as np

import tovik
from tovik._columns import column_values
from tovik.cli import read_data
from tovik.nonparametric import kaplan_meier
from tovik.tree import route

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from compare import DATA_SETS, at_times, evaluation_times, holdout_splits  # noqa: E402


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="*", help="CSV files (default: the bundled ones)")
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--max-depth", type=int, default=3, help="levels of splits")
    parser.add_argument("--regularization", default="auto")
    parser.add_argument("--model-limit", type=int, default=20, help="most tied trees returned")
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args()
    if arguments.regularization != "auto":
        arguments.regularization = float(arguments.regularization)
    return arguments


def leaf_ids(model, node, X):
    columns = [(kind, column_values(X[name], kind)) for name, kind in zip(model.feature_names_in_, model.feature_kinds_)]
    return route(node, columns, len(X))


def held_out_score(model, node, X_train, y_train, X_test, y_test, times):
    """Test IBS of one tree: each leaf predicts the Kaplan–Meier curve of its training rows."""
    train_leaves, test_leaves = leaf_ids(model, node, X_train), leaf_ids(model, node, X_test)
    grid = np.unique(y_train["time"])
    curves = {leaf: kaplan_meier(y_train["event"][train_leaves == leaf], y_train["time"][train_leaves == leaf], grid)
              for leaf in np.unique(train_leaves)}
    survival = np.array([curves[leaf] for leaf in test_leaves])
    return tovik.integrated_brier_score(y_train, y_test, at_times(grid, survival, times), times)


def main():
    args = arguments()
    paths = [pathlib.Path(p) for p in args.data] or [ROOT / "test" / "data" / name for name in DATA_SETS]
    print(f"Tied optimal trees: max_depth {args.max_depth}, regularization {args.regularization}, "
          f"up to {args.model_limit} trees, {args.splits} splits (seed {args.seed}).\n")
    print("| data set | splits with ties | tied trees (mean) | test IBS: returned | best tied | worst tied |")
    print("|---|---|---|---|---|---|")
    for path in paths:
        X, y = read_data(str(path))
        counts, returned, best, worst = [], [], [], []
        for X_train, y_train, X_test, y_test in holdout_splits(X, y, args.splits, args.seed):
            times = evaluation_times(y_train, y_test)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model = tovik.SurvivalTree(max_depth=args.max_depth, regularization=args.regularization,
                                           model_limit=args.model_limit).fit(X_train, y_train)
            objectives = [sum(leaf.loss + leaf.complexity for leaf in tovik.tree.leaves(node)) for node in model._nodes]
            tied = [node for node, objective in zip(model._nodes, objectives)
                    if objective <= objectives[0] + 1e-5 * abs(objectives[0])]
            scores = [held_out_score(model, node, X_train, y_train, X_test, y_test, times) for node in tied]
            counts.append(len(tied))
            returned.append(scores[0])
            best.append(min(scores))
            worst.append(max(scores))
        print(f"| {path.name} | {sum(c > 1 for c in counts)} of {len(counts)} | {np.mean(counts):.1f} | "
              f"{np.mean(returned):.4f} | {np.mean(best):.4f} | {np.mean(worst):.4f} |", flush=True)


if __name__ == "__main__":
    main()
