"""The type stubs: stubtest against the built module, the members of the type-only Selection
class, what a type checker makes of a small program, and a user's program written with the
guide's idioms (tests/typing_user.py), which mypy and pyright must pass as it is and which runs."""

import ast
import inspect
import json
import os
import shutil
import subprocess
import sys
from importlib import resources

import pytest

import zentra

pytest.importorskip("mypy")
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(zentra.__file__)))


def run(args, cwd):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, MYPYPATH=PACKAGE_PARENT)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def test_package_ships_stubs_and_marker():
    files = resources.files("zentra")
    for name in ("py.typed", "__init__.pyi", "sel.pyi"):
        assert files.joinpath(name).is_file(), name


def test_stubtest(tmp_path):
    out = run(["mypy.stubtest", "zentra", "--allowlist", os.path.join(HERE, "stubtest_allowlist.txt"),
               "--mypy-config-file", os.path.join(HERE, "stubtest_mypy.ini")], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_methods(cls_name):
    tree = ast.parse(resources.files("zentra").joinpath("sel.pyi").read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls_name]
    return {f.name: [a.arg for a in f.args.posonlyargs + f.args.args] for f in cls.body if isinstance(f, ast.FunctionDef)}


def test_selection_stub_matches_the_runtime_class():
    if not hasattr(zentra.sel, "bbox"):
        pytest.skip("no selections in this build")
    cls = type(zentra.sel.bbox([0, 0, 0], [1, 1, 1]))
    stub = stub_methods("Selection")
    runtime = {n for n in dir(cls) if not n.startswith("_")}
    assert {n for n in stub if not n.startswith("_")} == runtime
    for name in runtime:
        assert list(inspect.signature(getattr(cls, name)).parameters) == stub[name], name
    for op in ("__and__", "__or__", "__xor__", "__sub__", "__invert__"):
        assert op in stub and hasattr(cls, op)
    assert not hasattr(zentra, "Selection")


PROGRAM = """
import numpy as np
import zentra
m = zentra.build_cmesh([0.0, 1.0], [0.0, 1.0])
reveal_type(m.coords())
reveal_type(m.blocks())
reveal_type(m.blocks()["QUAD4"])
reveal_type(m.blocks()["PGON"])
reveal_type(zentra.Field("p") * 2.0 < 1.0)
reveal_type(zentra.sel.nbbox([0, 0, 0], [1, 1, 1], True) & ~zentra.sel.sphere([0, 0, 0], 1.0))
reveal_type(zentra.from_meshio(zentra.to_meshio(m)))
zentra.Selection
m.add_regular_block("TRI3", [[0, 1, 2]])
"""


def test_a_type_checker_sees_real_types(tmp_path):
    (tmp_path / "prog.py").write_text(PROGRAM)
    out = run(["mypy", "--no-incremental", "--cache-dir", os.devnull, "prog.py"], tmp_path).stdout
    assert 'numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.float64]]' in out
    assert 'Revealed type is "zentra._Blocks"' in out
    u64 = "numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.unsignedinteger[numpy._typing._nbit_base._64Bit]]]"
    assert f'Revealed type is "{u64}"' in out  # blocks()["QUAD4"]
    assert f'Revealed type is "tuple[{u64}, {u64}]"' in out  # blocks()["PGON"]
    assert out.count("zentra.sel.Selection") >= 2
    assert 'Revealed type is "zentra.UMesh"' in out
    assert 'Module has no attribute "Selection"' in out, out
    assert 'Argument 2 to "add_regular_block" of "UMesh" has incompatible type' in out


USER = os.path.join(HERE, "typing_user.py")


def test_the_guide_idioms_run(tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    out = subprocess.run([sys.executable, USER], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr


def test_the_guide_idioms_check_under_mypy(tmp_path):
    out = run(["mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, USER], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_the_guide_idioms_check_under_pyright(tmp_path):
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable))
    if pyright is None:
        pytest.skip("pyright is installed with scripts/setup.sh")
    # The standard mode: strict would also judge the peers' own untyped members (meshio's cells).
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"extraPaths": [PACKAGE_PARENT]}))
    out = subprocess.run([pyright, "--pythonpath", sys.executable, USER], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
