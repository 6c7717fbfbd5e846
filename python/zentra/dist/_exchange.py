"""Moving arrays between the ranks, and failing together."""

from __future__ import annotations

import functools
import hashlib
import operator
import os
import sys
import time
import traceback
from typing import Any, Callable, Sequence, TypeVar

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
#
# A rank that leaves a call while the others wait in an exchange leaves them waiting for ever.
# So every call first agrees on its arguments (_agree: one reduction), every step that may fail
# on one rank alone runs inside _collective, whose failure is agreed and raised on every rank,
# and whatever else stops a rank inside a call (an interrupt, an exit, a fault between two
# exchanges) aborts the communicator with a message (_fails_together): never a hang.

_AGREED = "_zentra_agreed"
F = TypeVar("F", bound=Callable[..., Any])
# How long a rank given no usable communicator waits for the others in COMM_WORLD before it
# aborts: they may wait on another communicator, which it has no way to reach.
_LONE_WAIT = 60.0
# Values every call agrees on besides the call itself: the reduction has one length for every
# call, so that ranks in different calls meet in it and learn so.
_SAME_SLOTS = 3


def _agreed(message: str) -> InternalError:
    """An InternalError that every rank of the call raises alike."""
    e = InternalError(message)
    setattr(e, _AGREED, True)
    return e


def _describe(e: BaseException) -> str:
    return str(e) if isinstance(e, InternalError) else f"{type(e).__name__}: {e}"


def _usable(candidate: Any) -> tuple[Any, str | None]:
    """The communicator to talk through: the one given, or COMM_WORLD with the reason when the
    one given cannot serve."""
    MPI = _mpi()
    if isinstance(candidate, MPI.Intracomm):
        return candidate, None
    return MPI.COMM_WORLD, f"expected an mpi4py intracommunicator, got {type(candidate).__name__}"


def _abort(comm: Any, what: str, reason: str, error: BaseException | None = None) -> None:
    """Tells why on stderr and aborts the communicator; does not return."""
    code = 1
    if isinstance(error, SystemExit) and isinstance(error.code, int) and error.code:
        code = error.code
    text = (f"zentra.dist.{what}: rank {comm.Get_rank()} of {comm.Get_size()}: {reason}; the other ranks cannot "
            "go on without it: aborting the communicator\n")
    if error is not None and not isinstance(error, (KeyboardInterrupt, SystemExit)):
        text += "".join(traceback.format_exception(error))
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    finally:
        try:
            comm.Abort(code)
        finally:
            os._exit(code)


def _fails_together(what: str, comm_of: Callable[..., Any]) -> Callable[[F], F]:
    """Wraps a collective call: an exception leaving it on one rank that the ranks did not agree
    on (an interrupt, an exit, a fault between exchanges) aborts the communicator that comm_of
    finds in the arguments, since the other ranks may be waiting in an exchange with this one.
    On one rank there is nobody to wait: the exception goes on as it is."""

    def wrap(fn: F) -> F:
        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Any:
            try:
                candidate = comm_of(*args, **kwargs)
            except Exception:  # noqa: BLE001 - the call itself reports its arguments
                candidate = None
            try:
                return fn(*args, **kwargs)
            except BaseException as e:
                comm, _ = _usable(candidate)
                if getattr(e, _AGREED, False) or comm.Get_size() == 1:
                    raise
                _abort(comm, what, f"stopped by {_describe(e) if str(e) else type(e).__name__}", e)
                raise

        return call  # type: ignore[return-value]

    return wrap


def _fingerprint(value: Any) -> int:
    """A number every rank computes alike from equal arguments (Python's own hash of a str
    differs between processes): integers as they are, anything else a 62-bit digest."""
    try:
        if isinstance(value, (bool, np.bool_)):
            return int(value)
        if isinstance(value, (int, np.integer)) and abs(int(value)) < 2**62:
            return int(value)
        if isinstance(value, (float, np.floating)):
            data = b"f" + float(value).hex().encode()
        elif isinstance(value, np.ndarray):
            data = f"a{value.dtype.str}{value.shape}".encode() + np.ascontiguousarray(value).tobytes()
        elif isinstance(value, (list, tuple)):
            data = b"l" + np.array([_fingerprint(v) for v in value], dtype=np.int64).tobytes()
        else:
            data = b"r" + repr(value).encode()
        return int.from_bytes(hashlib.blake2b(data, digest_size=8).digest(), "little") >> 2
    except Exception:  # noqa: BLE001 - a value that cannot be read is reported by the checks
        return 0


