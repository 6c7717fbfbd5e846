"""Comparing operation results across thread counts, for the thread tests of every area."""

import numpy as np

import zentra


def same(a, b):
    """Bit-for-bit equality of operation results: arrays, meshes, numbers and containers of them."""
    if isinstance(a, zentra.UMesh):
        return isinstance(b, zentra.UMesh) and a.to_json() == b.to_json()
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return isinstance(b, float) and np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b


def results_by_thread_count(operation, counts=(1, 2, 3)):
    """The operation's result with each thread count; the setting is restored afterwards."""
    saved = zentra.get_num_threads()
    try:
        out = []
        for n in counts:
            zentra.set_num_threads(n)
            out.append(operation())
        return out
    finally:
        zentra.set_num_threads(saved)


def assert_thread_count_independent(operation, counts=(1, 2, 3)):
    first, *others = results_by_thread_count(operation, counts)
    for n, other in zip(counts[1:], others):
        assert same(first, other), f"result with {n} threads differs from the one-thread result"
