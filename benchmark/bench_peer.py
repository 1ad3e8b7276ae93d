#!/usr/bin/env python3
"""Time and peak memory of our optimal survival trees beside pystreed's, on the same binary features.

Every coarse data set is binarized once, here, into 0/1 columns by the rule the native module applies to
the raw CSV (one ``x >= v`` test per threshold of a numeric column, one ``x == v`` test per value of a
text column). Both trainers then get exactly that 0/1 matrix, so neither pays for the other's encoding:
our module reads it as CSV text, pystreed gets it as an integer array together with the event flags and
the times. Before a data set's rows the script checks that our module finds the same optimum on the 0/1
CSV as on the raw CSV, and warns on standard error if it does not.

What is measured, and why this way:

- Every single training runs in a fresh child process (this script in its runner mode), so that no
  cache, allocator state or imported library of one training serves the next, and so that the peak
  resident memory of one training can be read off on its own: the parent waits for each child with
  ``os.wait4`` and keeps the child's ``ru_maxrss`` together with its user and system CPU time. The
  parent imports nothing but the standard library and stays small, since a child's peak memory starts
  from the parent's resident size at the fork.
- The child also times the fit call itself, so the fit-time columns leave out the interpreter's start-up
  and the imports; the CPU and peak-memory columns are the child's whole process. The start-up costs of
  each side alone (interpreter plus imports, no training) are measured the same way and printed above
  the table, so the reader can tell them apart from the training.
- The two trainers alternate (ours, peer, ours, peer, ...), so that a slow spell of a shared machine
  touches both alike, and each figure is the minimum over the repeats: noise only ever adds time.

pystreed optimises its own loss, not our IPCW integrated Brier score, so only time and memory are
compared; our objective and proof status are printed to show what was solved. Its depth counts split
levels, ours counts node levels with the root included, so a depth budget d is its ``max_depth`` d - 1.

    pip install ".[bench]"
    PYTHONPATH=build/python:python python3 benchmark/bench_peer.py
    PYTHONPATH=build/python:python python3 benchmark/bench_peer.py --data test/data/veteran_coarse.csv \\
        --depths 3 4 --repeat 1
"""

import argparse
import json
import os
import pathlib
import platform
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The texts the module reads as a missing value.
MISSING = {"", "NA", "na", "NaN", "NULL", "null", "Null"}
INTEGRAL = re.compile(r"[+-]?[0-9]+\Z")
RATIONAL = re.compile(r"[+-]?(?=[0-9.])[0-9]*\.?[0-9]*\Z")

# Our leaf size and the peer's comparable setting (its minimum number of samples in every leaf).
MINIMUM_LEAF_SIZE = 7

# Seconds a child may run past the time limit (start-up, imports, reading the data) before it is killed.
GRACE = 30


# ---------------------------------------------------------------------------------------------------
# Binarization
# ---------------------------------------------------------------------------------------------------

def to_float32(value):
    """Round a Python float to the nearest single-precision value."""
    return struct.unpack("f", struct.pack("f", value))[0]


def read_integral(text):
    """The integer the module reads from a field of an integral column (0 for a missing value)."""
    return int(text) if INTEGRAL.match(text) else 0


def read_rational(text):
    """The number the module reads from a field of a rational column (NaN for "NaN", else 0 if missing)."""
    try:
        return float(text)
    except ValueError:
        return 0.0


def column_type(texts):
    """Infer a column's type the way the module does.

    Parameters
    ----------
    texts : list of str
        The column's fields, in row order.

    Returns
    -------
    str
        ``"Redundant"`` (fewer than two distinct values), ``"Binary"`` (two values, none missing),
        ``"Integral"``, ``"Rational"`` or ``"Categorical"``. Types only climb from integral to rational
        to categorical as the rows are read.
    """
    kind = "Undefined"
    values = set()
    missing = False
    for text in texts:
        if text in MISSING:
            missing = True
            continue
        if kind in ("Undefined", "Integral") and INTEGRAL.match(text):
            kind = "Integral"
        elif kind not in ("Undefined", "Integral", "Rational") or not RATIONAL.match(text):
            kind = "Categorical"
        else:
            kind = "Rational"
        values.add(text)
    if len(values) < 2:
        return "Redundant", values
    if len(values) == 2 and not missing:
        return "Binary", values
    return kind, values


