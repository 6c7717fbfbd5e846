"""Runs the benchmarks: `python bench/run.py [--rounds N] [substring]` (all bench_*.py modules, or the
workloads whose name contains the substring). With --rounds N every figure is the median of N
interleaved rounds (ours and the peers' alternating)."""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


def main(argv):
    if argv[:1] == ["--one"]:
        harness.run_one(*argv[1:4])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(here, "bench_*.py")))
    rounds = 1
    if argv[:1] == ["--rounds"]:
        rounds = int(argv[1])
        argv = argv[2:]
    only = argv[0] if argv else None
    print("times: best of several runs after a warm-up; peak: resident memory above the input's")
    if rounds > 1:
        print(f"each figure: the median of {rounds} interleaved rounds")
    harness.run_all(modules, only, rounds=rounds)


if __name__ == "__main__":
    main(sys.argv[1:])
