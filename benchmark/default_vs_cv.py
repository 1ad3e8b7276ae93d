#!/usr/bin/env python3
"""Does the default penalty find the structure that cross-validation finds?

On every bundled data set (all rows), it fits ``SurvivalTree()`` with the package's defaults and
``SurvivalTreeCV`` over the regularization path of the same settings (5 shuffled folds), and prints
the leaves of the default tree beside those of the tree each selection rule chooses.

    PYTHONPATH=build/python:python python3 benchmark/default_vs_cv.py [DATA.csv ...] [--seed S]
"""

import argparse
import pathlib
import sys
import warnings

from sklearn.model_selection import KFold

import tovik
from tovik.cli import read_data
from tovik.selection import _select

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from compare import DATA_SETS  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="*", help="CSV files (default: the bundled ones)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the folds")
    args = parser.parse_args()
    paths = [pathlib.Path(p) for p in args.data] or [ROOT / "test" / "data" / name for name in DATA_SETS]
    print(f"Default tree against SurvivalTreeCV (5 shuffled folds, seed {args.seed}) on all the rows; "
          f"defaults {tovik.SurvivalTree().get_params()}\n")
    print("| data set | default λ | default leaves | CV leaves (one standard error) | CV leaves (best mean) |")
    print("|---|---|---|---|---|")
    for path in paths:
        X, y = read_data(str(path))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            default = tovik.SurvivalTree().fit(X, y)
            search = tovik.SurvivalTreeCV(cv=KFold(5, shuffle=True, random_state=args.seed)).fit(X, y)
        chosen = {rule: search.path_.tree_at(search.regularizations_[_select(search.cv_results_,
                                                                             search.regularizations_, rule)])
                  for rule in ("one_standard_error", "best")}
        print(f"| {path.name} | {default.regularization_:.5f} | {default.n_leaves_} | "
              f"{chosen['one_standard_error'].n_leaves} | {chosen['best'].n_leaves} |", flush=True)


if __name__ == "__main__":
    main()