def column_tests(name, texts):
    """The binary tests the module derives from one feature column.

    Parameters
    ----------
    name : str
        The column's name.
    texts : list of str
        The column's fields, in row order.

    Returns
    -------
    list of (str, list of int)
        One ``(feature name, 0/1 value per row)`` per test: for a numeric column, ``x >= t`` for every
        distinct value (an integral column) or every midpoint between adjacent distinct values, computed
        in single precision and printed with six decimals (a rational column); for a text column, or a
        column of two values without missing ones, ``x == v``. A missing numeric field is read as the
        module reads it (as 0, or NaN for ``"NaN"`` in a rational column).
    """
    kind, values = column_type(texts)
    if kind == "Redundant":
        return []
    if kind == "Binary":
        value = max(values)  # Python's order of str is the byte order of their UTF-8 text
        return [(f"{name}=={value}", [int(text == value) for text in texts])]
    if kind == "Categorical":
        return [(f"{name}=={value}", [int(text == value) for text in texts]) for value in sorted(values)]
    if kind == "Integral":
        numbers = [read_integral(text) for text in texts]
        return [(f"{name}>={threshold}", [int(number >= threshold) for number in numbers])
                for threshold in sorted({read_integral(text) for text in values})]
    singles = sorted({to_float32(read_rational(text)) for text in values})
    numbers = [read_rational(text) for text in texts]
    tests = []
    for lower, upper in zip(singles, singles[1:]):
        reference = "%f" % (to_float32(lower + upper) * 0.5)
        threshold = float(reference)
        tests.append((f"{name}>={reference}", [int(number >= threshold) for number in numbers]))
    return tests


def binarize(path):
    """Read a CSV in the module's layout and binarize its features.

    Parameters
    ----------
    path : pathlib.Path
        A CSV file: a header line, comma-separated fields without quoting, the event indicator and the
        time as the last two columns.

    Returns
    -------
    dict
        ``"text"``: the 0/1 CSV (binary features, then the original event and time fields);
        ``"rows"`` and ``"features"``: its size. Tests that hold on every row or on none are left out,
        as the module leaves out a constant column of the 0/1 CSV.
    """
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:] if line]
    names, columns = [], []
    for index, name in enumerate(header[:-2]):
        for feature, bits in column_tests(name, [row[index] for row in rows]):
            if 0 < sum(bits) < len(bits):
                names.append(feature)
                columns.append(bits)
    out = [",".join(names + header[-2:])]
    for position, row in enumerate(rows):
        out.append(",".join([str(bits[position]) for bits in columns] + row[-2:]))
    return {"text": "\n".join(out) + "\n", "rows": len(rows), "features": len(names)}


# ---------------------------------------------------------------------------------------------------
# Runner mode: one training in a fresh process
# ---------------------------------------------------------------------------------------------------

def our_settings(task, regularization):
    return json.dumps({"depth_budget": task["depth"], "regularization": regularization,
                       "worker_limit": task["workers"], "time_limit": task["time_limit"]})


def run_ours(task):
    """Train our tree on the task's CSV and report the fit time, objective and status."""
    import libtovik

    if task.get("startup"):
        return {}
    text = pathlib.Path(task["csv"]).read_text()
    libtovik.configure(our_settings(task, task["regularization"]))
    start, start_cpu = time.perf_counter(), time.process_time()
    libtovik.fit(text)
    fit, fit_cpu = time.perf_counter() - start, time.process_time() - start_cpu
    return {"fit": fit, "fit_cpu": fit_cpu, "objective": libtovik.upper_bound(), "status": libtovik.status(),
            "limited": libtovik.status() == 2}


def run_check(task):
    """Our optimum on the raw CSV and on the 0/1 CSV, for every regularization of the task."""
    import libtovik

    raw = pathlib.Path(task["raw"]).read_text()
    binary = pathlib.Path(task["csv"]).read_text()
    results = []
    for regularization in task["regularizations"]:
        libtovik.configure(our_settings(task, regularization))
        pair = []
        for text in (raw, binary):
            libtovik.fit(text)
            pair.append([libtovik.upper_bound(), libtovik.status()])
        results.append([regularization] + pair)
    return {"check": results}


