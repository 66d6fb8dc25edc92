"""Argument checks shared by the public functions: one place for each rule and its message."""

import math
import numbers
import warnings

import numpy as np

INT64_MAX = (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1


def checked_threshold(fn, threshold, nan_ok=True):
    """threshold as a float, or TypeError naming `fn` unless it is a real number; with
    nan_ok False, ValueError for NaN."""
    if type(threshold) is float and nan_ok:  # the common case, without the ABC check
        return threshold
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"{fn}: threshold must be a real number, got {type(threshold).__name__}")
    threshold = float(threshold)
    if not nan_ok and math.isnan(threshold):
        raise ValueError(f"{fn}: threshold must not be NaN (it would keep nothing)")
    return threshold


def checked_int(fn, name, value, low, high, range_text):
    """value as an int from low to high, or TypeError / ValueError naming `fn` and the argument."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{fn}: {name} must be an int, got {type(value).__name__}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{fn}: {name} must be from {range_text}, got {value}")
    return value


def checked_first(fn, first):
    """The number of a first sample as an int in int64, or TypeError / ValueError naming `fn`."""
    if first == 0 and type(first) is int:  # the default, at once
        return 0
    return checked_int(fn, "first", first, -INT64_MAX - 1, INT64_MAX, "-2^63 to 2^63 - 1")


def checked_first_from_zero(fn, first, samples):
    """The number of the first of `samples` samples (NaN when not known) as an int from 0 on, as
    recordings number them, whose samples' numbers all fit in int64; else ValueError naming `fn`."""
    if isinstance(first, bool) or not isinstance(first, numbers.Integral) or first < 0:
        raise ValueError(f"{fn}: first must be an int from 0 on, got {first!r}")
    first = int(first)
    if not math.isnan(samples) and first + max(int(samples), 1) - 1 > INT64_MAX:
        raise ValueError(f"{fn}: first {first} numbers samples past 2^63 - 1, which int64 cannot hold")
    return first


def checked_gap(fn, gap):
    """gap as an int from 0 to 2^64 - 1, or TypeError / ValueError naming `fn`."""
    return checked_int(fn, "gap", gap, 0, UINT64_MAX, "0 to 2^64 - 1")


def checked_threads(fn, threads):
    """A team size as the library takes it: None gives 0 (the default team), else an int from
    1 to 2^31 - 1 (teams past the library's THREADS_MAX run capped), or TypeError / ValueError
    naming `fn`."""
    if threads is None:
        return 0
    return checked_int(fn, "threads", threads, 1, (1 << 31) - 1, "1 to 2^31 - 1 (or None)")


def first_or_start(fn, first, start):
    """The value of `first=`, or of the old name `start=` in its place with a DeprecationWarning.
    `start` is None when the caller did not give it; TypeError when both are given (a `first`
    other than its default 0)."""
    if start is None:
        return first
    if not (isinstance(first, int) and first == 0):
        raise TypeError(f"{fn}: give first= alone (start= is its old name)")
    warnings.warn(f"{fn}: start= is deprecated, use first= (start now means only a run's first sample)",
                  DeprecationWarning, stacklevel=3)
    return start


def checked_pfa(fn, pfa):
    """pfa as a float above 0 and below 1, or TypeError / ValueError naming `fn`."""
    if isinstance(pfa, bool) or not isinstance(pfa, numbers.Real):
        raise TypeError(f"{fn}: pfa must be a real number, got {type(pfa).__name__}")
    pfa = float(pfa)
    if not 0 < pfa < 1:
        raise ValueError(f"{fn}: pfa must be a probability above 0 and below 1, got {pfa!r}")
    return pfa


def checked_floor_window(fn, window, step):
    """window as an int, a positive multiple of `step`, or TypeError / ValueError naming `fn`."""
    window = checked_int(fn, "floor_window", window, step, UINT64_MAX, f"{step} to 2^64 - 1")
    if window % step:
        raise ValueError(f"{fn}: floor_window must be a multiple of {step}, got {window}")
    return window
