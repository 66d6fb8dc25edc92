"""The noise floor: noise_floor() estimates N0 by the library's rule, as Detector(pfa=...) and
thresh-detect --pfa measure it, one floor window at a time."""

from . import _thresh
from ._checks import UINT64_MAX, checked_int

FLOOR_WINDOW = _thresh.FLOOR_WINDOW


def noise_floor(samples, *, first=0):
    """noise_floor(samples, *, first=0) -> float

    The noise floor N0 of the samples, the mean power of complex Gaussian noise, estimated as
    the library estimates one floor window: of the samples numbered s (from `first`) with
    s mod 4096 < 256, one in 16 and the same ones however a stream is cut, the median |z|^2
    (x*x + y*y in float32; NaN and infinite ones skipped, the lower of the two middle ones
    for an even count) divided by ln 2, rounded to float32. A sample of noise of power N0 is
    above a threshold t with probability exp(-t*t / N0).

    samples: any dtype and layout detect() takes (complex64, or a recording's stored
             components such as uint8 for cu8, converted by the same rule).
    first:   int from 0 to 2^64 - 1, the number of the first sample: which samples are
             measured depends on it.

    Returns NaN when no measured sample is finite (fewer than 256 samples may measure
    none when `first` is not a multiple of 4096). Raises TypeError / ValueError as detect().
    """
    first = checked_int("noise_floor()", "first", first, 0, UINT64_MAX, "0 to 2^64 - 1")
    return float(_thresh._noise_floor(samples, first))