def run_peer(task):
    """Train pystreed's survival tree on the same 0/1 matrix and report the fit time.

    Its survival task takes no cost per node (the base class sets the cost complexity to 0 for this
    task and the survival class does not expose it), so the tree size is bounded by ``max_depth`` alone
    and the peer solves the same problem at every regularization. ``min_leaf_node_size`` matches our
    minimum number of samples per leaf and ``time_limit`` our time limit.
    """
    import numpy as np
    from pystreed import STreeDSurvivalAnalysis

    class Tree(STreeDSurvivalAnalysis):
        # Its baseline hazard indexes a list by the event flag, which NumPy 2 booleans cannot do.
        def _compute_baseline_cumulative_hazard_function(self, events, times):
            return super()._compute_baseline_cumulative_hazard_function(np.asarray(events, dtype=int), times)

    if task.get("startup"):
        return {}
    lines = pathlib.Path(task["csv"]).read_text().splitlines()[1:]
    rows = [line.split(",") for line in lines if line]
    event_texts = sorted({row[-2] for row in rows})
    X = np.array([[int(field) for field in row[:-2]] for row in rows], dtype=np.intc)
    y = np.empty(len(rows), dtype=[("event", bool), ("time", float)])
    y["event"] = [row[-2] == event_texts[-1] for row in rows]  # the later text marks an event, as for us
    y["time"] = [float(row[-1]) for row in rows]
    model = Tree(max_depth=task["depth"] - 1, min_leaf_node_size=MINIMUM_LEAF_SIZE,
                 time_limit=task["time_limit"])
    start, start_cpu = time.perf_counter(), time.process_time()
    model.fit(X, y)
    fit, fit_cpu = time.perf_counter() - start, time.process_time() - start_cpu
    result = getattr(model, "fit_result", None)
    return {"fit": fit, "fit_cpu": fit_cpu, "limited": result is None or not result.is_optimal()}


def child_main(argument):
    """Runner mode: do the one task described by the JSON argument and print the result as JSON."""
    task = json.loads(argument)
    run = {"ours": run_ours, "peer": run_peer, "check": run_check}[task["tool"]]
    result = run(task)
    sys.stdout.flush()
    print("RESULT " + json.dumps(result), flush=True)


# ---------------------------------------------------------------------------------------------------
# Parent: child processes, alternation, table
# ---------------------------------------------------------------------------------------------------

def measure(task, timeout):
    """Run one task in a fresh child process and measure it.

    Parameters
    ----------
    task : dict
        What the child does (see ``child_main``).
    timeout : float
        Seconds after which the child is killed.

    Returns
    -------
    dict
        The child's own report (``"fit"`` and more) plus ``"cpu"`` (user + system seconds of the whole
        child), ``"wall"`` (seconds from start to exit), ``"peak"`` (its peak resident MiB) and
        ``"timed_out"``.

    Raises
    ------
    RuntimeError
        When the child fails, with its standard error.
    """
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", json.dumps(task)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        killed = threading.Event()

        def kill():
            killed.set()
            child.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    figures = {"cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "peak": usage.ru_maxrss / 1024.0,
               "timed_out": killed.is_set()}
    if killed.is_set():
        return figures
    reports = [line[len("RESULT "):] for line in stdout.splitlines() if line.startswith("RESULT ")]
    if child.returncode != 0 or not reports:
        raise RuntimeError(f"{task['tool']} child failed (exit {child.returncode}):\n{stderr.strip()}")
    figures.update(json.loads(reports[-1]))
    return figures


def minimum(runs, key):
    """The least value of ``key`` over the runs that finished within the limit, or None."""
    values = [run[key] for run in runs if not run["timed_out"] and not run.get("limited")]
    return min(values) if values else None


def startup_costs(repeat):
    """CPU seconds and peak MiB of a child that only starts and imports, for each side."""
    costs = {}
    for tool in ("ours", "peer"):
        runs = [measure({"tool": tool, "startup": True}, 120) for _ in range(repeat)]
        costs[tool] = (min(run["cpu"] for run in runs), min(run["wall"] for run in runs),
                       min(run["peak"] for run in runs))
    return costs


def check_encoding(name, raw, binary, args):
    """Warn when our optimum on the 0/1 CSV differs from the one on the raw CSV.

    The check trains at a depth budget of at most 3, which is quick on every data set and already tells
    a wrong threshold or a missing test apart.
    """
    task = {"tool": "check", "raw": str(raw), "csv": str(binary), "depth": min(args.depths + [3]),
            "regularizations": args.regularization, "workers": args.workers, "time_limit": args.time_limit}
    try:
        report = measure(task, 2 * (args.time_limit + GRACE) * len(args.regularization))
    except RuntimeError as error:
        print(f"warning: {name}: could not check the binarization: {error}", file=sys.stderr, flush=True)
        return
    for regularization, (raw_bound, raw_status), (binary_bound, binary_status) in report.get("check", []):
        where = f"{name}, depth budget {task['depth']}, λ={regularization:g}"
        if raw_status != 0 or binary_status != 0:
            print(f"warning: {where}: optimum not proven (status {raw_status} raw, {binary_status} binary), "
                  "binarization not checked", file=sys.stderr, flush=True)
        elif abs(raw_bound - binary_bound) > 1e-6 * max(1.0, abs(raw_bound)):
            print(f"warning: {where}: optimum {binary_bound:.7g} on the 0/1 features but {raw_bound:.7g} on the "
                  "raw CSV: the binarization differs from the module's", file=sys.stderr, flush=True)


