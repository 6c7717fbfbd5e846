"""docs/reference.md has one entry for every public name of the package and none for a name that
does not exist, and each entry's heading lists the parameters the function takes."""

import inspect
import os
import re

import pytest

import zentra
from zentra import dist

REFERENCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "reference.md")
SELECTION = type(zentra.sel.bbox([0, 0, 0], [1, 1, 1]))


def headings():
    """{qualified name: parameter text or None} of the entries."""
    with open(REFERENCE, encoding="utf-8") as f:
        found = re.findall(r"^### ([\w.]+)(\((.*)\))?$", f.read(), flags=re.M)
    names = [name for name, _, _ in found]
    assert len(names) == len(set(names)), "an entry appears twice"
    return {name: params if paren else None for name, paren, params in found}


def members(cls):
    """The public members of a class: names without a leading underscore, and the dunder methods
    it registers itself (copy and pickle support, Field's division methods); not the slots every
    type has."""
    out = {}
    for name, value in vars(cls).items():
        if not name.startswith("_") or type(value).__name__ == "method_descriptor":
            out[name] = value
    return out


def public_names():
    """{qualified name: object} of everything the package offers."""
    out = {}
    for name in zentra.__all__:
        if name in ("sel", "dist"):
            continue
        out[name] = getattr(zentra, name)
    for cls, prefix in ((zentra.UMesh, "UMesh"), (zentra.Field, "Field"), (SELECTION, "Selection")):
        out[prefix] = cls
        out.update({f"{prefix}.{n}": v for n, v in members(cls).items()})
    out.pop("InternalError.args", None)
    out.update({f"sel.{n}": getattr(zentra.sel, n) for n in dir(zentra.sel) if not n.startswith("_")})
    for name in dist.__all__:
        out[f"dist.{name}"] = getattr(dist, name)
    out.update({f"dist.DistMesh.{n}": getattr(dist.DistMesh, n) for n in dir(dist.DistMesh) if not n.startswith("_")})
    return out


def test_every_public_name_has_an_entry():
    missing = sorted(set(public_names()) - set(headings()))
    assert not missing, f"docs/reference.md lacks {missing}"


def test_every_entry_names_something_that_exists():
    unknown = sorted(set(headings()) - set(public_names()))
    assert not unknown, f"docs/reference.md names what does not exist: {unknown}"




@pytest.mark.parametrize("name", sorted(n for n, p in headings().items() if p is not None))
def test_each_heading_lists_the_real_parameters(name):
    obj = public_names()[name]
    sig = inspect.signature(obj)
    params = [p for p in sig.parameters.values() if p.name != "self"]
    written = []
    for p in params:
        text = p.name
        if p.kind is p.KEYWORD_ONLY and not any(q.kind is q.VAR_POSITIONAL for q in params) and "*" not in written:
            written.append("*")
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + text
        elif p.default is not p.empty:
            text += "=" + (f'"{p.default}"' if isinstance(p.default, str) else repr(p.default))
        written.append(text)
    if params and params[-1].kind is params[-1].POSITIONAL_ONLY:
        written.append("/")
    assert headings()[name] == ", ".join(written)
