#!/usr/bin/env python3
"""The whole path from a pandas table to a tree, with the package's defaults.

On the bundled raw data sets (veteran, lung, pbc, gbsg, every numeric column as it was measured) and a
synthetic 10,000 x 12 table of mixed columns (fixed seed), at depth budgets 3 and 4, it fits
``tovik.SurvivalTree`` from a DataFrame read with pandas and prints a Markdown table: rows, feature
columns, the sides missing values may take, binary features with every threshold and with the ones
``max_thresholds`` keeps, fit time (wall and CPU), peak memory, status and objective. Every fit runs in a
fresh child process of this small parent (standard library only), so that the peak memory (``ru_maxrss``)
is that fit's own.

    PYTHONPATH=build/python:python python3 benchmark/bench_raw.py [--data NAME ...] [--depths 3 4]
        [--max-thresholds K ...] [--time-limit S] [--regularization R] [--missing-sides both false]
        [--rows 10000 30000 ...] [--repeat N] [--placements supervised quantile]

Options left out keep the package's defaults; ``--max-thresholds``, ``--time-limit`` and ``--missing-sides``
take several values to compare them ("both": the search chooses the side of missing values, as the package
does; "false": they fail every test), and so does ``--placements`` (where the kept thresholds go: "supervised",
the package's, or "quantile"). With ``--repeat``, the compared fits alternate and the fastest of each is shown.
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
DATA = ROOT / "test" / "data"
RAW_DATA = ["veteran.csv", "lung.csv", "pbc.csv", "gbsg.csv"]
SYNTHETIC = "synthetic"


def synthetic_table(rows=10_000, seed=0):
    """A clinical-looking table: six continuous columns (three with missing values), two counts, two yes/no
    columns and two categorical ones, then event and time (whole days). The hazard depends on seven of
    the columns; censoring is uniform over follow-up."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": np.round(rng.normal(62, 11, rows), 1),
        "bmi": np.round(rng.lognormal(np.log(26), 0.18, rows), 1),
        "creatinine": np.round(rng.lognormal(0, 0.35, rows), 2),
        "albumin": np.round(rng.normal(3.8, 0.45, rows), 2),
        "platelets": rng.normal(250, 70, rows).round().astype(int),
        "bilirubin": np.round(rng.lognormal(-0.2, 0.8, rows), 2),
        "nodes": rng.poisson(2.5, rows),
        "score": rng.integers(40, 101, rows),
        "sex": rng.choice(["female", "male"], rows),
        "smoker": rng.integers(0, 2, rows),
        "stage": rng.choice(["I", "II", "III", "IV"], rows, p=[0.3, 0.3, 0.25, 0.15]),
        "site": rng.choice(["north", "south", "east", "west", "centre"], rows),
    })
    stage = frame["stage"].map({"I": 0.0, "II": 0.3, "III": 0.8, "IV": 1.4}).to_numpy()
    risk = (0.04 * (frame["age"] - 62) + 0.8 * np.log(frame["bilirubin"]) - 0.9 * (frame["albumin"] - 3.8)
            + 0.12 * frame["nodes"] - 0.02 * (frame["score"] - 70) + 0.3 * (frame["sex"] == "male") + stage)
    event_time = rng.weibull(1.3, rows) * 2000 * np.exp(-2.0 * risk.to_numpy() / 1.3)
    censoring_time = rng.uniform(200, 4000, rows)
    for name, share in (("albumin", 0.08), ("creatinine", 0.03), ("bmi", 0.05)):
        frame.loc[rng.random(rows) < share, name] = np.nan
    frame["event"] = (event_time <= censoring_time).astype(int)
    frame["time"] = np.maximum(np.ceil(np.minimum(event_time, censoring_time)), 1.0)
    return frame


def load_table(name, rows=10_000):
    """A data set as a DataFrame with its event and time columns last (the synthetic one with `rows` rows)."""
    if name == SYNTHETIC:
        return synthetic_table(rows=rows)
    import pandas as pd

    return pd.read_csv(DATA / name, keep_default_na=False, na_values=["NA"])


# --------------------------------------------------------------------------- child side


def binary_features(csv, max_thresholds, choose_missing_side, threshold_placement):
    """How many binary features the trainer makes of the CSV text: it reports them in its verbose
    summary, so a depth-1 training is run with standard output sent to a file."""
    import libtovik

    libtovik.configure(json.dumps({"depth_budget": 1, "verbose": True, "max_thresholds": max_thresholds,
                                   "choose_missing_side": choose_missing_side, "time_limit": 0, "memory_limit": 0,
                                   "threshold_placement": threshold_placement}))
    with tempfile.TemporaryFile(mode="w+") as sink:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            libtovik.fit(csv)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        for line in sink:
            if line.startswith("Dataset Dimensions: "):
                return int(line.split()[4])
    raise RuntimeError("the trainer's verbose summary has no 'Dataset Dimensions' line")


