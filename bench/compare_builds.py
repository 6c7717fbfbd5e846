"""Two builds of zentra on the same workloads, for a change that must not slow anything down:

    python bench/compare_builds.py BEFORE_DIR AFTER_DIR [--rounds N] [substring]

runs zentra's side of every workload of the bench modules (those whose name contains the
substring) once per build and round, each in a fresh process with that build's package on
PYTHONPATH, the two builds taking turns (and swapping who goes first every round), and prints the
median of each and after/before."""

import glob
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main(argv):
    before, after = argv[0], argv[1]
    argv = argv[2:]
    rounds = 5
    if argv[:1] == ["--rounds"]:
        rounds = int(argv[1])
        argv = argv[2:]
    only = argv[0] if argv else None
    sys.path.insert(0, after)  # the parent only reads the workload tables
    import importlib

    import harness

    builds = {"before": before, "after": after}
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "bench_*.py")))
    print(f"medians of {rounds} rounds, the builds alternating; after/before below 1: faster")
    for name in modules:
        module = importlib.import_module(name)
        for w in module.WORKLOADS:
            if only and only not in w.name:
                continue
            ours = next(iter(w.impls))
            times = {k: [] for k in builds}
            for r in range(rounds):
                order = list(builds) if r % 2 == 0 else list(builds)[::-1]
                for k in order:
                    os.environ["PYTHONPATH"] = builds[k]
                    out = harness._child(name, w.name, ours, 900)
                    if "error" in out:
                        print(f"{w.name}: {k}: {out['error']}")
                        return
                    times[k].append(out["best"])
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"{w.name:<64} before {med['before'] * 1e3:9.1f} ms  after {med['after'] * 1e3:9.1f} ms"
                  f"  after/before {med['after'] / med['before']:.3f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
