#!/usr/bin/env python3
"""Regularization paths and cross-validation on a synthetic table, with the package's defaults.

Runs ``tovik.regularization_path`` and ``tovik.SurvivalTreeCV`` (5 folds, ``n_jobs=1``) on the raw
benchmark's synthetic table of mixed columns (fixed seed; 8,000 rows by default) and prints a Markdown
table: rows, trees on the path, trainings spent, wall and CPU seconds, and the peak memory. Each
measurement runs in a fresh child process of this small parent (standard library only), so that the
peak memory (``ru_maxrss``) is that run's own; with ``--repeat`` every task runs that many times,
alternated, and the minimum is printed.

    PYTHONPATH=build/python:python python3 benchmark/bench_path.py [--rows 8000 ...] [--what path cv]
        [--max-depth 3] [--repeat 1]
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def run_child(task, result_path):
    from bench_raw import synthetic_table

    import tovik

    frame = synthetic_table(rows=task["rows"])
    X, y = frame.drop(columns=["event", "time"]), tovik.Surv.from_dataframe("event", "time", frame)
    template = tovik.SurvivalTree(max_depth=task["max_depth"])
    wall, cpu = time.perf_counter(), time.process_time()
    if task["what"] == "path":
        path = tovik.regularization_path(X, y, estimator=template)
        trees, fits = len(path), path.n_fits
    else:
        search = tovik.SurvivalTreeCV(estimator=template, cv=5, n_jobs=1).fit(X, y)
        trees, fits = len(search.path_), search.path_.n_fits
    result = {"trees": trees, "fits": fits, "wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}
    pathlib.Path(result_path).write_text(json.dumps(result))


def measure(task):
    with tempfile.TemporaryDirectory() as directory:
        result_path = pathlib.Path(directory) / "result.json"
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        subprocess.run([sys.executable, __file__, "--child", json.dumps(task), str(result_path)], check=True)
        result = json.loads(result_path.read_text())
        # the children's peak is the largest of any child so far: only a run that raised it is read exactly
        result["peak_mib"] = max(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before) / 1024
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", nargs="+", type=int, default=[8000], help="rows of the synthetic table")
    parser.add_argument("--what", nargs="+", choices=["path", "cv"], default=["path", "cv"])
    parser.add_argument("--max-depth", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=1, help="runs per task, alternated; the minimum is kept")
    parser.add_argument("--child", nargs=2, metavar=("TASK", "RESULT"), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        run_child(json.loads(arguments.child[0]), arguments.child[1])
        return
    tasks = [{"rows": rows, "what": what, "max_depth": arguments.max_depth}
             for rows in arguments.rows for what in arguments.what]
    best = {}
    for _ in range(arguments.repeat):
        for index, task in enumerate(tasks):
            result = measure(task)
            kept = best.get(index)
            best[index] = result if kept is None or result["wall"] < kept["wall"] else kept
    print("| rows | run | max_depth | trees | trainings | wall s | CPU s | peak MiB |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for index, task in enumerate(tasks):
        result = best[index]
        print(f"| {task['rows']:,} | {task['what']} | {task['max_depth']} | {result['trees']} | {result['fits']} "
              f"| {result['wall']:.1f} | {result['cpu']:.1f} | {result['peak_mib']:.0f} |")


if __name__ == "__main__":
    main()
