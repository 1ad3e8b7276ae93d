"""Trains an optimal survival tree with the low-level module and prints it."""
import json
import sys

import libtovik


def main(path):
    libtovik.configure(json.dumps({"depth_budget": 3, "regularization": 0.01, "verbose": True}))
    with open(path, encoding="utf-8") as data:
        trees = json.loads(libtovik.fit(data.read()))
    print(json.dumps(trees, indent=2))
    print("objective:", libtovik.upper_bound(), "status:", libtovik.status())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "test/data/veteran_coarse.csv")