def run_child(task, result_path):
    import warnings

    import tovik
    from tovik import _native, _parameters

    _parameters.FIXED_SETTINGS["choose_missing_side"] = task["missing_sides"] == "both"
    _parameters.FIXED_SETTINGS["threshold_placement"] = task["placement"]
    frame = load_table(task["data"], task.get("rows", 10_000))
    captured = {}
    train = _native.train

    def capturing_train(settings, csv, progress=None):
        captured.update(settings=settings, csv=csv)
        return train(settings, csv, progress)

    _native.train = capturing_train
    model = tovik.SurvivalTree(**task["settings"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", tovik.ConvergenceWarning)
        wall, cpu = time.perf_counter(), time.process_time()
        model.fit(frame, duration_col="time", event_col="event")
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result = {
        "rows": len(frame), "columns": frame.shape[1] - 2, "wall": wall, "cpu": cpu, "peak_mib": peak,
        "status": model.status_, "objective": model.objective_, "lower_bound": model.lower_bound_,
        "leaves": model.n_leaves_, "max_thresholds": captured["settings"]["max_thresholds"],
        "memory_limit": captured["settings"]["memory_limit"], "time_limit": captured["settings"]["time_limit"],
        "warned": any(issubclass(w.category, tovik.ConvergenceWarning) for w in caught),
        "features_all": binary_features(captured["csv"], 0, captured["settings"]["choose_missing_side"], "quantile"),
        "features_kept": binary_features(captured["csv"], captured["settings"]["max_thresholds"],
                                         captured["settings"]["choose_missing_side"], task["placement"]),
    }
    pathlib.Path(result_path).write_text(json.dumps(result))


# --------------------------------------------------------------------------- parent side


def measure(task):
    """One fit in a fresh child process; the trainer's own messages are discarded."""
    with tempfile.TemporaryDirectory() as directory:
        result_path = pathlib.Path(directory) / "result.json"
        completed = subprocess.run(
            [sys.executable, __file__, "--child", json.dumps(task), str(result_path)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False,
        )
        if completed.returncode != 0:
            return {"error": completed.stderr.strip().splitlines()[-1] if completed.stderr.strip() else
                    f"exit status {completed.returncode}"}
        return json.loads(result_path.read_text())


def quicker(kept, result):
    """The result with the smaller CPU time, and wall time, of two measurements of one fit."""
    if kept is None or "error" in kept:
        return result
    if "error" in result:
        return kept
    return {**kept, "wall": min(kept["wall"], result["wall"]), "cpu": min(kept["cpu"], result["cpu"])}


def table_row(task, result):
    data, depth = task["data"], task["settings"]["max_depth"] + 1
    if "error" in result:
        return (f"| {data} | | | {task['missing_sides']} | {task['placement']} | {depth} | | | | | | "
                f"failed: {result['error']} | |")
    status = {0: "0 optimal", 1: "1 unfinished", 2: "2 stopped"}.get(result["status"], str(result["status"]))
    gap = "" if result["status"] == 0 else f" (bound {result['lower_bound']:.5f})"
    return (
        f"| {data} | {result['rows']} | {result['columns']} | {task['missing_sides']} | {task['placement']} | {depth} | "
        f"{result['max_thresholds']} | "
        f"{result['features_all']} → {result['features_kept']} | "
        f"{result['wall']:.2f} | {result['cpu']:.2f} | {result['peak_mib']:.0f} | {status} | "
        f"{result['objective']:.5f}{gap} | {result['leaves']} |"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", nargs="+", default=RAW_DATA + [SYNTHETIC],
                        help=f"data sets of test/data, or '{SYNTHETIC}' for the 10,000 x 12 table")
    parser.add_argument("--depths", nargs="+", type=int, default=[3, 4], help="depth budgets")
    parser.add_argument("--max-thresholds", nargs="+", type=int, help="thresholds kept per numeric column")
    parser.add_argument("--time-limit", nargs="+", type=float, help="seconds of search")
    parser.add_argument("--regularization", type=float, help="cost of every leaf")
    parser.add_argument("--missing-sides", nargs="+", choices=["both", "false"], default=["both"],
                        help="the sides missing values may take: chosen by the search, or always \"false\"")
    parser.add_argument("--rows", nargs="+", type=int, default=[10_000],
                        help=f"rows of the '{SYNTHETIC}' table: one fit for each (a curve of time and memory)")
    parser.add_argument("--placements", nargs="+", choices=["supervised", "quantile"], default=["supervised"],
                        help="where the kept thresholds go: by the training loss (the package's) or at quantiles")
    parser.add_argument("--repeat", type=int, default=1, help="fits of each setting, alternated; the fastest is shown")
    parser.add_argument("--child", nargs=2, metavar=("TASK", "RESULT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(json.loads(args.child[0]), args.child[1])
        return

    print("| data | rows | columns | missing sides | placement | depth | max_thresholds | binary features (all → kept) "
          "| wall (s) | CPU (s) | peak (MiB) | status | objective | leaves |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for data, rows in [(data, rows) for data in args.data for rows in (args.rows if data == SYNTHETIC else [None])]:
        for depth in args.depths:
            for thresholds in args.max_thresholds or [None]:
                for time_limit in args.time_limit or [None]:
                    settings = {"max_depth": depth - 1}
                    for key, value in (("max_thresholds", thresholds), ("time_limit", time_limit),
                                       ("regularization", args.regularization)):
                        if value is not None:
                            settings[key] = value
                    tasks = [{"data": data, "settings": settings, "missing_sides": sides, "placement": placement}
                             for sides in args.missing_sides for placement in args.placements]
                    if rows is not None:
                        for task in tasks:
                            task["rows"] = rows
                    print(f"fitting {data} with {settings}", file=sys.stderr, flush=True)
                    fastest = [None] * len(tasks)
                    for _ in range(args.repeat):
                        for place, task in enumerate(tasks):
                            fastest[place] = quicker(fastest[place], measure(task))
                    for task, result in zip(tasks, fastest):
                        print(table_row(task, result), flush=True)


if __name__ == "__main__":
    main()
