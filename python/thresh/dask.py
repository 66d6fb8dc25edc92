"""Detection over dask arrays, for recordings too large for one machine's memory or time.

Each chunk is detected by the worker that holds it, numbered from the chunk's position in
the whole array; only the kept samples travel. Recordings on disk become dask arrays whose
tasks name a file range and read it inside the worker, so no samples pass the scheduler.

    import dask, thresh, thresh.dask
    x = thresh.dask.from_recording("capture.sigmf-meta")
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5))
    starts, lengths = thresh.runs(indices)
"""

import math
import numbers
import os

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize

import thresh

from .recording import open_recording, read_samples

# Sixteen blocks, 128 MiB: dask's own default chunk size, and whole blocks for the library.
DEFAULT_CHUNK_SAMPLES = 16 * thresh.BLOCK_LEN


def _detect_chunk(samples, threshold, start):
    """detect() on one chunk, numbered from `start`: runs where the chunk lives."""
    # A chunk may be a strided view, or come off the network unaligned in a shared frame;
    # the library takes aligned contiguous memory, so only those chunks are copied.
    samples = np.require(samples, np.complex64, ["C_CONTIGUOUS", "ALIGNED"])
    return thresh.detect(samples, threshold, start=start)


def detect(x, threshold):
    """detect(x, threshold) -> (values, indices)

    thresh.detect() over a one-dimensional dask array of complex64 of any chunking: the
    same values and int64 sample numbers into `x` as thresh.detect(x.compute(), threshold),
    under any scheduler, without moving any chunk. Returns two dask arrays of unknown chunk
    sizes, one chunk per chunk of `x`; compute them together (dask.compute(values, indices))
    so that each chunk is detected once.

    Raises TypeError when `x` is not a dask array of complex64 or `threshold` not a real
    number, ValueError when `x` is not one-dimensional or its chunk sizes are unknown (as
    after boolean indexing; x.compute_chunk_sizes() finds them).
    """
    if not isinstance(x, da.Array):
        raise TypeError(f"detect(): x must be a dask array, got {type(x).__name__}")
    if x.dtype != np.complex64:
        raise TypeError(f"detect(): x must have dtype complex64 in native byte order, got {x.dtype}")
    if x.ndim != 1:
        raise ValueError(f"detect(): x must be one-dimensional, got shape {x.shape}")
    if not isinstance(threshold, numbers.Real):
        raise TypeError(f"detect(): threshold must be a real number, got {type(threshold).__name__}")
    threshold = float(threshold)
    # Each chunk's sample numbers start at the sizes of the chunks before it.
    if any(math.isnan(c) for c in x.chunks[0]):
        raise ValueError("detect(): x has unknown chunk sizes, so its sample numbers are unknown; "
                         "call x.compute_chunk_sizes() first")
    offsets = np.concatenate(([0], np.cumsum(x.chunks[0])[:-1])).tolist()
    pieces = [
        dask.delayed(_detect_chunk, pure=True, nout=2)(chunk, threshold, start)
        for chunk, start in zip(x.to_delayed().ravel(), offsets)
    ]
    values = da.concatenate([da.from_delayed(v, (np.nan,), np.complex64, meta=np.empty(0, np.complex64))
                             for v, _ in pieces])
    indices = da.concatenate([da.from_delayed(i, (np.nan,), np.int64, meta=np.empty(0, np.int64))
                              for _, i in pieces])
    return values, indices


def from_recording(path, chunk_samples=DEFAULT_CHUNK_SAMPLES):
    """from_recording(path, chunk_samples=16 * BLOCK_LEN) -> dask array

    A one-dimensional complex64 dask array over a raw cf32 file or a SigMF recording
    (its .sigmf-meta or .sigmf-data; core:datatype cf32_le), in chunks of `chunk_samples`
    (the last one shorter). `path` is a str, bytes or os.PathLike. Each task holds only the
    data file's path and its sample range and reads that range into a new array where it
    runs, so the file must be readable at the same path on every worker. The metadata is
    read now; the samples when computed.

    Raises ValueError for a recording thresh does not read (another datatype, bytes past the
    last whole sample, ...) or a chunk_samples that is not a positive int, OSError when a
    file cannot be opened; computing raises ValueError when the file has shrunk since.
    """
    if isinstance(chunk_samples, bool) or not isinstance(chunk_samples, numbers.Integral) or chunk_samples <= 0:
        raise ValueError(f"from_recording(): chunk_samples must be a positive int, got {chunk_samples!r}")
    chunk_samples = int(chunk_samples)
    rec = open_recording(path)
    data = os.path.abspath(rec.data_path)
    starts = list(range(0, rec.samples, chunk_samples)) or [0]
    sizes = [min(chunk_samples, rec.samples - s) for s in starts]
    st = os.stat(data)
    name = "thresh-recording-" + tokenize(data, st.st_size, st.st_mtime_ns, chunk_samples)
    graph = {(name, k): (read_samples, data, s, n, rec.samples) for k, (s, n) in enumerate(zip(starts, sizes))}
    return da.Array(graph, name, chunks=(tuple(sizes),), dtype=np.complex64, meta=np.empty(0, np.complex64))