def _agree(candidate: Any, check: Callable[[Any], int | None], same: Sequence[tuple[Any, str]] = (),
           what: str = "call", comm_name: str = "comm") -> Any:
    """The first step of every collective call, taken before any exchange: runs this rank's
    argument checks (check, given the communicator, returns the space dimension of this rank's
    mesh, or None where that does not apply), then agrees with every rank, in one reduction, on
    whether all passed, on the space dimension and on each value of `same`, which every rank
    must pass alike; a failure or a difference raises the same InternalError on every rank.
    Returns the communicator. A rank given no usable communicator takes part through
    COMM_WORLD: the others meet it there when that is their communicator too, and otherwise it
    aborts after _LONE_WAIT seconds rather than wait for ever."""
    MPI = _mpi()
    if len(same) > _SAME_SLOTS:
        raise ValueError(f"at most {_SAME_SLOTS} values are agreed on")
    comm, unusable = _usable(candidate)
    size, rank = comm.Get_size(), comm.Get_rank()
    message = None
    dim = None
    try:
        dim = check(comm)
        if unusable is not None:
            raise TypeError(f"argument '{comm_name}': {unusable}")
    except (Exception, InternalError) as e:  # noqa: BLE001 - carried to every rank
        message = _describe(e)
        dim = None
    # All by one MIN: the lowest failing rank, the lowest and (negated) highest dimension, and
    # the call and each value with its negation, so that the ranks agree when min == max.
    none = 2**62
    mine = [rank if message is not None else size, none if dim is None else dim, none if dim is None else -dim]
    for value in [what, *(v for v, _ in same), *[0] * (_SAME_SLOTS - len(same))]:
        f = _fingerprint(value)
        mine += [f, -f]
    got = np.array(mine, dtype=np.int64)
    request = comm.Iallreduce(MPI.IN_PLACE, got, op=MPI.MIN)
    if unusable is None:
        request.Wait()
    else:
        deadline = time.monotonic() + _LONE_WAIT
        while not request.Test():
            if time.monotonic() > deadline:
                _abort(comm, what, f"{message}, and the other ranks did not meet it in COMM_WORLD within "
                                   f"{_LONE_WAIT:g} s")
            time.sleep(0.002)
    first = int(got[0])
    if first < size:
        raise _agreed(f"rank {first}: {comm.bcast(message, root=first)}")
    if int(got[3]) != -int(got[4]):
        raise _agreed("the ranks are not all in the same zentra.dist call")
    lo, hi = int(got[1]), -int(got[2])
    if lo < hi:
        raise _agreed(f"the ranks hold meshes of different space dimensions (from {lo} to {hi}): every rank's "
                      "coordinates must have as many columns")
    for i, (value, text) in enumerate(same):
        lo, hi = int(got[5 + 2 * i]), -int(got[6 + 2 * i])
        if lo != hi:
            plain = isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))
            raise _agreed(text + (f" (the ranks were given values from {lo} to {hi})" if plain else ""))
    return comm


def _root(root: Any, comm: Any) -> int:
    """The root rank, checked."""
    try:
        r = operator.index(root)
    except TypeError:
        raise TypeError(f"argument 'root': expected int, got {type(root).__name__}") from None
    if not 0 <= r < comm.Get_size():
        raise ValueError(f"root {r} is not a rank of a communicator of {comm.Get_size()}")
    return r


def _collective(comm: Any, step: Callable[[], T]) -> T:
    """Runs this rank's part of a call, then agrees with every rank on whether all succeeded: a
    failure anywhere raises the same InternalError everywhere, naming the first failing rank."""
    result: Any = None
    message = None
    try:
        result = step()
    except (Exception, InternalError) as e:  # noqa: BLE001 - carried to every rank
        message = _describe(e)
    # The lowest failing rank by one reduction, then its message alone: no rank collects one
    # entry per rank on every call.
    size = comm.Get_size()
    first = comm.allreduce(comm.Get_rank() if message is not None else size, op=_mpi().MIN)
    if first < size:
        raise _agreed(f"rank {first}: {comm.bcast(message, root=first)}")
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


# From this many ranks on, _route and _reply exchange with the ranks they have rows for alone (the
# counts by _sparse, the rows point to point) rather than in all-to-alls over every rank, so that a
# rank holds nothing per rank of the communicator. Below it an all-to-all is the cheaper meeting.
_SPARSE_FROM = 64
_ROWS_TAG = 7300


