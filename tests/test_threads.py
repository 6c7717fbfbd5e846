"""The thread-count setting shared by every mesh operation."""

import numpy as np
import pytest

import zentra


@pytest.fixture
def restore_threads():
    saved = zentra.get_num_threads()
    yield
    zentra.set_num_threads(saved)


def test_default_is_the_available_cores():
    import os

    assert zentra.get_num_threads() == len(os.sched_getaffinity(0))


@pytest.mark.usefixtures("restore_threads")
def test_set_and_get():
    zentra.set_num_threads(3)
    assert zentra.get_num_threads() == 3
    zentra.set_num_threads(1)
    assert zentra.get_num_threads() == 1


@pytest.mark.usefixtures("restore_threads")
@pytest.mark.parametrize(("value", "error"), [(0, ValueError), (-2, ValueError), (10**30, ValueError),
                                              (True, TypeError), (2.0, TypeError), ("2", TypeError)])
def test_bad_counts_are_refused_and_keep_the_setting(value, error):
    zentra.set_num_threads(2)
    with pytest.raises(error, match="set_num_threads"):
        zentra.set_num_threads(value)
    assert zentra.get_num_threads() == 2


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
