import numpy as np

from ._thresh import BLOCK_LEN, __doc__, __version__, detect, isa, thresh, thresh2

__all__ = ["BLOCK_LEN", "detect", "isa", "runs", "thresh", "thresh2"]

__doc__ += """
runs() turns kept sample numbers into runs. The submodule thresh.dask runs detect()
over dask arrays, chunk by chunk where each chunk lives, and reads recordings on disk
into dask arrays; `python3 -m thresh plot` draws an overview picture of a recording.
"""


def runs(indices, gap=0):
    """runs(indices, gap=0) -> (starts, lengths)

    The runs of consecutive kept samples, as thresh-detect --format sigmf --gap writes
    them: sample numbers at most `gap` missing samples apart join one run.

    indices: strictly ascending integer sample numbers, such as detect() returns; to get
             whole runs across a dask array's chunk edges, pass all of them at once.
    gap:     non-negative int.

    Returns two new int64 arrays: the first sample of each run and its length in samples
    (from the first kept sample to the last, gaps inside included).
    Raises TypeError for non-integer input, ValueError for a wrong shape, an order that
    is not strictly ascending, or a negative gap.
    """
    idx = np.asarray(indices)
    if idx.dtype.kind not in "iu":
        raise TypeError(f"runs(): indices must be integers, got dtype {idx.dtype}")
    if idx.ndim != 1:
        raise ValueError(f"runs(): indices must be one-dimensional, got shape {idx.shape}")
    if isinstance(gap, bool) or not isinstance(gap, (int, np.integer)):
        raise TypeError(f"runs(): gap must be an int, got {type(gap).__name__}")
    gap = int(gap)
    if gap < 0:
        raise ValueError(f"runs(): gap must not be negative, got {gap}")
    idx = idx.astype(np.int64, copy=False)
    if idx.size == 0:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    step = np.diff(idx)
    if np.any(step <= 0):
        raise ValueError("runs(): indices must be strictly ascending")
    # A gap counts the samples missing between two kept ones, step - 1; comparing that
    # (never negative) avoids overflowing gap + 1.
    breaks = np.flatnonzero(step - 1 > min(gap, np.iinfo(np.int64).max))
    starts = idx[np.concatenate(([0], breaks + 1))]
    ends = idx[np.concatenate((breaks, [idx.size - 1]))] + 1
    return starts, ends - starts
