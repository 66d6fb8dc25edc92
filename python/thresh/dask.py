"""Detection over dask arrays, for recordings too large for one machine's memory or time.

Each chunk is detected by the worker that holds it, numbered from the chunk's position in
the whole array; only the kept samples travel. Recordings on disk become dask arrays whose
tasks name a file range and read it inside the worker, so no samples pass the scheduler.

    import dask, thresh, thresh.dask
    x = thresh.dask.from_recording("capture.sigmf-meta")   # or "capture.cu8", stored as uint8 pairs
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5))
    starts, lengths = thresh.runs(indices)
"""

import itertools
import math
import multiprocessing
import numbers
import operator
import os
import sys
import threading

import dask
import dask.array as da
import dask.system
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

import thresh

from . import _thresh
from ._checks import checked_first_from_zero, checked_threads, checked_threshold
from ._thresh import _datatype
from .recording import file_identity, open_recording, read_samples, sample_bytes, stored_dtype

# Sixteen blocks, 128 MiB: dask's own default chunk size, and whole blocks for the library.
DEFAULT_CHUNK_SAMPLES = 16 * thresh.BLOCK_LEN
# The name of each array from_recording makes begins so, then its first sample's number (SigMF's
# core:offset) and "-": the array carries it wherever it goes. An array derived from one (sliced,
# rechunked) has a name of its own, and counts from 0.
_RECORDING_NAME = "thresh-recording-"


def _first_of(x):
    """The number of the first sample of the dask array `x`: its recording's core:offset, else 0."""
    if not x.name.startswith(_RECORDING_NAME):
        return 0
    number, _, _ = x.name[len(_RECORDING_NAME):].partition("-")
    return int(number) if number.isdigit() else 0


# Worker address -> the threads that the workers on its host run tasks on, asked once per worker.
_host_threads = {}


def _threads_on_host(worker):
    """The task threads of every worker on `worker`'s host, from the scheduler (its own alone
    when the scheduler cannot say)."""
    if worker.address not in _host_threads:
        try:
            from distributed import get_client
            from distributed.comm import get_address_host
            host = get_address_host(worker.address)
            workers = get_client().scheduler_info()["workers"].values()
            total = sum(w["nthreads"] for w in workers if w["host"] == host)
        except Exception:  # a scheduler that does not answer: the worker's own threads
            total = 0
        own = getattr(getattr(worker, "state", worker), "nthreads", None) or 1  # where distributed keeps it
        _host_threads[worker.address] = max(total, own)
    return _host_threads[worker.address]


def _task_threads(tasks):
    """The threads one of `tasks` tasks runs detect() on: the cores its worker has divided by
    the tasks that run at once, so the tasks' teams together fill the cores without
    oversubscribing them. A distributed worker shares its host's cores with the workers beside
    it; dask's threads and processes schedulers run num_workers tasks at once (dask.config,
    else one per core); either runs no more than there are tasks. The synchronous scheduler
    runs one at a time, on the default team (None)."""
    cores = dask.system.CPU_COUNT
    worker = None
    distributed = sys.modules.get("distributed")  # a process runs a worker only once it imported it
    if distributed is not None:
        try:
            worker = distributed.get_worker()
        except ValueError:  # not in a worker's task
            pass
    if worker is not None:
        at_once = _threads_on_host(worker)
    elif threading.current_thread() is threading.main_thread() and multiprocessing.parent_process() is None:
        return None
    else:
        at_once = dask.config.get("num_workers", None) or cores
    return max(1, round(cores / min(at_once, tasks)))


# Samples copied at a time for a chunk the library cannot read where it lies: 512 KiB, within
# the L2 cache, so that the copy costs no second trip to memory, into a buffer each thread keeps.
# Calls this short run on the calling thread alone, as the copy does.
_PIECE = 1 << 16
_buffers = threading.local()


def _piece_buffer(dtype, shape):
    """This thread's aligned buffer of _PIECE samples of `dtype` and inner `shape`, made once."""
    buffers = _buffers.__dict__.setdefault("by_type", {})
    if (dtype, shape) not in buffers:
        buffers[dtype, shape] = np.empty((_PIECE, *shape), dtype)
    return buffers[dtype, shape]


def _detect_copied(samples, threshold, first, threads):
    """The library's detect() on strided or unaligned complex64 or float32 pairs, copied a piece
    at a time into this thread's aligned buffer: a copy of the whole chunk would fault in new
    memory (an unaligned 128 MiB chunk took 270 ms so, against 12 ms in pieces)."""
    buffer = _piece_buffer(samples.dtype, samples.shape[1:])
    # Unaligned but contiguous, as a frame off the network: copied as bytes, at memcpy's speed.
    raw = samples.reshape(-1).view(np.uint8) if samples.flags.c_contiguous else None
    to = buffer.reshape(-1).view(np.uint8)
    values, indices = [], []
    for at in range(0, len(samples), _PIECE):
        n = min(_PIECE, len(samples) - at)
        if raw is None:
            np.copyto(buffer[:n], samples[at:at + n])
        else:
            np.copyto(to[:8 * n], raw[8 * at:8 * (at + n)])  # 8 bytes a sample, both dtypes
        v, i = _thresh.detect(buffer[:n], threshold, first + at, threads)
        values.append(v)
        indices.append(i)
    return np.concatenate(values), np.concatenate(indices)


