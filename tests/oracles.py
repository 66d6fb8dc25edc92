"""The rules every front end's tests check against, each written once in numpy alone (never with
the library under test): which samples are kept, how stored components convert, how kept samples
make runs, and the figures a run carries. The Python module's, thresh-detect's and the GNU Radio
block's tests import this file by its path (tests/ put on sys.path)."""
import bisect
import math

import numpy as np


def components(samples):
    """The x and y of `samples`: complex values, or float pairs along the last axis."""
    s = np.asarray(samples)
    return (s.real, s.imag) if s.dtype.kind == "c" else (s[..., 0], s[..., 1])


def kept_mask(samples, t):
    """Which of `samples` (complex64, or (..., 2) float32 pairs) are kept at threshold `t` (one,
    or one per sample): x*x + y*y > t*t, each product and the sum rounded to float32, strict."""
    x, y = components(samples)
    assert (x.dtype.kind, x.dtype.itemsize) == ("f", 4), f"the test is on float32, not {x.dtype}"
    t = np.asarray(t, dtype=np.float32)
    with np.errstate(all="ignore"):  # numpy rounds every ufunc's result and never fuses them
        return (x * x + y * y) > t * t


def convert(stored):
    """Stored components of any dtype (either byte order; a complex dtype as its (..., 2) pairs)
    as float32 components of the same shape: an integer v becomes (v - offset) * 2^-(bits-1),
    offset 0 signed and 2^(bits-1) - 1/2 unsigned, exact in float64 and rounded once; a float is
    rounded to the nearest float32 (infinity past the range; a float32 kept bit for bit)."""
    a = np.asarray(stored)
    a = a.astype(a.dtype.newbyteorder("="))  # big-endian values swapped first
    if a.dtype.kind == "c":
        a = np.stack([a.real, a.imag], axis=-1)
    with np.errstate(over="ignore", invalid="ignore"):  # infinities and NaN are values here
        if a.dtype.kind == "f":
            return np.ascontiguousarray(a.astype(np.float32))
        bits = 8 * a.dtype.itemsize
        offset = 0.0 if a.dtype.kind == "i" else 2.0 ** (bits - 1) - 0.5
        # At most 33 significant bits: exact in float64, so float32 sees one rounding.
        wide = (a.astype(np.float64) - offset) * 2.0 ** -(bits - 1)
        return np.ascontiguousarray(wide.astype(np.float32))


def runs(kept, gap, boundaries=()):
    """The runs of the ascending kept numbers `kept` as (start, length): kept a < b are in one run
    when b - a - 1 <= gap, and no run spans a number in `boundaries` (where a capture starts)."""
    cuts = sorted(int(c) for c in boundaries)
    out = []
    for b in map(int, kept):  # Python ints: no step or gap overflows
        if out:
            start, length = out[-1]
            a = start + length - 1  # the open run's last kept number
            one_capture = bisect.bisect_right(cuts, start) == bisect.bisect_right(cuts, b)
            if b - a - 1 <= gap and one_capture:
                out[-1][1] = b - start + 1
                continue
        out.append([b, 1])
    return [(start, length) for start, length in out]


def db(power):
    """10 log10 of a float64 power: -inf at 0, NaN and inf as they are."""
    return -math.inf if power == 0 else 10.0 * math.log10(power)


def figures(samples):
    """(peak_db, mean_db) of one run's `samples` (complex64, or (n, 2) float32 pairs): |z|^2 =
    x*x + y*y in float64 (each product exact, the sum rounded once), the peak skipping NaN (NaN
    only if all are), the mean summed in sample order, each through `db`."""
    x, y = (c.astype(np.float64) for c in components(samples))
    with np.errstate(all="ignore"):
        power = x * x + y * y
        return db(np.fmax.reduce(power)), db(np.add.accumulate(power)[-1] / power.size)
