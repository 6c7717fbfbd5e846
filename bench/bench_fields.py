"""Field expressions against the arithmetic a user would write by hand.

Input: a 200 x 200 x 200 HEX8 grid (8M cells) carrying a scalar field `a` and a 3-component field
`b`. Peers: the same arithmetic in NumPy on the arrays `fields()` gives (temporaries and all), and
numexpr, single-threaded and with its default threads, as the anchor for a fused evaluator.
Targets: at least 2x faster than NumPy and no slower than single-threaded numexpr, with a peak of at
most the result plus one temporary block.
"""

import numpy as np
from harness import Workload, one_thread

import zentra

N = 200


class Input:
    """The field arrays, and the mesh carrying them built on first use (the harness's warm-up)."""

    def __init__(self):
        rng = np.random.default_rng(7)
        cells = N**3
        self.a = rng.random(cells) * 10.0
        self.b = rng.random((cells, 3))
        self._mesh = None

    @property
    def mesh(self):
        if self._mesh is None:
            axis = np.linspace(0.0, 1.0, N + 1)
            grid = zentra.build_cmesh(axis, axis, axis)
            m = zentra.UMesh(grid.coords())
            m.add_regular_block("HEX8", grid.blocks()["HEX8"], {"a": self.a, "b": self.b})
            self._mesh = m
        return self._mesh


def numexpr_impl(text, threads, **extra):
    def run(d):
        import numexpr as ne

        ne.set_num_threads(threads if threads else ne.detect_number_of_cores())
        return ne.evaluate(text, local_dict={"a": d.a, "b": d.b, **extra})

    return run


F = zentra.Field
SCALE = np.array([1.0, 2.0, 3.0])

EXPRESSIONS = [
    ("a*2 + a.square()", F("a") * 2.0 + F("a").square(), lambda d: d.a * 2.0 + np.square(d.a), "a*2.0 + a*a", {}),
    ("b * [1, 2, 3] + 1", F("b") * [1.0, 2.0, 3.0] + 1.0, lambda d: d.b * SCALE + 1.0, "b*s + 1.0", {"s": SCALE}),
    ("(a + 1).ln().sqrt()", (F("a") + 1.0).ln().sqrt(), lambda d: np.sqrt(np.log(d.a + 1.0)), "sqrt(log(a + 1.0))", {}),
]

WORKLOADS = []
for label, expr, numpy_fn, ne_text, ne_extra in EXPRESSIONS:
    WORKLOADS.append(
        Workload(
            name=f"eval {label}, 8M HEX8",
            setup=Input,
            impls={
                "zentra": lambda d, e=expr: d.mesh.eval(e),
                "zentra 1 thread": one_thread(lambda d, e=expr: d.mesh.eval(e)),
                "numpy": numpy_fn,
                "numexpr 1 thread": numexpr_impl(ne_text, 1, **ne_extra),
                "numexpr all threads": numexpr_impl(ne_text, 0, **ne_extra),
            },
            result_bytes=lambda d, e=expr, f=numpy_fn: f(d).nbytes,
        )
    )

FIRST = EXPRESSIONS[0]
WORKLOADS.append(
    Workload(
        name=f"eval_update {FIRST[0]}, 8M HEX8",
        setup=Input,
        impls={
            "zentra": lambda d: d.mesh.eval_update("g", FIRST[1]),
            "zentra 1 thread": one_thread(lambda d: d.mesh.eval_update("g", FIRST[1])),
            "numpy": FIRST[2],
            "numexpr 1 thread": numexpr_impl(FIRST[3], 1),
        },
        result_bytes=lambda d: d.a.nbytes,
    )
)