def _detect_chunk(samples, threshold, first, threads, tasks):
    """detect() on one chunk of `tasks`, numbered from `first`: runs where the chunk lives, on
    `threads` threads (None: sized where it runs, by _task_threads); the arguments were checked
    when the graph was made."""
    if threads is None:
        threads = _task_threads(tasks) or 0  # 0: the default team
    # A chunk may be a strided view, or come off the network unaligned in a shared frame;
    # the library reads complex64 and float32 in host order only aligned and contiguous, so
    # only those chunks are copied. Every other dtype is read as it lies.
    if (samples.dtype in (np.complex64, np.float32) and len(samples)
            and not (samples.flags.c_contiguous and samples.flags.aligned)):
        return _detect_copied(samples, threshold, first, threads)
    return _thresh.detect(samples, threshold, first, threads)


def detect(x, threshold, *, first=None, threads=None):
    """detect(x, threshold, *, first=None, threads=None) -> (values, indices)

    thresh.detect() over a dask array of samples as thresh.detect() takes them, of any
    chunking: complex64 or complex128 (one-dimensional), or components of an integer or
    float dtype, in pairs (shape (n, 2)) or interleaved (one-dimensional, even length), in
    either byte order, such as from_recording() makes. Gives the same values (complex64,
    converted) and int64 sample numbers as thresh.detect(x.compute(), threshold, first=first),
    `x`'s first sample numbered `first`: by default 0, or for an array from_recording() made,
    the recording's first sample's SigMF number (its core:offset), as thresh-detect numbers
    them; under any scheduler, without moving any chunk (interleaved components are first cut into
    pairs, and pairs split across chunks joined). Returns two dask arrays of unknown chunk
    sizes, one chunk per chunk of `x`; compute them together (dask.compute(values, indices))
    so that each chunk is detected once.

    Each task runs thresh.detect() on `threads` threads; None sizes each task's team where it
    runs to the cores its worker has divided by the tasks that run at once: under the threads
    (or processes) scheduler num_workers of them (dask.config.set(num_workers=N), else one per
    core), on a distributed worker the task threads of the workers on its host, and never more
    than x has chunks. Without that, each of N tasks at once would start a team as large as the
    machine.

    The graph holds, beside x's, one task per chunk that detects it and one per chunk of each
    result that picks its part out: dask's own cost per task is what large chunks make small
    (docs/python.md gives chunk sizes).

    Raises TypeError when `x` is not a dask array of a dtype thresh.detect() reads or
    `threshold` not a real number, ValueError when `x` has the wrong shape or its chunk
    sizes are unknown (as after boolean indexing; x.compute_chunk_sizes() finds them), or
    when `first` is not an int from 0 on or its numbers pass 2^63 - 1.
    """
    if not isinstance(x, da.Array):
        raise TypeError(f"detect(): x must be a dask array, got {type(x).__name__}")
    first = checked_first_from_zero("detect()", _first_of(x) if first is None else first, x.shape[0])
    if _datatype(x.dtype) is None:
        raise TypeError(f"detect(): x must have dtype complex64 or complex128, or components of uint8, int8, "
                        f"int16, uint16, int32, uint32, float32 or float64, got {x.dtype}")
    pairs = x.dtype.kind != "c" and x.ndim == 2 and x.shape[1] == 2
    if x.ndim != 1 and not pairs:
        raise ValueError(f"detect(): x of dtype {x.dtype} must be one-dimensional"
                         f"{'' if x.dtype.kind == 'c' else ' (x, y interleaved) or of shape (n, 2)'}"
                         f", got shape {x.shape}")
    threshold = checked_threshold("detect()", threshold)
    if any(math.isnan(c) for c in x.chunks[0]):
        raise ValueError("detect(): x has unknown chunk sizes, so its sample numbers are unknown; "
                         "call x.compute_chunk_sizes() first")
    if x.dtype.kind != "c" and x.ndim == 1:
        if x.shape[0] % 2:
            raise ValueError(f"detect(): x of dtype {x.dtype} interleaves x and y, so it needs an even length, "
                             f"got {x.shape[0]}")
        x = x.reshape(-1, 2)  # joins the pairs that odd chunk edges split
    if x.ndim == 2 and x.numblocks[1] != 1:
        x = x.rechunk({1: 2})
    if threads is not None:
        threads = checked_threads("detect()", threads)
    # Each chunk's first sample number is the sizes of the chunks before it added up, after `first`.
    offsets = itertools.accumulate(x.chunks[0][:-1], initial=first)
    tasks = x.numblocks[0]
    token = tokenize(x.name, threshold, first, threads)
    name, values, indices = (f"thresh-{what}-{token}" for what in ("detect", "values", "indices"))
    inner = (0,) * (x.ndim - 1)  # the component axis is one chunk
    # The graph is built directly, one layer each for the tasks that detect and for the two that
    # pick their results apart: dask.delayed would add layers per chunk and optimize x's graph.
    graph = HighLevelGraph.from_collections(
        name, {(name, k): (_detect_chunk, (x.name, k, *inner), threshold, number, threads, tasks)
               for k, number in enumerate(offsets)}, dependencies=[x])
    layers, dependencies = dict(graph.layers), dict(graph.dependencies)
    for part, what in enumerate((values, indices)):
        layers[what] = {(what, k): (operator.getitem, (name, k), part) for k in range(tasks)}
        dependencies[what] = {name}
    graph = HighLevelGraph(layers, dependencies)
    chunks = ((np.nan,) * tasks,)
    return (da.Array(graph, values, chunks, meta=np.empty(0, np.complex64)),
            da.Array(graph, indices, chunks, meta=np.empty(0, np.int64)))


