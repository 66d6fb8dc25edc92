import math

import numpy as np

from ._thresh import BLOCK_LEN, __doc__, __version__, _runs, _Tracker, detect, isa, thresh, thresh2

__all__ = ["BLOCK_LEN", "Detector", "detect", "isa", "runs", "thresh", "thresh2"]

__doc__ += """
Detector scans a stream fed piece by piece and returns each run of kept samples as
soon as it ends. runs() turns kept sample numbers into runs. The submodule thresh.dask runs detect()
over dask arrays, chunk by chunk where each chunk lives, and reads recordings on disk
into dask arrays; `python3 -m thresh plot` draws an overview picture of a recording.
"""


INT64_MAX = (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1


def _checked_gap(fn, gap):
    """gap as an int from 0 to 2^64 - 1, or TypeError / ValueError naming `fn`."""
    if isinstance(gap, bool) or not isinstance(gap, (int, np.integer)):
        raise TypeError(f"{fn}: gap must be an int, got {type(gap).__name__}")
    gap = int(gap)
    if not 0 <= gap <= UINT64_MAX:
        raise ValueError(f"{fn}: gap must be from 0 to 2^64 - 1, got {gap}")
    return gap


class Detector:
    """Detector(threshold, *, gap=0, start=0)

    Finds the runs of kept samples in a stream fed piece by piece, each run returned by
    the feed that decides it: kept samples with at most `gap` samples between them join one run, and
    a run ends once gap + 1 samples past its last kept one have arrived without another.
    The runs are the same however the stream is cut into feeds.

    threshold: real number, rounded to float32, as for detect(); NaN is refused (it
               would keep nothing).
    gap:       int from 0 to 2^64 - 1.
    start:     int, the number of the stream's first sample, from -2^63 to 2^63 - 1;
               every sample's number must fit in int64.

    feed(samples) scans the next samples (any dtype and layout detect() takes: complex64,
    or a recording's stored components such as uint8 for cu8, converted by the same rule)
    with the GIL released and returns the runs they end, as a structured array with fields
    start (int64, the number of the run's first kept sample), length (int64, up to its
    last kept sample, the samples between included), peak_db (float64, 10 log10 of the
    largest |z|^2 of its samples, NaN ones skipped) and mean_db (float64, 10 log10 of
    the mean |z|^2 over every sample of the run: NaN if one is NaN). |z|^2 = x*x + y*y
    in float64, full scale 1.0, so 0 dB is a magnitude of 1 and power 0 gives -inf.
    close() ends the open run at the last kept sample, returns it (zero or one run in
    the same array type) and releases the detector's memory; feed() then raises
    ValueError and close() returns no runs. One thread at a time: a call while another
    thread's feed runs raises RuntimeError.
    """

    def __init__(self, threshold, *, gap=0, start=0):
        if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.integer, np.floating)):
            raise TypeError(f"Detector(): threshold must be a real number, got {type(threshold).__name__}")
        threshold = float(threshold)
        if math.isnan(threshold):
            raise ValueError("Detector(): threshold must not be NaN (it would keep nothing)")
        gap = _checked_gap("Detector()", gap)
        if isinstance(start, bool) or not isinstance(start, (int, np.integer)):
            raise TypeError(f"Detector(): start must be an int, got {type(start).__name__}")
        start = int(start)
        if not -INT64_MAX - 1 <= start <= INT64_MAX:
            raise ValueError(f"Detector(): start must be from -2^63 to 2^63 - 1, got {start}")
        self._start = start
        self._gap = gap
        self._tracker = _Tracker(threshold, gap, start)

    def feed(self, samples):
        """feed(samples) -> runs: the runs the stream's next samples end."""
        return self._tracker.feed(samples)

    def close(self):
        """close() -> runs: the run still open, ended at its last kept sample."""
        return self._tracker.close()

    @property
    def threshold(self):
        """The threshold as the library uses it, rounded to float32."""
        return self._tracker.threshold

    @property
    def gap(self):
        return self._gap

    @property
    def start(self):
        """The number of the stream's first sample."""
        return self._start

    @property
    def next(self):
        """The number of the next sample feed() expects (2^63 once the last int64 number is fed)."""
        return self._start + self._tracker.fed

    @property
    def closed(self):
        return self._tracker.closed

    def __repr__(self):
        return f"Detector({self.threshold!r}, gap={self._gap}, start={self._start}), next sample {self.next}"


def runs(indices, gap=0):
    """runs(indices, gap=0) -> (starts, lengths)

    The runs of consecutive kept samples, as thresh-detect --format sigmf --gap writes
    them: sample numbers with at most `gap` missing samples between them join one run.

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
    gap = _checked_gap("runs()", gap)
    if idx.size == 0:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    if idx.dtype.kind == "u" and idx.dtype.itemsize == 8 and idx.max() > np.uint64(INT64_MAX):
        raise ValueError(f"runs(): indices must fit in int64, got {int(idx.max())}")
    idx = idx.astype(np.int64, copy=False)
    if np.any(idx[1:] <= idx[:-1]):
        raise ValueError("runs(): indices must be strictly ascending")
    # The library's run tracker, fed the numbers alone.
    return _runs(np.ascontiguousarray(idx), gap)