def _route(comm: Any, dest: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, Any]:
    """Sends each row to its destination rank (an all-to-all; on many ranks, point to point to the
    destinations alone); returns the rows received, grouped by source rank in ascending order, and
    what _reply needs to send one answer per row back."""
    MPI = _mpi()
    size = comm.Get_size()
    if size >= _SPARSE_FROM:
        return _route_sparse(comm, MPI, dest, rows)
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
    if isinstance(how, _SparseRoute):
        back = np.empty((int(how.counts.sum()),) + answers.shape[1:], dtype=answers.dtype)
        _point_to_point(comm, MPI, np.ascontiguousarray(answers), how.sources, how.rcounts, back, how.dests, how.counts)
        order = how.order
    else:
        order, counts, rcounts = how
        width = int(np.prod(answers.shape[1:], dtype=np.int64))
        back = np.empty((int(counts.sum()),) + answers.shape[1:], dtype=answers.dtype)
        _alltoallv(comm, MPI, np.ascontiguousarray(answers), rcounts * width, back, counts * width)
    out = np.empty_like(back)
    out[order] = back
    return out


class _SparseRoute:
    """What _reply needs of a sparse _route: the rows' order, the ranks sent to and how many rows
    each (ascending ranks), the ranks received from and how many rows each."""

    def __init__(self, order: np.ndarray, dests: np.ndarray, counts: np.ndarray, sources: np.ndarray,
                 rcounts: np.ndarray):
        self.order, self.dests, self.counts, self.sources, self.rcounts = order, dests, counts, sources, rcounts


def _route_sparse(comm: Any, MPI: Any, dest: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, _SparseRoute]:
    d = dest.astype(np.int64, copy=False)
    order = np.argsort(d, kind="stable")
    dests, counts = np.unique(d, return_counts=True)
    got = _sparse(comm, {int(r): int(c) for r, c in zip(dests, counts)})
    sources = np.array([r for r, _ in got], dtype=np.int64)
    rcounts = np.array([c for _, c in got], dtype=np.int64)
    send = np.ascontiguousarray(rows[order])
    recv = np.empty((int(rcounts.sum()),) + rows.shape[1:], dtype=rows.dtype)
    _point_to_point(comm, MPI, send, dests, counts.astype(np.int64), recv, sources, rcounts)
    return recv, _SparseRoute(order, dests, counts.astype(np.int64), sources, rcounts)


def _point_to_point(comm: Any, MPI: Any, send: np.ndarray, dests: np.ndarray, counts: np.ndarray, recv: np.ndarray,
                    sources: np.ndarray, rcounts: np.ndarray) -> None:
    """Sends counts[i] rows of `send` (in turn) to dests[i] and receives rcounts[j] rows into
    `recv` (in turn) from sources[j], in messages of at most _ROUND_BYTES: every pair of ranks posts
    its messages in the same order, which MPI keeps between two ranks."""
    row = send.dtype.itemsize * int(np.prod(send.shape[1:], dtype=np.int64))
    sraw, rraw = send.reshape(-1).view(np.uint8), recv.reshape(-1).view(np.uint8)
    me = comm.Get_rank()
    own = None
    requests = []

    def pieces(start: int, n: int) -> Any:
        return ((start + o, min(_ROUND_BYTES, n - o)) for o in range(0, n, _ROUND_BYTES))

    for r, at, n in zip(sources.tolist(), (_starts(rcounts) * row).tolist(), (rcounts * row).tolist()):
        if r == me:
            own = at
            continue
        requests += [comm.Irecv([rraw[a:a + m], MPI.BYTE], source=r, tag=_ROWS_TAG) for a, m in pieces(at, n)]
    for r, at, n in zip(dests.tolist(), (_starts(counts) * row).tolist(), (counts * row).tolist()):
        if r == me:
            rraw[own:own + n] = sraw[at:at + n]
            continue
        requests += [comm.Isend([sraw[a:a + m], MPI.BYTE], dest=r, tag=_ROWS_TAG) for a, m in pieces(at, n)]
    MPI.Request.Waitall(requests)


# All-to-alls carrying more than this many bytes on some rank go in rounds of at most this many:
# MPI's counts and displacements are 32-bit, and one buffer of every byte a rank exchanges at
# once would double its peak.
_ROUND_BYTES = 1 << 30


