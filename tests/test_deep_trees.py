"""Expression and selection trees of any depth: evaluated, printed (or refused with a clear error) and
dropped without recursing, whatever the stack; "or" nodes share out a bounded number of threads."""

import os
import resource
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zentra

# Run in a child whose main thread has an 8 MiB stack, the usual default: one frame per level of a
# million-level tree would overflow it.
DEEP = textwrap.dedent(
    """
    import numpy as np
    import zentra

    N = 10**6
    m = zentra.build_cmesh([0.0, 1.0, 2.0], [0.0, 1.0])
    m.eval_update("f", zentra.Field([1.0, 2.0]))

    def refused(tree):
        try:
            str(tree)
        except zentra.InternalError as e:
            assert "cannot print" in str(e) and "limit" in str(e), e
            return True
        return False

    f = zentra.Field("f")
    for i in range(N):
        f = f + 1.0 if i % 2 else f.abs()
    assert np.array_equal(m.eval(f)["QUAD4"], [1.0 + N // 2, 2.0 + N // 2])
    assert refused(f)
    kept = m.select(f > 1.5 + N // 2).blocks()["QUAD4"]
    assert kept.tolist() == [[1, 2, 5, 4]], kept
    del f
    print("field ok", flush=True)

    g = zentra.Field("missing")
    for _ in range(N):
        g = g * 2.0
    try:
        m.eval(g)
        raise AssertionError("no failure")
    except zentra.InternalError as e:
        assert '"missing"' in str(e), e
    del g

    first, second = zentra.sel.nids([0], False), zentra.sel.nids([2], False)
    s = first
    for _ in range(N):
        s = ~s
    assert m.select(s).blocks()["QUAD4"].tolist() == [[0, 1, 4, 3]]
    assert refused(s)
    del s
    s = first
    for i in range(N):
        s = (s | first) if i % 2 else (first | s)
    assert m.select(s).blocks()["QUAD4"].tolist() == [[0, 1, 4, 3]]
    s = s | second
    assert len(m.select(s).blocks()["QUAD4"]) == 2
    del s
    s = ~second
    for i in range(N):
        s = (s & ~second) if i % 2 else (s - second)
    assert m.select(s).blocks()["QUAD4"].tolist() == [[0, 1, 4, 3]]
    del s
    print("selection ok", flush=True)

    # Dropped without ever being used.
    f = zentra.Field(1.0)
    for _ in range(N):
        f = f.sqrt()
    del f
    s = first
    for _ in range(N):
        s = s ^ first
    del s
    print("dropped ok", flush=True)
    """
)


def eight_mib_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))


def test_million_level_trees_on_an_eight_mib_stack():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", DEEP], env=env, capture_output=True, text=True, timeout=600,
                       preexec_fn=eight_mib_stack)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    assert r.stdout.split() == ["field", "ok", "selection", "ok", "dropped", "ok"]


def thread_count():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("right_deep", [False, True])
def test_nested_or_runs_on_a_bounded_number_of_threads(threads, right_deep):
    m = zentra.build_cmesh(np.arange(60.0).tolist(), np.arange(60.0).tolist())
    a, b = zentra.sel.nids([0], False), zentra.sel.rect([10.0, 10.0], [20.0, 20.0])
    s = a
    for _ in range(3000):
        s = (b | s) if right_deep else (s | b)
    saved = zentra.get_num_threads()
    zentra.set_num_threads(threads)
    peak, stop = [0], threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count())
            time.sleep(0.0002)

    try:
        m.select(a)  # the core's own worker pool, started before the count
        before = thread_count()
        watcher = threading.Thread(target=watch)
        watcher.start()
        kept = m.select(s)
        stop.set()
        watcher.join()
    finally:
        zentra.set_num_threads(saved)
    assert len(kept.blocks()["QUAD4"]) == 1 + 100
    # The watcher itself is one more; the evaluation adds at most threads - 1.
    assert peak[0] <= before + 1 + (threads - 1)
