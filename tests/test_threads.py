"""The thread-count setting shared by every mesh operation."""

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



def _select_in_child(queue):
    mesh = zentra.build_cmesh(list(range(60)), list(range(60)), list(range(60)))
    queue.put(len(mesh.select(zentra.sel.bbox([0, 0, 0], [30, 30, 30])).blocks()["HEX8"]))


@pytest.mark.usefixtures("restore_threads")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_still_runs_threaded_operations():
    # The OpenMP runtime's pool does not survive fork: without care the child would wait forever.
    import multiprocessing

    zentra.set_num_threads(2)
    mesh = zentra.build_cmesh(list(range(60)), list(range(60)), list(range(60)))
    expected = len(mesh.select(zentra.sel.bbox([0, 0, 0], [30, 30, 30])).blocks()["HEX8"])
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_select_in_child, args=(queue,))
    child.start()
    child.join(30)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected


_KEPT = """
import numpy as np, zentra
ax = np.linspace(0.0, 1.0, 65)
m = zentra.build_cmesh(ax, ax, ax)  # 262144 HEX8: 16 MiB of connectivity
box = zentra.sel.bbox((-1, -1, -1), (2, 2, 2))
first = m.select(box)
del first
again = m.select(box)  # the same sizes again: built in the blocks the first one left
assert np.array_equal(again.blocks()["HEX8"], m.blocks()["HEX8"])
del again
print(zentra.release_memory(), zentra.release_memory())
"""


@pytest.mark.parametrize("limit, kept", [("0", False), ("1073741824", True)])
def test_release_memory_returns_the_blocks_kept_for_reuse(limit, kept):
    import os
    import subprocess
    import sys

    env = {**os.environ, "ZENTRA_BLOCK_CACHE_BYTES": limit, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", _KEPT], env=env, capture_output=True, text=True, check=True).stdout
    released, again = map(int, out.split())
    assert (released >= 16 << 20) == kept and (released == 0) != kept
    assert again == 0
