"""Benchmark harness: every (workload, implementation) pair runs in a process of its own.

A bench module (bench/bench_*.py) defines WORKLOADS, a list of Workload. The parent process runs
each implementation of each workload in a fresh interpreter, which builds the input with the
workload's setup, warms up once, keeps the best of several timed runs and, from one more run,
reports the peak resident memory reached above what the input already used. The table prints
zentra's time and memory against each peer as ratios (zentra / peer: below 1 means zentra is
faster or smaller).
"""

import dataclasses
import importlib
import json
import os
import subprocess
import sys
import time
from typing import Callable

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclasses.dataclass
class Workload:
    name: str
    setup: Callable[[], object]
    impls: dict  # label -> callable(data) -> result (the first label is zentra's)
    repeat: int = 5
    # Bytes of the result, to print peak memory relative to it (optional: callable(data) -> int).
    result_bytes: Callable[[object], int] | None = None



def one_thread(fn):
    """fn run with zentra limited to one thread (the setting restored afterwards), to set beside
    the default of every core available."""

    def run(data):
        import zentra

        saved = zentra.get_num_threads()
        zentra.set_num_threads(1)
        try:
            return fn(data)
        finally:
            zentra.set_num_threads(saved)

    return run


def zentra_rows(fn):
    """zentra's two rows of a workload: fn with the default threads, then with one thread."""
    return {"zentra": fn, "zentra 1 thread": one_thread(fn)}


class LazyInputs:
    """Inputs built on first use, so that each implementation's process builds only its own: a
    subclass's properties return self._get(key, build)."""

    def __init__(self):
        self._cache = {}

    def _get(self, key, build):
        if key not in self._cache:
            self._cache[key] = build()
        return self._cache[key]


def memory_pass(nbytes_of, threads=1):
    """A plain copy moving as many bytes (read + written) as nbytes_of(data) says an operation must,
    cut in `threads` equal parts copied side by side (NumPy lets the interpreter go during a large
    copy): the machine's own bandwidth with 1 or 2 threads, to set an operation's bytes/s against."""

    def run(d):
        key = f"_memory_pass_{threads}"
        if not hasattr(d, key):
            from concurrent.futures import ThreadPoolExecutor

            n = nbytes_of(d) // 16
            src, dst = np.ones(n), np.empty(n)
            cuts = np.linspace(0, n, threads + 1).astype(int)
            parts = [(dst[a:b], src[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
            setattr(d, key, (ThreadPoolExecutor(threads), parts))
        pool, parts = getattr(d, key)
        list(pool.map(lambda part: np.copyto(*part), parts))

    return run


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_one(module_name, workload_name, impl):
    """Child side: time one implementation, print one JSON line."""
    module = importlib.import_module(module_name)
    w = next(w for w in module.WORKLOADS if w.name == workload_name)
    data = w.setup()
    fn = w.impls[impl]
    result = fn(data)  # warm-up
    result_bytes = w.result_bytes(data) if w.result_bytes else None
    del result
    best = float("inf")
    for _ in range(w.repeat):
        t0 = time.perf_counter()
        result = fn(data)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        del result
    # Peak memory from one more run, after zentra has returned the blocks it keeps for reuse:
    # those would otherwise be counted in the base and the run's own arrays seem free.
    zentra = sys.modules.get("zentra")
    if zentra is not None and hasattr(zentra, "release_memory"):
        zentra.release_memory()
    base = _rss_kib("VmRSS")
    exact = _reset_peak()
    result = fn(data)
    peak = _rss_kib("VmHWM") if exact else _rss_kib("VmRSS")
    peak_extra = peak - base
    del result
    print(json.dumps({"best": best, "peak_kib": peak_extra, "result_bytes": result_bytes}))


def _child(module_name, workload, impl, timeout):
    cmd = [sys.executable, os.path.join(HERE, "run.py"), "--one", module_name, workload, impl]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [HERE, env.get("PYTHONPATH", "")] if p)
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {timeout}s"}
    if out.returncode != 0:
        last = (out.stderr.strip().splitlines() or ["failed"])[-1]
        return {"error": last[:80]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def _median_of_rounds(per_round):
    """Median over rounds of each figure; an error in any round is the result."""
    for r in per_round:
        if "error" in r:
            return r
    out = dict(per_round[0])
    for key in ("best", "peak_kib"):
        values = sorted(r[key] for r in per_round)
        out[key] = values[len(values) // 2]
    return out


def run_all(module_names, only=None, timeout=900, rounds=1):
    """With rounds > 1, the implementations of a workload alternate, one child each per round, and
    each figure is the median over the rounds: load on a shared machine hits every side alike."""
    rows = []
    for module_name in module_names:
        module = importlib.import_module(module_name)
        # A script without workloads times its own rounds (fresh processes, floors in C++).
        if not hasattr(module, "WORKLOADS"):
            if not only:
                print(f"{module_name}: a script of its own, run as bench/{module_name}.py")
            continue
        for w in module.WORKLOADS:
            if only and only not in w.name:
                continue
            per_impl = {impl: [] for impl in w.impls}
            for _ in range(rounds):
                for impl in w.impls:
                    per_impl[impl].append(_child(module_name, w.name, impl, timeout))
            results = {impl: _median_of_rounds(rs) for impl, rs in per_impl.items()}
            rows.append((w, results))
            _print_rows(w, results)
    return rows


def _fmt_time(s):
    return f"{s * 1e3:9.1f} ms" if s < 10 else f"{s:9.2f} s "


def _print_rows(w, results):
    labels = list(w.impls)
    ours = results[labels[0]]
    print(f"\n{w.name}")
    for label in labels:
        r = results[label]
        if "error" in r:
            print(f"  {label:<28} error: {r['error']}")
            continue
        mem = r["peak_kib"] * 1024
        line = f"  {label:<28}{_fmt_time(r['best'])}  peak +{mem / 2**20:8.1f} MiB"
        if r.get("result_bytes"):
            line += f" ({mem / r['result_bytes']:.2f}x result)"
        if label != labels[0] and "error" not in ours:
            line += f"   zentra/{label}: time {ours['best'] / r['best']:.2f}"
            if r["peak_kib"] > 0:
                line += f", memory {ours['peak_kib'] / r['peak_kib']:.2f}"
        print(line, flush=True)
