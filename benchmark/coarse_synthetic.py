#!/usr/bin/env python3
"""Write a coarse synthetic survival table, in the module's CSV layout, for side-by-side timing.

The rows come from ``bench_raw.py``'s generator (times in whole days, so a few thousand rows bring a few
thousand distinct times); every numeric column is cut into ``--bins`` quantile bins, written as the bin's
number, so that the binary features number about as many as on the bundled coarse sets (about 50 for 6
bins). Missing values stay missing.

    PYTHONPATH=build/python:python python3 benchmark/coarse_synthetic.py --rows 5000 --output synthetic5k.csv
    PYTHONPATH=build/python:python python3 benchmark/bench_peer.py --data synthetic5k.csv
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_raw import synthetic_table  # noqa: E402


def coarse_table(rows, bins, seed):
    """The synthetic table with each numeric feature column replaced by its quantile bin (0, 1, ...)."""
    import pandas as pd

    frame = synthetic_table(rows=rows, seed=seed)
    for name in frame.columns[:-2]:
        column = frame[name]
        if pd.api.types.is_numeric_dtype(column) and column.nunique() > bins:
            codes = pd.qcut(column, bins, labels=False, duplicates="drop")
            frame[name] = codes.astype("Int64")
    frame["time"] = frame["time"].astype(int)
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--bins", type=int, default=6, help="quantile bins per numeric column")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--output", type=pathlib.Path, required=True)
    args = parser.parse_args()
    frame = coarse_table(args.rows, args.bins, args.seed)
    frame.to_csv(args.output, index=False, na_rep="")
    print(f"{args.output}: {len(frame)} rows, {frame['time'].nunique()} distinct times, "
          f"{int(frame['event'].sum())} events", file=sys.stderr)


if __name__ == "__main__":
    main()
