import numpy as np

from ._thresh import BLOCK_LEN, __doc__, __version__, detect, isa, thresh, thresh2

__all__ = ["BLOCK_LEN", "detect", "isa", "runs", "thresh", "thresh2"]

__doc__ += """
runs() turns kept sample numbers into runs. The submodule thresh.dask runs detect()
over dask arrays, chunk by chunk where each chunk lives, and reads recordings on disk
into dask arrays; `python3 -m thresh plot` draws an overview picture of a recording.
"""


INT64_MAX = (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1


def runs(indices, gap=0):
    """runs(indices, gap=0) -> (starts, lengths)

    The runs of consecutive kept samples, as thresh-detect --format sigmf --gap writes
    them: sample numbers at most `gap` missing samples apart join one run.

    indices: strictly ascending integer sample numbers from -2^63 to 2^63 - 1, such as
             detect() returns, as a numpy array or a sequence (an empty one gives no
             runs); to get whole runs across a dask array's chunk edges, pass all of them
             at once.
    gap:     int from 0 to 2^64 - 1.

    Returns two new int64 arrays: the first sample of each run and its length in samples
    (from the first kept sample to the last, gaps inside included).
    Raises TypeError for non-integer input or a masked array, ValueError for a wrong
    shape, a number outside int64, an order that is not strictly ascending, a gap outside
    its range, or a run longer than 2^63 - 1 samples.
    """
    # The mask would be ignored, which would join runs across samples the caller masked out.
    if isinstance(indices, np.ma.MaskedArray):
        raise TypeError("runs(): indices must be a plain numpy array, not a masked array; pass a.compressed()")
    idx = np.asarray(indices)
    if idx.size == 0 and not isinstance(indices, np.ndarray):
        idx = idx.astype(np.int64)  # an empty sequence has no dtype of its own
    if idx.dtype.kind not in "iu":
        raise TypeError(f"runs(): indices must be integers, got dtype {idx.dtype}")
    if idx.ndim != 1:
        raise ValueError(f"runs(): indices must be one-dimensional, got shape {idx.shape}")
    if isinstance(gap, bool) or not isinstance(gap, (int, np.integer)):
        raise TypeError(f"runs(): gap must be an int, got {type(gap).__name__}")
    gap = int(gap)
    if not 0 <= gap <= UINT64_MAX:
        raise ValueError(f"runs(): gap must be from 0 to 2^64 - 1, got {gap}")
    if idx.size == 0:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    if idx.dtype.kind == "u" and idx.dtype.itemsize == 8 and idx.max() > np.uint64(INT64_MAX):
        raise ValueError(f"runs(): indices must fit in int64, got {int(idx.max())}")
    idx = idx.astype(np.int64, copy=False)
    if np.any(idx[1:] <= idx[:-1]):
        raise ValueError("runs(): indices must be strictly ascending")
    # Ascending, so each difference is exact in uint64 where int64 could wrap. A gap counts
    # the samples missing between two kept ones, step - 1, which never overflows.
    step = np.diff(idx.view(np.uint64))
    breaks = np.flatnonzero(step - np.uint64(1) > np.uint64(gap))
    starts = idx[np.concatenate(([0], breaks + 1))]
    last = idx[np.concatenate((breaks, [idx.size - 1]))]
    spans = last.view(np.uint64) - starts.view(np.uint64)  # length - 1, exact
    if np.any(spans >= np.uint64(INT64_MAX)):
        raise ValueError("runs(): a run is longer than 2^63 - 1 samples")
    return starts, (spans + np.uint64(1)).view(np.int64)