def _rounds(comm: Any, MPI: Any, sbytes: np.ndarray, rbytes: np.ndarray) -> int:
    """How many rounds an all-to-all of these byte counts takes, agreed by every rank."""
    most = max(int(sbytes.sum()), int(rbytes.sum()))
    return int(comm.allreduce(max(1, -(-most // _ROUND_BYTES)), op=MPI.MAX))


def _slices(nbytes: np.ndarray, width: int, rounds: int, j: int) -> tuple[np.ndarray, np.ndarray]:
    """The start and length (bytes) within each destination's segment sent in round j: whole
    rows, so that sender and receiver cut alike from the same count."""
    rows = nbytes // width
    lo, hi = rows * j // rounds, rows * (j + 1) // rounds
    return lo * width, (hi - lo) * width


def _alltoallv(comm: Any, MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> None:
    sbytes = scounts * send.dtype.itemsize
    rbytes = rcounts * recv.dtype.itemsize
    rounds = _rounds(comm, MPI, sbytes, rbytes)
    sraw, rraw = send.reshape(-1).view(np.uint8), recv.reshape(-1).view(np.uint8)
    if rounds == 1:
        comm.Alltoallv([sraw, sbytes.astype(np.int32), _starts(sbytes).astype(np.int32), MPI.BYTE],
                       [rraw, rbytes.astype(np.int32), _starts(rbytes).astype(np.int32), MPI.BYTE])
        return
    # Rows are cut whole: the row width is the item times the trailing shape.
    width = send.dtype.itemsize * int(np.prod(send.shape[1:], dtype=np.int64))
    s0, r0 = _starts(sbytes), _starts(rbytes)
    for j in range(rounds):
        soff, slen = _slices(sbytes, width, rounds, j)
        roff, rlen = _slices(rbytes, width, rounds, j)
        part = np.concatenate([sraw[a:a + n] for a, n in zip(s0 + soff, slen)]) if len(slen) else sraw[:0]
        into = np.empty(int(rlen.sum()), dtype=np.uint8)
        comm.Alltoallv([part, slen.astype(np.int32), _starts(slen).astype(np.int32), MPI.BYTE],
                       [into, rlen.astype(np.int32), _starts(rlen).astype(np.int32), MPI.BYTE])
        del part
        at = 0
        for a, n in zip(r0 + roff, rlen):
            rraw[a:a + n] = into[at:at + n]
            at += n


def _starts(counts: np.ndarray) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64) if len(counts) else np.zeros(0, np.int64)


def _ialltoallv(comm: Any, MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> Any:
    """_alltoallv started, not waited for: the request. Both arrays must live until it completes.
    An exchange that takes rounds is done at once (a null request)."""
    sbytes = scounts * send.dtype.itemsize
    rbytes = rcounts * recv.dtype.itemsize
    if _rounds(comm, MPI, sbytes, rbytes) > 1:
        _alltoallv(comm, MPI, send, scounts, recv, rcounts)
        return MPI.REQUEST_NULL
    return comm.Ialltoallv([send.reshape(-1).view(np.uint8), sbytes.astype(np.int32), _starts(sbytes).astype(np.int32), MPI.BYTE],
                           [recv.reshape(-1).view(np.uint8), rbytes.astype(np.int32), _starts(rbytes).astype(np.int32), MPI.BYTE])


# A rank's partners in a sparse exchange are not known in advance: each round of one is told apart
# from the next by its tag, two alternating per communicator (no rank can start the round after the
# next before every rank has left this one).
_SPARSE_TAG = 7100
_sparse_rounds: dict[int, int] = {}


def _sparse(comm: Any, outgoing: dict[int, Any]) -> list[tuple[int, Any]]:
    """Sends each value (pickled) to its rank and returns what the others sent to this one as
    (source, value) in rank order: a non-blocking consensus (synchronous sends, then a barrier
    entered once they are all received), so a rank talks to its partners only and holds nothing
    per rank of the communicator."""
    MPI = _mpi()
    key = comm.py2f()
    n = _sparse_rounds.get(key, 0)
    _sparse_rounds[key] = n + 1
    tag = _SPARSE_TAG + (n & 1)
    requests = [comm.issend(v, dest=d, tag=tag) for d, v in sorted(outgoing.items())]
    got: list[tuple[int, Any]] = []
    status = MPI.Status()
    barrier = None
    idle = 0
    while True:
        if comm.iprobe(source=MPI.ANY_SOURCE, tag=tag, status=status):
            src = status.Get_source()
            got.append((src, comm.recv(source=src, tag=tag)))
            idle = 0
            continue
        if barrier is None:
            if MPI.Request.Testall(requests):
                barrier = comm.Ibarrier()
        elif barrier.Test():
            break
        idle += 1
        if idle > 1000:
            # Oversubscribed ranks leave the core to the one they wait for.
            time.sleep(1e-4)
    got.sort(key=lambda x: x[0])
    return got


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
