"""Moving arrays between the ranks, and failing together."""

from __future__ import annotations

from typing import Any, Callable, TypeVar

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError

U64: Any = np.uint64  # typed loosely: an alias of a NumPy scalar class
NO_NODE = np.uint64(2**64 - 1)  # pads sorted face keys; also the PHED face separator
DIM = _cells.DIM  # element type -> dimension, from the cell table
# The largest message of one call: MPI counts are 32-bit integers.
_CHUNK = 1 << 30
T = TypeVar("T")


def _mpi() -> Any:
    try:
        from mpi4py import MPI
    except ImportError as e:
        raise ImportError("zentra.dist needs mpi4py: pip install mpi4py") from e
    return MPI


# ---------------------------------------------------------------------------------------------
# Failing together


def _collective(comm: Any, step: Callable[[], T]) -> T:
    """Runs this rank's part of a call, then agrees with every rank on whether all succeeded: a
    failure anywhere raises the same InternalError everywhere, naming the first failing rank."""
    result: Any = None
    message = None
    try:
        result = step()
    except (Exception, InternalError) as e:  # noqa: BLE001 - carried to every rank
        message = f"{type(e).__name__}: {e}" if not isinstance(e, InternalError) else str(e)
    # The lowest failing rank by one reduction, then its message alone: no rank collects one
    # entry per rank on every call.
    size = comm.Get_size()
    first = comm.allreduce(comm.Get_rank() if message is not None else size, op=_mpi().MIN)
    if first < size:
        raise InternalError(f"rank {first}: {comm.bcast(message, root=first)}")
    return result


# ---------------------------------------------------------------------------------------------
# Moving arrays


def _send_arrays(comm: Any, arrays: list[np.ndarray], dest: int, tag: int) -> None:
    comm.send([(a.dtype.str, a.shape) for a in arrays], dest=dest, tag=tag)
    for a in arrays:
        raw = np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        for s in range(0, len(raw), _CHUNK):
            comm.Send(raw[s:s + _CHUNK], dest=dest, tag=tag)


def _recv_arrays(comm: Any, source: int, tag: int) -> list[np.ndarray]:
    out = []
    for dtype, shape in comm.recv(source=source, tag=tag):
        a = np.empty(shape, dtype=np.dtype(dtype))
        raw = a.reshape(-1).view(np.uint8)
        for s in range(0, len(raw), _CHUNK):
            comm.Recv(raw[s:s + _CHUNK], source=source, tag=tag)
        out.append(a)
    return out


def _route(comm: Any, dest: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, Any]:
    """Sends each row to its destination rank (all-to-all); returns the rows received, grouped by
    source rank, and what _reply needs to send one answer per row back."""
    MPI = _mpi()
    size = comm.Get_size()
    order, counts = _zentra._dest_order(dest.astype(U64, copy=False), size)
    order = order.view(np.int64)
    counts = counts.astype(np.int64)
    rcounts = np.empty(size, dtype=np.int64)
    comm.Alltoall(counts, rcounts)
    width = int(np.prod(rows.shape[1:], dtype=np.int64))
    send = np.ascontiguousarray(rows[order])
    recv = np.empty((int(rcounts.sum()),) + rows.shape[1:], dtype=rows.dtype)
    _alltoallv(comm, MPI, send, counts * width, recv, rcounts * width)
    return recv, (order, counts, rcounts)


def _reply(comm: Any, answers: np.ndarray, how: Any) -> np.ndarray:
    """Sends one answer per received row back to where the row came from, in the sender's
    original row order."""
    MPI = _mpi()
    order, counts, rcounts = how
    width = int(np.prod(answers.shape[1:], dtype=np.int64))
    back = np.empty((int(counts.sum()),) + answers.shape[1:], dtype=answers.dtype)
    _alltoallv(comm, MPI, np.ascontiguousarray(answers), rcounts * width, back, counts * width)
    out = np.empty_like(back)
    out[order] = back
    return out


def _alltoallv_specs(MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> tuple:
    sbytes = scounts * send.dtype.itemsize
    rbytes = rcounts * recv.dtype.itemsize
    if max(int(sbytes.max(initial=0)), int(rbytes.max(initial=0)), int(sbytes.sum()), int(rbytes.sum())) >= 2**31:
        raise InternalError("an all-to-all exchange of 2 GiB or more per rank is not supported")
    sd = np.concatenate([[0], np.cumsum(sbytes)[:-1]]).astype(np.int32)
    rd = np.concatenate([[0], np.cumsum(rbytes)[:-1]]).astype(np.int32)
    return ([send.reshape(-1).view(np.uint8), sbytes.astype(np.int32), sd, MPI.BYTE],
            [recv.reshape(-1).view(np.uint8), rbytes.astype(np.int32), rd, MPI.BYTE])


def _alltoallv(comm: Any, MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> None:
    comm.Alltoallv(*_alltoallv_specs(MPI, send, scounts, recv, rcounts))


def _ialltoallv(comm: Any, MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> Any:
    """_alltoallv started, not waited for: the request. Both arrays must live until it completes."""
    return comm.Ialltoallv(*_alltoallv_specs(MPI, send, scounts, recv, rcounts))


def _box(comm: Any, pts: np.ndarray, d: int) -> tuple[np.ndarray, np.ndarray]:
    """The bounding box of the finite points of every rank."""
    MPI = _mpi()
    fin = pts[np.isfinite(pts).all(axis=1)] if len(pts) else pts
    lo = fin.min(axis=0) if len(fin) else np.full(d, np.inf)
    hi = fin.max(axis=0) if len(fin) else np.full(d, -np.inf)
    glo, ghi = np.empty(d), np.empty(d)
    comm.Allreduce(np.ascontiguousarray(lo, dtype=np.float64), glo, op=MPI.MIN)
    comm.Allreduce(np.ascontiguousarray(hi, dtype=np.float64), ghi, op=MPI.MAX)
    return np.where(np.isfinite(glo), glo, 0.0), np.where(np.isfinite(ghi), ghi, 0.0)


def _mix(x: np.ndarray) -> np.ndarray:
    """A 64-bit mixing of ids, so that owner ranks chosen from them spread evenly."""
    with np.errstate(over="ignore"):
        z = x.astype(U64) + U64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> U64(30))) * U64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> U64(27))) * U64(0x94D049BB133111EB)
        return z ^ (z >> U64(31))


def _owner_of(keys: np.ndarray, size: int) -> np.ndarray:
    h = _mix(keys[:, 0])
    for c in range(1, keys.shape[1]):
        h = _mix(h ^ keys[:, c])
    return (h % U64(size)).astype(np.int64)


def _groups_of_rows(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The rows sorted (as order) and the start of each run of equal rows in that order."""
    if len(rows) == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    order = np.lexsort(rows.T[::-1])
    s = rows[order]
    new = np.ones(len(s), dtype=bool)
    new[1:] = (s[1:] != s[:-1]).any(axis=1)
    return order, np.flatnonzero(new)


def _exscan(comm: Any, value: np.ndarray) -> np.ndarray:
    """Sum of the values of the lower ranks (zeros on rank 0), element-wise."""
    mine = np.ascontiguousarray(value, dtype=np.int64)
    out = np.zeros_like(mine)
    comm.Exscan(mine, out, op=_mpi().SUM)
    # The standard leaves rank 0's result undefined.
    return out if comm.Get_rank() else np.zeros_like(mine)
