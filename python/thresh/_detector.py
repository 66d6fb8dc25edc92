"""Runs: Detector finds them in a stream scanned piece by piece, runs() in kept sample numbers.
Both are the library's run tracker, through the private extension."""

import warnings

import numpy as np

from . import _thresh
from ._floor import FLOOR_WINDOW
from ._checks import (INT64_MAX, checked_first, checked_floor_window, checked_gap, checked_pfa, checked_threads,
                      checked_threshold, first_or_start)


class Detector:
    """Detector(threshold=None, *, pfa=None, floor_window=None, gap=0, first=0, threads=None)

    Finds the runs of kept samples in a stream scanned piece by piece, each run returned by
    the scan that decides it: at most `gap` samples lie between two kept samples of one
    run, and a run ends once gap + 1 samples past its last kept one have arrived without
    another. The runs are the same however the stream is cut into pieces.

    threshold: real number, rounded to float32, as for detect(); NaN is refused (it would
               keep nothing). Give exactly one of threshold and pfa.
    pfa:       instead of a threshold, a false-alarm probability per sample, above 0 and
               below 1: each floor window's threshold is sqrt(N0 ln(1/pfa)) from the noise
               floor N0 of the windows before it (see noise_floor()), so it follows the
               floor; the runs are those of thresh-detect --pfa. Samples wait until the
               stream's first floor window is measured (at most floor_window samples and a
               scan's), so the first runs come once it has arrived, or at close(). first
               must then be from 0 on: floor windows lie at fixed sample numbers.
    floor_window: with pfa, samples per floor window, a positive multiple of 4096 (None: FLOOR_WINDOW).
    gap:       int from 0 to 2^64 - 1.
    first:     int, the number of the stream's first sample, from -2^63 to 2^63 - 1;
               every sample's number must fit in int64.
    threads:   None for the default team, or the threads each scan runs on, as for detect().
    start:     the old name of `first`, kept working with a DeprecationWarning.

    scan(samples) scans the next samples (any dtype and layout detect() takes: complex64,
    or a recording's stored components such as uint8 for cu8, converted by the same rule)
    with the GIL released and returns the runs they end, as a structured array with fields
    start (int64, the number of the run's first kept sample), length (int64, up to its
    last kept sample, the samples between included), peak_db (float64, 10 log10 of the
    largest |z|^2 of its samples, NaN ones skipped) and mean_db (float64, 10 log10 of
    the mean |z|^2 over every sample of the run: NaN if one is NaN); with pfa, two fields
    follow: threshold_db (20 log10 of the threshold of the floor window of the run's start)
    and floor_db (10 log10 of that window's floor N0). |z|^2 = x*x + y*y
    in float64, full scale 1.0, so 0 dB is a magnitude of 1 and power 0 gives -inf.
    feed(samples) is its old name. close() ends the open run at the last kept sample,
    returns it (zero or one run in the same array type) and releases the detector's
    memory; scan() then raises ValueError and close() returns no runs. One thread at a
    time: a call while another thread's scan runs raises RuntimeError.
    """

    def __init__(self, threshold=None, *, pfa=None, floor_window=None, gap=0, first=0, threads=None, start=None):
        if threshold is not None and pfa is not None:
            raise TypeError("Detector(): give exactly one of threshold and pfa")
        gap = checked_gap("Detector()", gap)
        first = checked_first("Detector()", first_or_start("Detector()", first, start))
        self._first = first
        self._gap = gap
        team = checked_threads("Detector()", threads)
        self._threads = threads
        if pfa is None:
            if floor_window is not None:
                raise TypeError("Detector(): floor_window applies with pfa only")
            threshold = checked_threshold("Detector()", threshold, nan_ok=False)
            self._tracker = _thresh._Tracker(threshold, gap, first, team)
            return
        pfa = checked_pfa("Detector()", pfa)
        window = checked_floor_window("Detector()", FLOOR_WINDOW if floor_window is None else floor_window,
                                      _thresh.FLOOR_WINDOW_STEP)
        if first < 0:
            raise ValueError(f"Detector(): with pfa, first must be from 0 on, got {first}")
        self._tracker = _thresh._FloorTracker(pfa, window, gap, first, team)

    def scan(self, samples):
        """scan(samples) -> runs: the runs the stream's next samples end."""
        return self._tracker.scan(samples)

    def feed(self, samples):
        """feed(samples) -> runs: the old name of scan(), kept working with a DeprecationWarning."""
        warnings.warn("Detector.feed() is deprecated, use Detector.scan()", DeprecationWarning, stacklevel=2)
        return self._tracker.scan(samples)

    def close(self):
        """close() -> runs: the run still open, ended at its last kept sample; the stream ends."""
        return self._tracker.close()

    @property
    def threshold(self):
        """The threshold as the library uses it, rounded to float32; None with pfa (each floor
        window has its own)."""
        return None if self.pfa is not None else self._tracker.threshold

    @property
    def pfa(self):
        """The false-alarm probability per sample the thresholds come from, or None."""
        return getattr(self._tracker, "pfa", None)

    @property
    def floor_window(self):
        """Samples per floor window with pfa, else None."""
        return getattr(self._tracker, "window", None)

    @property
    def gap(self):
        """At most this many samples lie between two kept samples of one run."""
        return self._gap

    @property
    def threads(self):
        """The threads each scan runs on as given (None: the default team)."""
        return self._threads

    @property
    def first(self):
        """The number of the stream's first sample."""
        return self._first

    @property
    def start(self):
        """The old name of `first`, kept working with a DeprecationWarning."""
        warnings.warn("Detector.start is deprecated, use Detector.first (start now means only a run's "
                      "first sample)", DeprecationWarning, stacklevel=2)
        return self._first

    @property
    def next(self):
        """The number of the next sample scan() expects (2^63 once the last int64 number is scanned)."""
        return self._first + self._tracker.scanned

    @property
    def closed(self):
        """True once close() has ended the stream."""
        return self._tracker.closed

    def __repr__(self):
        how = f"{self.threshold!r}" if self.pfa is None else f"pfa={self.pfa!r}, floor_window={self.floor_window}"
        return f"Detector({how}, gap={self._gap}, first={self._first}), next sample {self.next}"


def runs(indices, gap=0):
    """runs(indices, gap=0) -> (starts, lengths)

    The runs of kept samples, as thresh-detect --format sigmf --gap writes them: at most
    `gap` samples lie between two kept samples of one run.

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
    gap = checked_gap("runs()", gap)
    if idx.size == 0:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    if idx.dtype.kind == "u" and idx.dtype.itemsize == 8 and idx.max() > np.uint64(INT64_MAX):
        raise ValueError(f"runs(): indices must fit in int64, got {int(idx.max())}")
    idx = idx.astype(np.int64, copy=False)
    if np.any(idx[1:] <= idx[:-1]):
        raise ValueError("runs(): indices must be strictly ascending")
    # The library's run tracker, fed the numbers alone.
    return _thresh._runs(np.ascontiguousarray(idx), gap)