def from_recording(path, chunk_samples=DEFAULT_CHUNK_SAMPLES, *, datatype=None):
    """from_recording(path, chunk_samples=16 * BLOCK_LEN, *, datatype=None) -> dask array

    A dask array over a raw file or a SigMF recording (its .sigmf-meta or .sigmf-data, or a
    .sigmf archive of one recording, whose data member is read where it lies in the tar), in
    any case, in chunks of `chunk_samples` samples (the last one shorter), holding the samples
    as they are
    stored, so that detect() converts them in the workers: a complex float datatype as a
    one-dimensional complex array (cf32_le complex64, cf64_be '>c16', ...), an integer one as
    an (n, 2) array of its components (cu8 uint8, ci16_be '>i2', ...). A SigMF recording's
    datatype is its core:datatype; a raw file's is `datatype` (a SigMF name such as "ci16_le")
    or else its extension's: .cu8 cu8, .cs8 ci8, .cs16 ci16_le, .cf32 and .cfile cf32_le, any
    other cf32_le. `path` is a str, bytes or os.PathLike. Each task holds only the data file's
    path and its sample range and reads that range into a new array where it runs, so the file
    must be readable at the same path on every worker. The metadata is read now; the samples
    when computed. detect() of this array numbers its samples as SigMF does, from the
    recording's core:offset on.

    Raises ValueError for a recording thresh does not read (a real datatype, bytes past the
    last whole sample, a compressed archive, a .sigmf-collection, ...; the readers' rules are
    thresh-detect's), a `datatype` that is not known or contradicts the metadata, or a
    chunk_samples that is not a positive int; OSError when a file cannot be opened; computing
    raises ValueError when the data file has shrunk since, or is no longer the same file: another
    renamed over its path, or the file written or touched (its device, inode, size or
    modification time changed).
    """
    if isinstance(chunk_samples, bool) or not isinstance(chunk_samples, numbers.Integral) or chunk_samples <= 0:
        raise ValueError(f"from_recording(): chunk_samples must be a positive int, got {chunk_samples!r}")
    chunk_samples = int(chunk_samples)
    rec = open_recording(path, datatype, "from_recording()", annotations=False)  # checked, never used
    data = os.path.abspath(rec.data_path)
    starts = list(range(0, rec.samples, chunk_samples)) or [0]
    sizes = [min(chunk_samples, rec.samples - s) for s in starts]
    # Each task opens the path again: the file it opens must be the one described now, not
    # another renamed over it or one written since, else the chunks would mix two files.
    identity = file_identity(os.stat(data))
    # The samples end the file, except in an archive, where later members may follow them.
    end = rec.data_offset + rec.samples * sample_bytes(rec.datatype)
    if identity[2] < end or (rec.kind != "archive" and identity[2] != end):
        raise ValueError(f"{data} changed while the recording was opened")
    name = f"{_RECORDING_NAME}{rec.core_offset}-" + tokenize(data, identity, chunk_samples, rec.datatype,
                                                           rec.data_offset)
    dtype, shape = stored_dtype(rec.datatype)
    inner = (0,) * len(shape)  # the component axis is one chunk
    graph = {(name, k, *inner): (read_samples, data, s, n, rec.samples, rec.datatype, rec.data_offset, identity)
             for k, (s, n) in enumerate(zip(starts, sizes))}
    return da.Array(graph, name, chunks=(tuple(sizes), *((c,) for c in shape)), dtype=dtype,
                    meta=np.empty((0, *shape), dtype))
