#!/usr/bin/env python3
"""The search with and without a time horizon for the loss, side by side.

For each bundled coarse data set, depth budget and regularization it trains the native module on the CSV
text as it is (no horizon) and with ``time_horizon`` at percentiles of the data's times, each training in a
fresh child process, the settings taking turns, ``--repeat`` times over; it prints a Markdown table with the
least CPU and wall time of the search (measured around ``fit`` alone), the points of the loss's time grid,
the objective and the status of each.

    PYTHONPATH=build/python:python python3 benchmark/bench_horizon.py [--data NAME ...] [--depths 4 5]
        [--regularization 0.01 0.001] [--percentiles 90 80] [--repeat 5] [--workers 1]
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "test" / "data"
COARSE_DATA = ["veteran_coarse.csv", "lung_coarse.csv", "gbsg_coarse.csv", "pbc_coarse.csv"]

# Runs in the child: one training, its CPU and wall time around fit, and the trainer's outcome.
CHILD = """
import json, sys, time, libtovik
settings, path = json.loads(sys.argv[1]), sys.argv[2]
text = open(path).read()
libtovik.configure(json.dumps(settings))
wall, cpu = time.perf_counter(), time.process_time()
libtovik.fit(text)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps({"wall": wall, "cpu": cpu, "objective": libtovik.upper_bound(), "status": libtovik.status()}))
"""


def times_of(path):
    """The survival times of a CSV file whose last column is the time, as the module keeps them."""
    lines = path.read_text().splitlines()[1:]
    return np.array([float(line.rsplit(",", 1)[1]) for line in lines], dtype=np.float32).astype(float)


def grid_points(times, horizon):
    """Points of the loss's time grid: the distinct times up to the horizon, and the horizon itself."""
    if horizon is None:
        return np.unique(times).size
    kept = np.unique(times[times <= horizon])
    return kept.size + (0 if horizon in kept else 1)


def train(path, settings):
    completed = subprocess.run([sys.executable, "-c", CHILD, json.dumps(settings), str(path)],
                               capture_output=True, text=True, check=True)
    return json.loads(completed.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", nargs="+", default=COARSE_DATA, help="data sets of test/data")
    parser.add_argument("--depths", nargs="+", type=int, default=[4, 5], help="depth budgets")
    parser.add_argument("--regularization", nargs="+", type=float, default=[0.01, 0.001], help="cost of every leaf")
    parser.add_argument("--percentiles", nargs="+", type=float, default=[90, 80],
                        help="horizons, as percentiles of the data's times")
    parser.add_argument("--repeat", type=int, default=5, help="trainings of each setting, taking turns")
    parser.add_argument("--workers", type=int, default=1, help="search threads")
    args = parser.parse_args()

    print("| data | depth budget | λ | horizon | grid points | CPU (s) | wall (s) | CPU / no horizon | objective "
          "| status |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in args.data:
        path = DATA / name
        times = times_of(path)
        horizons = [(None, "none")] + [(float(np.percentile(times, q)), f"q{q:g}") for q in args.percentiles]
        for depth in args.depths:
            for regularization in args.regularization:
                base = {"depth_budget": depth, "regularization": regularization, "worker_limit": args.workers,
                        "time_limit": 0, "memory_limit": 0}
                runs = {label: [] for _, label in horizons}
                print(f"training {name} at depth budget {depth}, λ {regularization}", file=sys.stderr, flush=True)
                for _ in range(args.repeat):
                    for horizon, label in horizons:
                        runs[label].append(train(path, {**base, "time_horizon": horizon or 0.0}))
                reference_cpu = min(run["cpu"] for run in runs["none"])
                for horizon, label in horizons:
                    cpu = min(run["cpu"] for run in runs[label])
                    wall = min(run["wall"] for run in runs[label])
                    last = runs[label][-1]
                    shown = "none" if horizon is None else f"{label} = {horizon:g}"
                    print(f"| {name} | {depth} | {regularization:g} | {shown} | {grid_points(times, horizon)} | "
                          f"{cpu:.3f} | {wall:.3f} | {cpu / reference_cpu:.2f} | {last['objective']:.7f} | "
                          f"{last['status']} |", flush=True)


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)", file=sys.stderr)
