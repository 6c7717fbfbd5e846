"""zentra.write_msh and zentra.from_gmsh: Gmsh files of every version and encoding we write, and
the mesh of the gmsh module's current model, in memory."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from . import _cells, _zentra
from ._cells import U64, Block

_SHAPES = {"Line": "line", "Triangle": "triangle", "Quadrilateral": "quadrangle", "Tetrahedron": "tetrahedron",
           "Hexahedron": "hexahedron", "Prism": "prism", "Pyramid": "pyramid", "Point": "point",
           "Polygon": "polygon", "Polyhedron": "polyhedron"}


def write_msh(mesh: Any, path: str | os.PathLike[str], *, version: str = "4.1", binary: bool = False) -> None:
    """Writes the mesh as a Gmsh MSH file, version "4.1" or "2.2", ASCII or binary; atomic like
    UMesh.write."""
    _zentra._write_msh(mesh, path, version, binary)


def _gmsh() -> Any:
    try:
        import gmsh  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError("zentra.from_gmsh needs gmsh: pip install gmsh") from e
    return gmsh


def _unsupported(gmsh: Any, code: int) -> str:
    try:
        name = gmsh.model.mesh.getElementProperties(code)[0]
    except Exception:
        name = "unknown"
    parts = name.split()
    if parts and parts[0] in _SHAPES:
        nodes = parts[1] if len(parts) > 1 else ""
        shape = _SHAPES[parts[0]]
        if nodes.endswith("I"):
            nodes, shape = nodes[:-1], "incomplete " + shape
        name = f"{nodes}-node {shape}" if nodes.isdigit() else shape
    return f"gmsh element type {code} ({name}) is not supported"


def from_gmsh() -> Any:
    """A new UMesh from the gmsh module's current model: its nodes (renumbered in Gmsh's order),
    its elements (one block per type, in entity order), each element's elementary entity as its
    family, and each physical group as a group of its entities on the blocks of its dimension
    (named by its name, or "dim:tag"), each step of a node-based view as a node field (name,
    name@1, ... as the file reader names them). Node and element tags other than 1..n in order are
    kept as the node field "gmsh:node_tag" and the cell field "gmsh:element_tag"."""
    gmsh = _gmsh()
    if not gmsh.isInitialized():
        raise _zentra.InternalError("gmsh is not initialized: call gmsh.initialize() and build or open a model first")
    node_tags, xyz, _ = gmsh.model.mesh.getNodes()
    node_tags = np.asarray(node_tags, dtype=U64)
    coords = np.asarray(xyz, dtype=np.float64).reshape(-1, 3)
    order = np.argsort(node_tags, kind="stable")
    sorted_tags = node_tags[order]
    if len(sorted_tags) > 1 and np.any(sorted_tags[1:] == sorted_tags[:-1]):
        raise _zentra.InternalError("the gmsh model lists a node tag twice")

    conns: dict[str, list[np.ndarray]] = {}
    fams: dict[str, list[np.ndarray]] = {}
    etags: dict[str, list[np.ndarray]] = {}
    all_tags: list[np.ndarray] = []
    for dim, ent in gmsh.model.getEntities():
        types, tags_of, nodes_of = gmsh.model.mesh.getElements(dim, ent)
        for code, tags, nodes in zip(types, tags_of, nodes_of):
            t = _cells.TYPE_OF_GMSH.get(int(code))
            if t is None:
                raise _zentra.InternalError(_unsupported(gmsh, int(code)))
            if ent < 0:
                raise _zentra.InternalError(f"the gmsh entity ({dim}, {ent}) has a negative tag")
            tags = np.asarray(tags, dtype=U64)
            k = int(_cells.NUM_NODES[t] or 0)
            nodes = np.asarray(nodes, dtype=U64).reshape(len(tags), k)
            pos = np.searchsorted(sorted_tags, nodes)
            pos[pos >= len(sorted_tags)] = 0
            if len(sorted_tags) == 0 or np.any(sorted_tags[pos] != nodes):
                raise _zentra.InternalError(f"a gmsh element of the entity ({dim}, {ent}) names a node the model lacks")
            idx = order[pos].astype(U64)
            perm = _cells.FROM_GMSH.get(t)
            conns.setdefault(t, []).append(idx if perm is None else idx[:, perm])
            fams.setdefault(t, []).append(np.full(len(tags), ent, dtype=U64))
            etags.setdefault(t, []).append(tags)
            all_tags.append(tags)
    every = np.concatenate(all_tags) if all_tags else np.zeros(0, dtype=U64)
    dense = bool(np.array_equal(every, np.arange(1, len(every) + 1, dtype=U64)))

    groups: dict[int, dict[str, np.ndarray]] = {}
    for dim, ptag in gmsh.model.getPhysicalGroups():
        name = gmsh.model.getPhysicalName(dim, ptag) or f"{dim}:{ptag}"
        ents = np.asarray(gmsh.model.getEntitiesForPhysicalGroup(dim, ptag), dtype=np.int64)
        mine = groups.setdefault(dim, {})
        prev = mine.get(name, np.zeros(0, dtype=U64))
        mine[name] = np.union1d(prev, ents.astype(U64))

    blocks: list[Block] = []
    for t in _cells.TYPE_ORDER:
        if t not in conns:
            continue
        fields: dict[str, np.ndarray] = {}
        if not dense:
            fields["gmsh:element_tag"] = np.concatenate(etags[t]).astype(np.float64)
        blocks.append(Block(t, np.ascontiguousarray(np.concatenate(conns[t])), np.concatenate(fams[t]), fields, {}))
    # A group goes to the blocks of its dimension holding one of its families, or to all of them
    # when none does, as the file reader places it.
    for dim, by_name in groups.items():
        same_dim = [b for b in blocks if _cells.DIM[b.name] == dim]
        for gname, gfams in by_name.items():
            holders = [b for b in same_dim if np.isin(b.families, gfams).any()]
            for b in holders or same_dim:
                b.groups[gname] = gfams
    mesh = _cells.put_together(np.ascontiguousarray(coords), blocks)
    if not np.array_equal(node_tags, np.arange(1, len(node_tags) + 1, dtype=U64)):
        mesh.add_node_field("gmsh:node_tag", node_tags.astype(np.float64))
    for name, values in _node_views(gmsh, sorted_tags, order, len(node_tags)):
        mesh.add_node_field(name, values)
    return mesh


def _node_views(gmsh: Any, sorted_tags: np.ndarray, order: np.ndarray, n: int) -> list[tuple[str, np.ndarray]]:
    """The node-based views' steps as node fields, named as the file reader names them: the steps
    of one name are name, name@1, ... in order; nodes a step leaves out are NaN."""
    out: list[tuple[str, np.ndarray]] = []
    seen: dict[str, int] = {}
    for v in gmsh.view.getTags():
        name = gmsh.view.option.getString(v, "Name")
        for step in range(int(gmsh.view.option.getNumber(v, "NbTimeStep"))):
            try:
                kind, tags, data, _, comps = gmsh.view.getModelData(v, step)
            except Exception:
                break  # a list-based view: its values belong to no node
            if kind != "NodeData":
                break
            tags = np.asarray(tags, dtype=U64)
            pos = np.searchsorted(sorted_tags, tags)
            pos[pos >= len(sorted_tags)] = 0
            if len(tags) and (len(sorted_tags) == 0 or np.any(sorted_tags[pos] != tags)):
                raise _zentra.InternalError(f'the gmsh view "{name}" names a node the model lacks')
            comps = int(comps)
            if comps <= 0:
                continue
            values = np.full((n, comps), np.nan)
            values[order[pos]] = np.asarray(data, dtype=np.float64).reshape(len(tags), comps)
            k = seen.get(name, 0)
            seen[name] = k + 1
            out.append((name if k == 0 else f"{name}@{k}", values[:, 0] if comps == 1 else values))
    return out
