#!/usr/bin/env python3
"""Check that two builds find the same optima and trees, and show their time and memory side by side.

Runs `bench_profile data.csv depth λ --trees` of each build in turn, in fresh child processes, on every
data set, depth budget and regularization given, and compares what the two print: the optimum, the lower
bound, the status, the graph's size and the trees (as JSON). Prints one line per training with each build's
CPU time (user + system) and peak memory (ru_maxrss of the child, which starts from this script's own resident
size, about 14 MiB, at the fork), the least of --repeat alternated runs, and exits with status 1 if any training
differs.

    python3 benchmark/same_optima.py /work/main/build/bench_profile build/bench_profile
    python3 benchmark/same_optima.py old/bench_profile build/bench_profile --depths 6 \\
        --regularization 0.001 --repeat 3 --data test/data/pbc_coarse.csv
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COARSE = ["veteran_coarse", "lung_coarse", "gbsg_coarse", "pbc_coarse"]


def run(program, data, depth, regularization):
    """The output of one training (without its time) and its child's CPU seconds and peak MiB."""
    child = subprocess.Popen([program, str(data), str(depth), str(regularization), "--trees"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    output = child.stdout.read()
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    lines = output.splitlines()
    if not lines or child.returncode != 0:
        raise RuntimeError(f"{program} failed on {data} at depth budget {depth}, λ {regularization}")
    fields = lines[0].split()
    summary = dict(zip(fields[0::2], fields[1::2]))
    summary.pop("time", None)
    summary.pop("iterations", None)
    return (summary, "\n".join(lines[1:])), usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before", help="the bench_profile of the first build")
    parser.add_argument("after", help="the bench_profile of the second build")
    parser.add_argument("--data", nargs="+", type=Path,
                        default=[ROOT / "test" / "data" / f"{name}.csv" for name in COARSE])
    parser.add_argument("--depths", nargs="+", type=int, default=[3, 4, 5, 6])
    parser.add_argument("--regularization", nargs="+", type=float, default=[0.01, 0.003, 0.001])
    parser.add_argument("--repeat", type=int, default=1, help="alternated runs of each build; the least is shown")
    arguments = parser.parse_args()

    differing = 0
    print("| data | depth budget | λ | before CPU (s) | after CPU (s) | before peak MiB | after peak MiB | same |")
    print("|---|---|---|---|---|---|---|---|")
    for data in arguments.data:
        for depth in arguments.depths:
            for regularization in arguments.regularization:
                results = {"before": [], "after": []}
                for _ in range(arguments.repeat):
                    for side in ("before", "after"):
                        program = getattr(arguments, side)
                        results[side].append(run(program, data, depth, regularization))
                same = all(result[0] == results["before"][0][0] for runs in results.values() for result in runs)
                differing += not same
                cpu = {side: min(result[1] for result in runs) for side, runs in results.items()}
                peak = {side: min(result[2] for result in runs) for side, runs in results.items()}
                print(f"| {data.stem} | {depth} | {regularization:g} | {cpu['before']:.2f} | {cpu['after']:.2f} | "
                      f"{peak['before']:.1f} | {peak['after']:.1f} | {'yes' if same else 'NO'} |", flush=True)
    if differing:
        print(f"{differing} trainings differ", file=sys.stderr)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
