"""Eight threads share a few meshes for a bounded time, mixing read-only methods with the methods that
modify the mesh. The only exceptions are the two access conflicts and InternalErrors that the same
call also raises on a state some serial order passes through; no crash, no deadlock; every text a
reader saw and every mesh at the end is a state that some serial order of the successful
modifications produces."""

import json
import os
import random
import threading
import time
from collections import Counter, defaultdict

import numpy as np

import zentra
from zentra import InternalError, UMesh

THREADS = 8
SECONDS = 2.0
BORROW_ERRORS = {"Already borrowed", "Already mutably borrowed"}
U64 = np.uint64
# Serial orders replay each modification at most this often: every one of them is idempotent on an
# unchanged mesh, so a state reached by a longer order is reached by a shorter one as well.
REPEATS = 3


def grid2d():
    return zentra.build_cmesh(np.linspace(0.0, 1.0, 7), np.linspace(0.0, 2.0, 6))


def grid3d():
    return zentra.build_cmesh(np.linspace(0.0, 1.0, 4), np.linspace(0.0, 1.0, 4), np.linspace(0.0, 1.0, 3))


def mixed():
    pts = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0], [0, 0, 1]], float)
    m = UMesh(pts)
    m.add_regular_block("TRI3", np.array([[0, 1, 2], [0, 2, 3]], dtype=U64), {"rho": np.array([1.0, 2.0])})
    m.add_regular_block("SEG2", np.array([[0, 6]], dtype=U64), {"rho": np.array([3.0])})
    return m


# Each mesh, and the block that add_regular_block puts into it (of its highest dimension, so that
# it changes what the other modifications compute).
MESHES = [
    (grid2d, "TRI3", np.array([[0, 1, 8]], dtype=U64)),
    (grid3d, "TET4", np.array([[0, 1, 4, 16]], dtype=U64)),
    (mixed, "QUAD4", np.array([[1, 4, 5, 2]], dtype=U64)),
]


def has(name):
    return hasattr(UMesh, name) and hasattr(zentra, "Field")


def modifications(index):
    _, etype, conn = MESHES[index]
    ops = {
        "descend_update": lambda m: m.descend_update(),
        "boundaries_update": lambda m: m.boundaries_update(),
        "measure_update": lambda m: m.measure_update(),
        "add_block": lambda m: m.add_regular_block(etype, conn, {"rho": np.ones(len(conn))}),
        "add_vertex": lambda m: m.add_regular_block("VERTEX", np.array([[0], [2]], dtype=U64)),
    }
    if has("eval_update"):
        ops["eval_update"] = lambda m: m.eval_update("twice", zentra.Field("rho") * 2.0)
    return ops


def readers(index, folder):
    ops = {
        "to_json": lambda m: m.to_json(),
        "to_json_pretty": lambda m: json.loads(m.to_json_pretty()),
        "str": lambda m: str(m),
        "coords": lambda m: m.coords(),
        "block_types": lambda m: m.block_types(),
        "blocks": lambda m: m.blocks(),
        "fields": lambda m: m.fields(),
        "descend": lambda m: m.descend(),
        "boundaries": lambda m: m.boundaries(),
        "connected_components": lambda m: m.connected_components(),
        "measure": lambda m: m.measure(),
        "extrude": lambda m: m.extrude([0.0, 1.0]),
        # One path per mesh and format, shared by every thread: writes replace the file whole.
        "write_vtu": lambda m: m.write(os.path.join(folder, f"m{index}.vtu")),
        "write_json": lambda m: m.write(os.path.join(folder, f"m{index}.json")),
    }
    if has("eval"):
        ops["eval"] = lambda m: m.eval(zentra.Field("rho") + 1.0)
    if hasattr(UMesh, "select") and hasattr(zentra, "sel") and hasattr(zentra.sel, "bbox"):
        ops["select"] = lambda m: m.select(zentra.sel.bbox([-1, -1, -1], [0.5, 2, 2]) | zentra.sel.rect([0, 0], [1, 1]))
    if hasattr(UMesh, "merge_nodes"):
        ops["merge_nodes"] = lambda m: m.merge_nodes(0.3)
    return ops


def across(shared):
    """Calls that read a second shared mesh passed as an argument; their InternalErrors depend on
    two meshes at once, so any InternalError is accepted from them."""
    ops = {}
    if hasattr(UMesh, "snap"):
        ops["snap"] = lambda m, i: m.snap(shared[(i + 1) % len(shared)], 0.1)
    if hasattr(UMesh, "crack"):
        ops["crack"] = lambda m, i: m.crack(shared[(i + 2) % len(shared)])
    return ops


