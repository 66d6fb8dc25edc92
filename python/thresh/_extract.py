"""thresh.extract: each run of a recording written as its own SigMF recording, by the same
compiled code as thresh-detect --extract."""

import os

from . import _thresh
from ._checks import UINT64_MAX, checked_gap, checked_int, checked_threshold

MAX_RUNS = _thresh._EXTRACT_MAX_RUNS
MAX_LENGTH = _thresh._EXTRACT_MAX_LENGTH


def extract(recording, threshold, out_dir, pad=0, gap=0, datatype=None, max_runs=MAX_RUNS,
            max_length=MAX_LENGTH, rate=None):
    """Writes each run of the recording at `recording` (a path: raw file, .sigmf-meta or
    .sigmf archive) into the directory `out_dir` (made when missing, its parent must exist)
    as its own SigMF recording, exactly as ``thresh-detect --extract`` does: samples kept
    when x*x + y*y > threshold*threshold, merged into runs by `gap`; each snippet
    ``run-S.sigmf-data`` holds the input's stored bytes from S - pad to the run's end + pad
    (clipped at the data's ends), S the run's start in 20 digits, and ``run-S.sigmf-meta``
    the input's global object with core:offset the snippet's first sample, its captures moved
    to start there, and one annotation (thresh:peak_db, thresh:mean_db, thresh:threshold).
    The metadata file appears last, once both files are whole. `datatype` says how a raw
    file is stored; `rate` (Hz) gives the captures' times in place of core:sample_rate.

    A run still open `max_length` samples after its start ends there. More than `max_runs`
    runs raises ValueError, the first `max_runs` snippets written. Returns the metadata
    paths written, in sample order.
    """
    fn = "extract()"
    threshold = checked_threshold(fn, threshold, nan_ok=False)
    gap = checked_gap(fn, gap)
    pad = checked_int(fn, "pad", pad, 0, UINT64_MAX, "0 to 2^64 - 1")
    max_runs = checked_int(fn, "max_runs", max_runs, 0, UINT64_MAX, "0 to 2^64 - 1")
    max_length = checked_int(fn, "max_length", max_length, 1, UINT64_MAX, "1 to 2^64 - 1")
    if rate is not None:
        rate = float(rate)
        if not (rate > 0 and rate != float("inf")):
            raise ValueError(f"{fn}: rate must be a finite number above 0, got {rate}")
    written = _thresh._extract(os.fsencode(recording), datatype, os.fsencode(out_dir), threshold, gap, pad,
                               max_runs, max_length, rate)
    return [os.fsdecode(p) for p in written]
