#!/usr/bin/env python3
"""How well a fit keeps its time and memory limits, from the first byte of data to the returned tree.

The tables are resamples of the bundled pbc table: rows drawn with replacement (NumPy ``default_rng(0)``),
then the three lab columns bili, albumin and protime multiplied by exp(N(0, 0.02)), so that nearly every
value is distinct and keeping every threshold makes about one binary feature per row and lab column. The
cases, fitted with ``tovik.SurvivalTree`` from a DataFrame:

- ``every_threshold``: 20,000 rows, every threshold (max_thresholds=0), regularization 0.001, 10 s;
- ``memory_2048``: the same at 30,000 rows with memory_limit=2048;
- ``package_limits``: the same at 50,000 rows with the package's limits (55 s, half of the memory);
- ``short_limits``: 7,871 rows, depth budget 5, package defaults otherwise, limits of 0.05, 0.1 and 0.2 s;
- ``deep``: 190 rows, depth budget 8, package defaults otherwise, limits of 11, 16 and 21 s.

Every fit runs in a fresh child process of this small parent (standard library only), which prints the
fit's wall and CPU time (CPU of all the child's threads during the fit), how far the wall time passed the
time limit, the child's peak resident memory (ru_maxrss) and its growth during the fit beyond the memory
the child held before it, the status, the outcome (a tree, or the exception's type) and the machine's load
average over the last minute as the fit ended (runnable jobs on its 2 cores, this one included). A child's address
space is capped (``--cap-gib``, 12 by default), so that a fit that ignores its memory limit cannot take the
machine's memory from everything else.

    PYTHONPATH=build/python:python python3 benchmark/bench_limits.py [--cases NAME ...] [--repeat N]
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
LAB_COLUMNS = ["bili", "albumin", "protime"]

EVERY_THRESHOLD = {"max_thresholds": 0, "regularization": 0.001, "time_limit": 10}
CASES = {
    "every_threshold": [(20_000, EVERY_THRESHOLD)],
    "memory_2048": [(30_000, {**EVERY_THRESHOLD, "memory_limit": 2048})],
    "package_limits": [(50_000, {"max_thresholds": 0, "regularization": 0.001})],
    "short_limits": [(7_871, {"max_depth": 4, "time_limit": limit}) for limit in (0.05, 0.1, 0.2)],
    "deep": [(190, {"max_depth": 7, "time_limit": limit}) for limit in (11, 16, 21)],
}


def resampled_pbc(rows, seed=0):
    """The pbc table resampled to `rows` rows, with noise on the lab columns (see the module's text)."""
    import numpy as np
    import pandas as pd

    frame = pd.read_csv(ROOT / "test" / "data" / "pbc.csv", keep_default_na=False, na_values=["NA"])
    rng = np.random.default_rng(seed)
    sample = frame.iloc[rng.integers(0, len(frame), rows)].reset_index(drop=True)
    for name in LAB_COLUMNS:
        sample[name] = sample[name] * np.exp(rng.normal(0.0, 0.02, rows))
    return sample


def resident_mib():
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / 2**20


# --------------------------------------------------------------------------- child side


def run_child(task, result_path):
    import warnings

    import tovik

    frame = resampled_pbc(task["rows"])
    model = tovik.SurvivalTree(**task["settings"])
    before = resident_mib()
    outcome = "tree"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        wall, cpu = time.perf_counter(), time.process_time()
        try:
            model.fit(frame, duration_col="time", event_col="event")
        except MemoryError as error:
            outcome = f"MemoryError: {error}"
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result = {"wall": wall, "cpu": cpu, "peak_mib": peak, "growth_mib": peak - before, "outcome": outcome,
              "status": getattr(model, "status_", None), "leaves": getattr(model, "n_leaves_", None),
              "search_time": getattr(model, "training_time_", None),
              "warnings": sorted({w.category.__name__ for w in caught})}
    pathlib.Path(result_path).write_text(json.dumps(result))


# --------------------------------------------------------------------------- parent side


def measure(task, cap_gib):
    def cap():
        limit = int(cap_gib * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryDirectory() as directory:
        result_path = pathlib.Path(directory) / "result.json"
        completed = subprocess.run([sys.executable, __file__, "--child", json.dumps(task), result_path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False,
                                   preexec_fn=cap)
        if completed.returncode != 0:
            lines = completed.stderr.strip().splitlines()
            return {"error": lines[-1] if lines else f"exit status {completed.returncode}"}
        return json.loads(result_path.read_text())


def table_row(name, task, result):
    settings = ", ".join(f"{key}={value}" for key, value in task["settings"].items())
    head = f"| {name} | {task['rows']} | {settings} |"
    if "error" in result:
        return head + f" | | | | | | failed: {result['error'][:200]} |"
    limit = task["settings"].get("time_limit", 55)
    late = result["wall"] - limit
    outcome = result["outcome"] if result["outcome"] != "tree" else f"tree, {result['leaves']} leaves"
    if result["warnings"]:
        outcome += f" ({', '.join(result['warnings'])})"
    status = "" if result["status"] is None else result["status"]
    return head + (f" {result['wall']:.2f} | {late:+.2f} | {result['cpu']:.2f} | {result['peak_mib']:.0f} | "
                   f"{result['growth_mib']:.0f} | {status} | {outcome[:300]} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", nargs="+", choices=list(CASES), default=list(CASES))
    parser.add_argument("--repeat", type=int, default=1, help="fits of each case")
    parser.add_argument("--cap-gib", type=float, default=12.0, help="address space of a child, GiB")
    parser.add_argument("--child", nargs=2, metavar=("TASK", "RESULT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(json.loads(args.child[0]), args.child[1])
        return

    print("| case | rows | settings | fit wall (s) | past time limit (s) | fit CPU (s) | peak (MiB) "
          "| growth in fit (MiB) | status | outcome | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.cases:
        for rows, settings in CASES[name]:
            for _ in range(args.repeat):
                task = {"rows": rows, "settings": settings}
                print(f"fitting {name}: {rows} rows, {settings}", file=sys.stderr, flush=True)
                result = measure(task, args.cap_gib)
                # the machine's load over the last minute, as the fit ends: other jobs' share of the cores
                print(table_row(name, task, result) + f" {os.getloadavg()[0]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
