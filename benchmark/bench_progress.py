#!/usr/bin/env python3
"""How far a search stopped by its time limit has come: the gap and the returned tree at fractions of a full run.

For each case the fit is first run twice without a time limit, then with time limits at 10, 25, 50, 75 and 95 %
of the quicker one's wall time, each fit in a fresh child process (`tovik.SurvivalTree` with one worker). For every
fit it prints the status, the returned tree's objective, its excess over the optimum (relative to the optimum), the
upper bound that the last progress report of the fit gave (the progress function's, a few times a second) and its
excess over the optimum, the proven lower bound, the gap relative to the objective, (objective - lower bound) /
objective (the package's `gap_` is its numerator), and the machine's load average as the fit ended.

    PYTHONPATH=build/python:python python3 benchmark/bench_progress.py [--cases pbc_coarse:5 raw_pbc:5 ...]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "test" / "data"
sys.path.insert(0, str(HERE))

FRACTIONS = (0.10, 0.25, 0.50, 0.75, 0.95)
# data:depth budget (max_depth is one less)
DEFAULT_CASES = ["pbc_coarse:4", "pbc_coarse:5", "lung_coarse:6", "pbc_coarse:6", "synthetic_coarse_3000:4",
                 "synthetic_coarse_3000:5", "raw_pbc:5", "raw_synthetic_3000:5"]


def load_frame(name):
    """The table a case names: a bundled CSV, or the synthetic generator's table (coarse or raw) of n rows."""
    import pandas as pd

    if name.startswith("synthetic_coarse_"):
        from coarse_synthetic import coarse_table

        return coarse_table(rows=int(name.rsplit("_", 1)[1]), bins=6, seed=0)
    if name.startswith("raw_synthetic_"):
        from bench_raw import synthetic_table

        return synthetic_table(rows=int(name.rsplit("_", 1)[1]), seed=0)
    file_name = (name[len("raw_"):] if name.startswith("raw_") else name) + ".csv"
    return pd.read_csv(DATA / file_name, na_values=["NA"], keep_default_na=False)


def child(task):
    """Fits one tree as the task says and prints what the fit reports, as JSON."""
    import time
    import warnings

    import tovik
    import tovik.estimator

    reports = []

    class Recording(tovik.estimator.SearchProgress):
        """The fit's progress function, keeping the upper bound of every report."""

        def __call__(self, elapsed, lower_bound, upper_bound):
            reports.append(upper_bound)
            return super().__call__(elapsed, lower_bound, upper_bound)

    tovik.estimator.SearchProgress = Recording
    frame = load_frame(task["data"])
    X = frame.drop(columns=["event", "time"])
    y = tovik.Surv.from_arrays(frame["event"].to_numpy().astype(bool), frame["time"].to_numpy())
    model = tovik.SurvivalTree(max_depth=task["depth"] - 1, regularization=task["regularization"],
                               time_limit=task["time_limit"])
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    wall = time.perf_counter() - start
    reported = reports[-1] if reports else model.greedy_objective_
    print(json.dumps({"wall": wall, "status": model.status_, "objective": model.objective_, "reported": reported,
                      "lower": model.lower_bound_, "greedy": model.greedy_objective_,
                      "leaves": model.n_leaves_, "load": os.getloadavg()[0]}))


def run(task):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
        json.dump(task, handle)
    try:
        output = subprocess.run([sys.executable, __file__, "--child", handle.name], capture_output=True, text=True,
                                check=True).stdout
    finally:
        os.unlink(handle.name)
    return json.loads(output.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", nargs="+", default=DEFAULT_CASES, help="data:depth_budget")
    parser.add_argument("--regularization", type=float, default=0.001)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(json.loads(pathlib.Path(arguments.child).read_text()))
        return

    print("| case | depth budget | limit | fit wall (s) | status | objective | above optimum | last reported upper bound "
          "| above optimum | lower bound | gap | greedy | leaves | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in arguments.cases:
        data, depth = case.split(":")
        task = {"data": data, "depth": int(depth), "regularization": arguments.regularization, "time_limit": 0}
        # the quicker of two unlimited fits: the machine's load can only slow a fit down
        full = min((run(task) for _ in range(2)), key=lambda fit: fit["wall"])
        optimum = full["objective"]
        fits = [("none", full)]
        for fraction in FRACTIONS:
            fits.append((f"{fraction:.0%}", run(dict(task, time_limit=fraction * full["wall"]))))
        for limit, fit in fits:
            gap = max(fit["objective"] - fit["lower"], 0.0) / fit["objective"]
            print(f"| {data} | {depth} | {limit} | {fit['wall']:.2f} | {fit['status']} | {fit['objective']:.6f} "
                  f"| {(fit['objective'] - optimum) / optimum:.2%} | {fit['reported']:.6f} "
                  f"| {(fit['reported'] - optimum) / optimum:.2%} | {fit['lower']:.6f} | {gap:.3f} "
                  f"| {fit['greedy']:.6f} | {fit['leaves']} | {fit['load']:.1f} |", flush=True)


if __name__ == "__main__":
    main()
