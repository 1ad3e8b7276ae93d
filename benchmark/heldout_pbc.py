#!/usr/bin/env python3
"""Our default tree against a greedy tree on the training objective and on held-out data.

On each random 2/3–1/3 split of scripts/compare.py it fits ``SurvivalTree()`` (the package's defaults, raw
data), scikit-survival's greedy ``SurvivalTree(max_depth=3, min_samples_leaf=20)`` (median-filled numbers,
one-hot text, as scripts/compare.py gives the peers) and our optimal tree with at most the greedy tree's
leaf count (read off the regularization path). Every leaf of the three partitions predicts the
Kaplan–Meier curve of its training rows, so the partitions alone differ. For each it prints

- the training loss up to the default horizon (what the search minimises, without the penalty),
- the training objective (that loss plus the default penalty per leaf),
- the training loss over the whole follow-up,
- the in-sample score: the held-out score's integrated Brier score computed on the training rows, over
  the 10th–90th percentiles of their times,
- the test integrated Brier score (scripts/compare.py's),

and, over the splits, the means and on how many splits our tree is below the greedy one. The losses are
those of the exhaustive reference search's ``Survival`` (test/python/reference.py), which equal the
trainer's.

    PYTHONPATH=build/python:python python3 benchmark/heldout_pbc.py [DATA.csv] [--splits 10] [--seed 1] [--trees]
"""

import argparse
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

import tovik
from tovik.cli import read_data

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "test" / "python"))
from compare import at_times, evaluation_times, holdout_splits, peer_features  # noqa: E402
from reference import Survival  # noqa: E402

MEASURES = ("loss to horizon", "objective", "loss, whole follow-up", "in-sample score", "test IBS", "leaves")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", default=str(ROOT / "test" / "data" / "pbc.csv"))
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--trees", action="store_true", help="print both trees of every split")
    return parser.parse_args()


def kaplan_meier_score(leaf_train, leaf_scored, y_train, y_scored, times):
    """Integrated Brier score on ``y_scored`` when every leaf predicts the Kaplan–Meier curve of its
    training rows (censoring weights from the training rows)."""
    grid = np.unique(y_train["time"])
    curves = {}
    for leaf in np.unique(leaf_train):
        rows = leaf_train == leaf
        curves[leaf] = tovik.nonparametric.kaplan_meier(y_train["event"][rows], y_train["time"][rows], grid)
    survival = np.vstack([at_times(grid, curves[leaf][None, :], times)[0] for leaf in leaf_scored])
    return tovik.integrated_brier_score(y_train, y_scored, survival, times)


def training_loss(leaf_train, y_train, horizon):
    survival = Survival(y_train["time"], y_train["event"], horizon=horizon)
    return sum(survival.leaf_loss(np.flatnonzero(leaf_train == leaf)) for leaf in np.unique(leaf_train))


def measures(leaf_train, leaf_test, y_train, y_test, penalty, horizon):
    loss = training_loss(leaf_train, y_train, horizon)
    leaves = len(np.unique(leaf_train))
    return (loss, loss + penalty * leaves, training_loss(leaf_train, y_train, None),
            kaplan_meier_score(leaf_train, leaf_train, y_train, y_train, evaluation_times(y_train, y_train)),
            kaplan_meier_score(leaf_train, leaf_test, y_train, y_test, evaluation_times(y_train, y_test)), leaves)


def peer_names(train, test):
    """The column names of ``peer_features``' encoding, in its order."""
    both = pd.concat([train, test])
    for name in both.columns:
        numbers = pd.to_numeric(both[name], errors="coerce")
        if numbers.notna().sum() == both[name].notna().sum():
            both[name] = numbers
    return list(pd.get_dummies(both).columns)


def shown(measure, value):
    return f"{measure} {value:.1f}" if measure == "leaves" else f"{measure} {value:.4f}"


def greedy_text(model, names):
    tree, lines = model.tree_, []

    def visit(node, depth):
        if tree.children_left[node] == -1:
            lines.append("    " * depth + f"leaf: {int(tree.n_node_samples[node])} samples")
            return
        lines.append("    " * depth + f"if {names[tree.feature[node]]} <= {tree.threshold[node]:.6g}:")
        visit(tree.children_left[node], depth + 1)
        lines.append("    " * depth + "else:")
        visit(tree.children_right[node], depth + 1)

    visit(0, 0)
    return "\n".join(lines)


def main():
    args = arguments()
    from sksurv.tree import SurvivalTree as GreedyTree

    warnings.simplefilter("ignore")
    X, y = read_data(args.data)
    rows = {"ours": [], "greedy": [], "ours, greedy's leaves": []}
    for split, (X_train, y_train, X_test, y_test) in enumerate(holdout_splits(X, y, args.splits, args.seed)):
        P_train, P_test = peer_features(X_train, X_test)
        greedy = GreedyTree(max_depth=3, min_samples_leaf=20, random_state=args.seed).fit(P_train, y_train)
        ours = tovik.SurvivalTree().fit(X_train, y_train)
        path = tovik.regularization_path(X_train, y_train, estimator=tovik.SurvivalTree())
        equal = max((tree for tree in path if tree.n_leaves <= greedy.tree_.n_leaves),
                    key=lambda tree: tree.n_leaves).estimator
        penalty, horizon = ours.regularization_, ours.horizon_
        partitions = {
            "ours": (ours.apply(X_train), ours.apply(X_test)),
            "greedy": (greedy.apply(P_train.astype(np.float32)), greedy.apply(P_test.astype(np.float32))),
            "ours, greedy's leaves": (equal.apply(X_train), equal.apply(X_test)),
        }
        print(f"split {split}: penalty {penalty:.5f}, horizon {horizon:g}")
        for name, (leaf_train, leaf_test) in partitions.items():
            rows[name].append(measures(leaf_train, leaf_test, y_train, y_test, penalty, horizon))
            print(f"  {name:22s}" + "  ".join(shown(m, v) for m, v in zip(MEASURES, rows[name][-1])))
        if args.trees:
            print(ours.export_text())
            print("greedy tree:")
            print(greedy_text(greedy, peer_names(X_train, X_test)))
    print(f"\n{args.data}, seed {args.seed}, {args.splits} splits: mean over the splits")
    greedy = np.array(rows["greedy"])
    for name, values in rows.items():
        values = np.array(values)
        below = (values < greedy).sum(axis=0)
        print(f"  {name:22s}" + "  ".join(
            shown(m, v) + ("" if name == "greedy" else f" (below greedy on {b})")
            for m, v, b in zip(MEASURES, values.mean(axis=0), below)))


if __name__ == "__main__":
    main()
