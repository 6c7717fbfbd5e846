"""The Python package's own layout: no module of zentra.dist imports, at run time, one that
imports it back (DistMesh is built in _mesh; the others import it for annotations only), and the
linter looks at every module of the package."""

import ast
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "python", "zentra", "dist")


def runtime_imports(path):
    """The sibling modules a module imports when it runs: at module level or inside functions,
    but not under `if TYPE_CHECKING:`."""
    tree = ast.parse(open(path, encoding="utf-8").read())
    found = set()

    def visit(node):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            return
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module)
            else:
                found.update(a.name for a in node.names)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


def test_no_import_circle_in_zentra_dist():
    modules = {f[:-3]: runtime_imports(os.path.join(DIST, f)) for f in os.listdir(DIST) if f.endswith(".py")}
    state = {}

    def walk(m, path):
        if state.get(m) == "open":
            pytest.fail("import circle: " + " -> ".join(path + [m]))
        if state.get(m) == "done":
            return
        state[m] = "open"
        for n in sorted(modules.get(m, ())):
            walk(n, path + [m])
        state[m] = "done"

    for m in sorted(modules):
        walk(m, [])


def test_the_linter_sees_zentra_dist():
    ruff = shutil.which("ruff", path=os.path.dirname(sys.executable))
    if ruff is None:
        pytest.skip("ruff is installed with scripts/setup.sh --lint")
    out = subprocess.run([ruff, "check", "--show-files", "."], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert os.path.join(DIST, "_mesh.py") in out.stdout