def seconds(value):
    return ">limit" if value is None else f"{value:.3f}"


def row_cells(label, depth, regularization, ours, peer):
    """The table cells of one row from the runs of both sides."""
    # The ratio compares the CPU time of the fit calls: on a shared machine wall time also counts the
    # time a training waited for a core.
    ours_fit, peer_fit = minimum(ours, "fit_cpu"), minimum(peer, "fit_cpu")
    ratio = f"{ours_fit / peer_fit:.2f}" if ours_fit is not None and peer_fit and peer_fit > 0 else "—"
    finished = [run for run in ours if not run["timed_out"]]
    objective = f"{min(run['objective'] for run in finished):.7g}" if finished else "—"
    status = ",".join(sorted({str(run["status"]) for run in finished})) if finished else "—"
    return [label, str(depth), f"{regularization:g}",
            seconds(minimum(ours, "fit")), seconds(ours_fit),
            seconds(minimum(peer, "fit")), seconds(peer_fit), ratio,
            f"{min(run['peak'] for run in ours):.1f}", f"{min(run['peak'] for run in peer):.1f}",
            objective, status]


def measure_row(binary, depth, regularization, args):
    """Train both sides on one setting, alternating, ``args.repeat`` times each.

    A side that ran into the time limit is not run again for this row.
    """
    ours_task = {"tool": "ours", "csv": str(binary), "depth": depth, "regularization": regularization,
                 "workers": args.workers, "time_limit": args.time_limit}
    peer_task = {"tool": "peer", "csv": str(binary), "depth": depth, "time_limit": args.time_limit}
    timeout = args.time_limit + GRACE
    ours, peer = [], []
    for _ in range(args.repeat):
        for task, runs in ((ours_task, ours), (peer_task, peer)):
            if not any(run["timed_out"] or run.get("limited") for run in runs):
                runs.append(measure(task, timeout))
    return ours, peer


def arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", nargs="+", type=pathlib.Path,
                        help="CSV files in the module's layout (default: every test/data/*_coarse.csv)")
    parser.add_argument("--depths", nargs="+", type=int, default=[3, 4, 5],
                        help="depth budgets: node levels, root included (the peer's max_depth is one less)")
    parser.add_argument("--regularization", nargs="+", type=float, default=[0.01, 0.001],
                        help="our cost per leaf (the peer's survival trees take none)")
    parser.add_argument("--repeat", type=int, default=3, help="trainings per side and setting; the minimum counts")
    parser.add_argument("--time-limit", type=int, default=300,
                        help="seconds per training for both sides; a training that needs more prints >limit")
    parser.add_argument("--workers", type=int, default=1, help="our search threads")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.data is None:
        args.data = sorted((ROOT / "test" / "data").glob("*_coarse.csv"), key=lambda path: path.stat().st_size)
    if args.repeat < 1 or args.workers < 1 or args.time_limit < 1 or min(args.depths) < 1:
        parser.error("--repeat, --workers, --time-limit and every depth budget must be at least 1")
    return args


def main():
    args = arguments()
    if args.child is not None:
        child_main(args.child)
        return

    costs = startup_costs(args.repeat)
    print(f"# Ours beside pystreed: {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}")
    print(f"# our workers {args.workers}, at least {MINIMUM_LEAF_SIZE} samples per leaf for both, "
          f"time limit {args.time_limit} s, minimum of {args.repeat} alternating run(s)")
    for tool, label in (("ours", "ours"), ("peer", "peer")):
        cpu, wall, peak = costs[tool]
        print(f"# start-up alone ({label}: interpreter and imports, no training): "
              f"CPU {cpu:.3f} s, wall {wall:.3f} s, peak {peak:.1f} MiB")
    print()
    columns = ["data (rows, binary features)", "depth budget", "λ", "ours fit wall (s)", "ours fit CPU (s)",
               "peer fit wall (s)", "peer fit CPU (s)", "ratio ours/peer (fit CPU)", "ours peak MiB",
               "peer peak MiB", "our objective", "our status"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns), flush=True)

    with tempfile.TemporaryDirectory() as scratch:
        for path in args.data:
            encoded = binarize(path)
            binary = pathlib.Path(scratch) / f"{path.stem}_binary.csv"
            binary.write_text(encoded["text"])
            check_encoding(path.name, path, binary, args)
            label = f"{path.stem} ({encoded['rows']}, {encoded['features']})"
            for depth in args.depths:
                for regularization in args.regularization:
                    ours, peer = measure_row(binary, depth, regularization, args)
                    print("| " + " | ".join(row_cells(label, depth, regularization, ours, peer)) + " |", flush=True)


if __name__ == "__main__":
    main()
