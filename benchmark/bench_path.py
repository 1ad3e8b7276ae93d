#!/usr/bin/env python3
"""Regularization paths and cross-validation on a synthetic table, with the package's defaults.

Runs ``tovik.regularization_path`` and ``tovik.SurvivalTreeCV`` (5 folds, ``n_jobs=1``) on the raw
benchmark's synthetic table of mixed columns (fixed seed; 8,000 rows by default) and prints a Markdown
table: rows, trees on the path, trainings spent, wall and CPU seconds, and the peak memory. Each
measurement runs in a fresh child process of this small parent (standard library only), which reports
its own peak memory (``ru_maxrss``); with ``--repeat`` every task runs that many times,
alternated, and the minimum is printed. ``--builds`` names build directories (each with the native
module in ``python/``) and ``--packages`` directories holding the ``tovik`` package, to compare side by
side: every task runs on each build with each package in turn.

    PYTHONPATH=build/python:python python3 benchmark/bench_path.py [--rows 8000 ...] [--what path cv]
        [--max-depth 3] [--repeat 1] [--builds build OTHER/build] [--packages python OTHER/python]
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
    if task["build"]:
        sys.path.insert(0, str(pathlib.Path(task["build"]) / "python"))
    if task["package"]:
        sys.path.insert(0, task["package"])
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
    result = {"trees": trees, "fits": fits, "wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu,
              "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}
    pathlib.Path(result_path).write_text(json.dumps(result))


def measure(task):
    with tempfile.TemporaryDirectory() as directory:
        result_path = pathlib.Path(directory) / "result.json"
        subprocess.run([sys.executable, __file__, "--child", json.dumps(task), str(result_path)], check=True)
        return json.loads(result_path.read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", nargs="+", type=int, default=[8000], help="rows of the synthetic table")
    parser.add_argument("--what", nargs="+", choices=["path", "cv"], default=["path", "cv"])
    parser.add_argument("--max-depth", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=1, help="runs per task, alternated; the minimum is kept")
    parser.add_argument("--builds", nargs="+", default=[None], help="build directories to compare")
    parser.add_argument("--packages", nargs="+", default=[None], help="directories of the tovik package to compare")
    parser.add_argument("--child", nargs=2, metavar=("TASK", "RESULT"), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        run_child(json.loads(arguments.child[0]), arguments.child[1])
        return
    builds = [None if build is None else str(pathlib.Path(build).resolve()) for build in arguments.builds]
    packages = [None if package is None else str(pathlib.Path(package).resolve()) for package in arguments.packages]
    tasks = [{"rows": rows, "what": what, "max_depth": arguments.max_depth, "build": build, "package": package}
             for rows in arguments.rows for what in arguments.what for build in builds for package in packages]
    best = {}
    for _ in range(arguments.repeat):
        for index, task in enumerate(tasks):
            result = measure(task)
            kept = best.get(index)
            best[index] = result if kept is None else {
                key: min(value, kept[key]) if key in ("wall", "cpu") else value for key, value in result.items()}
    print("| build | package | rows | run | max_depth | trees | trainings | wall s | CPU s | peak MiB |")
    print("|---|---|---:|---|---:|---:|---:|---:|---:|---:|")
    for index, task in enumerate(tasks):
        result = best[index]
        print(f"| {task['build'] or 'PYTHONPATH'} | {task['package'] or 'PYTHONPATH'} | {task['rows']:,} "
              f"| {task['what']} | {task['max_depth']} "
              f"| {result['trees']} | {result['fits']} | {result['wall']:.1f} | {result['cpu']:.1f} "
              f"| {result['peak_mib']:.0f} |")


if __name__ == "__main__":
    main()