def copy_of(text, folder):
    path = os.path.join(folder, "copy.json")
    with open(path, "w") as f:
        f.write(text)
    return UMesh.read(path)


class SerialStates:
    """The states serial orders of the successful modifications pass through, from one start."""

    def __init__(self, start, ops, counts, folder):
        self.ops, self.folder = ops, folder
        self.ids, self.texts, self.steps = {}, [], {}
        kinds = sorted(counts)
        todo = [(self.intern(start), tuple(min(counts[k], REPEATS) for k in kinds))]
        seen, self.visited, self.finals = set(), set(), set()
        while todo:
            sid, left = todo.pop()
            if (sid, left) in seen:
                continue
            seen.add((sid, left))
            self.visited.add(sid)
            if not any(left):
                self.finals.add(self.texts[sid])
                continue
            for i, kind in enumerate(kinds):
                if left[i]:
                    nxt = self.step(sid, kind)
                    if nxt is not None:  # an order in which this modification fails is not the one that ran
                        todo.append((nxt, left[:i] + (left[i] - 1,) + left[i + 1:]))
        self.states = {self.texts[s] for s in self.visited}

    def intern(self, text):
        if text not in self.ids:
            self.ids[text] = len(self.texts)
            self.texts.append(text)
        return self.ids[text]

    def step(self, sid, kind):
        if (sid, kind) not in self.steps:
            m = copy_of(self.texts[sid], self.folder)
            try:
                self.ops[kind](m)
                self.steps[sid, kind] = self.intern(m.to_json())
            except InternalError:
                self.steps[sid, kind] = None
        return self.steps[sid, kind]

    def raises_somewhere(self, call, message):
        for text in self.states:
            try:
                call(copy_of(text, self.folder))
            except InternalError as e:
                if str(e) == message:
                    return True
        return False


def test_threads_share_meshes(tmp_path):
    folder = str(tmp_path)
    shared = [make() for make, _, _ in MESHES]
    starts = [m.to_json() for m in shared]
    mods = [modifications(i) for i in range(len(shared))]
    reads = [readers(i, folder) for i in range(len(shared))]
    cross = across(shared)

    lock = threading.Lock()
    counts = [Counter() for _ in shared]
    errors = defaultdict(set)  # (mesh, call) -> InternalError messages
    seen_texts = [set() for _ in shared]
    conflicts = Counter()
    faults = []
    stop = time.monotonic() + SECONDS

    def work(seed):
        rng = random.Random(seed)
        calls = 0
        try:
            while time.monotonic() < stop:
                i = rng.randrange(len(shared))
                m = shared[i]
                pick = rng.random()
                if pick < 0.3:
                    kind, call, mutates = *rng.choice(list(mods[i].items())), True
                elif cross and pick < 0.38:
                    name, fn = rng.choice(list(cross.items()))
                    kind, call, mutates = name, (lambda x, fn=fn, i=i: fn(x, i)), False
                else:
                    kind, call, mutates = *rng.choice(list(reads[i].items())), False
                calls += 1
                try:
                    result = call(m)
                except RuntimeError as e:
                    assert str(e) in BORROW_ERRORS, f"{kind}: {e}"
                    with lock:
                        conflicts[str(e)] += 1
                except InternalError as e:
                    with lock:
                        errors[i, kind].add(str(e))
                else:
                    with lock:
                        if mutates:
                            counts[i][kind] += 1
                        elif kind == "to_json":
                            seen_texts[i].add(result)
        except BaseException as e:  # noqa: B036 - anything else ends the test with its traceback
            with lock:
                faults.append(e)

    threads = [threading.Thread(target=work, args=(s,), daemon=True) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    assert not [t for t in threads if t.is_alive()], "threads still running: a deadlock"
    if faults:
        raise faults[0]

    for i, m in enumerate(shared):
        serial = SerialStates(starts[i], mods[i], counts[i], folder)
        assert m.to_json() in serial.finals, f"mesh {i} ended in a state no serial order gives"
        assert seen_texts[i] <= serial.states, f"a reader of mesh {i} saw a state no serial order passes through"
        for (j, kind), messages in errors.items():
            if j != i or kind in cross:
                continue
            call = mods[i].get(kind) or reads[i][kind]
            for message in messages:
                assert serial.raises_somewhere(call, message), f"{kind} on mesh {i}: {message}"
        # Every access was released: the mesh can still be taken exclusively.
        m.add_regular_block("VERTEX", np.array([[0]], dtype=U64))
