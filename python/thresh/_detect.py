"""Detection on numpy arrays: detect() for any length and stored datatype, and the block API's
thresh() and thresh2() for exactly one block. The work is done by the private extension, with
the GIL released."""

from . import _thresh
from ._checks import checked_first, checked_threads, checked_threshold, first_or_start

BLOCK_LEN = _thresh.BLOCK_LEN


THREADS_MAX = _thresh.THREADS_MAX


def detect(samples, threshold, *, first=0, threads=None, start=None):
    """detect(samples, threshold, *, first=0, threads=None) -> (values, indices)

    Keeps the samples of an array of any length whose magnitude exceeds `threshold`,
    by the same test as thresh(). Below 32 MiB of samples (4,194,304) it reads them
    twice, a count and then the scan, and allocates each result once at its final
    size; from 32 MiB on it reads them once, scanning into address space reserved
    for every sample and trimmed to the result (when that space is refused, it
    counts first as below). Results of 256 KiB and more have memory of their own,
    given back to the system when the array goes.

    samples:   complex64 array of any length, or float32 of shape (n, 2);
               C-contiguous and aligned. Or samples as recordings store them, of any
               strides: complex64 (big-endian) or complex128, one-dimensional; or
               components of uint8 (cu8), int8 (ci8), int16 (ci16), uint16 (cu16),
               int32 (ci32), uint32 (cu32), float32 (cf32) or float64 (cf64), in
               either byte order, interleaved x, y (one-dimensional, even length) or
               of shape (n, 2). A stored component v becomes the float32 nearest
               (v - offset) * 2^-(bits-1), offset 0 for signed types and
               2^(bits-1) - 1/2 for unsigned ones (cu8: 0 is -0.99609375); float64 is
               rounded to float32; big-endian values are swapped first. uint8, int8
               and int16 in host order are scanned directly; the rest converted in
               pieces into a reused buffer. The result is the same as on the whole
               array converted so.
    threshold: real number, rounded to float32.
    first:     int, the number of samples[0]; the k-th sample is numbered first + k
               (for a part of a longer stream, pass the part's offset in it).
    threads:   None for the default team (OpenMP's: OMP_NUM_THREADS, else the cores),
               or the number of threads the call runs on, 1 for the calling thread alone
               (more than THREADS_MAX, 64, run as 64); a host that calls detect() from
               several threads at once gives each a share of the cores. The result is
               the same for every team. The library's threads sleep between calls.
    start:     the old name of `first`, kept working with a DeprecationWarning.

    Returns values, a new complex64 array of the kept samples (converted) in
    ascending order, and indices, a new int64 array of their numbers first + k.
    Raises TypeError for a dtype it does not read, a threshold that is not a real
    number or a `first` or `threads` that is not an int, ValueError for threads below 1, and ValueError for a wrong shape (an
    odd-length interleaved array included), as thresh() does for complex64 and
    float32 in host order, except that any length is accepted; ValueError when
    first + len(samples) - 1 does not fit in int64, and RuntimeError when, in a
    call that counts first, another thread changed the samples between the count
    and the scan.
    """
    first = checked_first("detect()", first_or_start("detect()", first, start))
    threads = checked_threads("detect()", threads)
    return _thresh.detect(samples, checked_threshold("detect()", threshold), first, threads)


def thresh(samples, threshold):
    """thresh(samples, threshold) -> (values, indices)

    Keeps the samples of one block whose magnitude exceeds `threshold` (only its
    square is used, so a negative threshold acts as its magnitude; NaN or a square
    that overflows keeps nothing). Reads the block twice and needs no staging memory.

    samples:   complex64 array of exactly 1,048,576 samples, or float32 of shape
               (1048576, 2); C-contiguous and aligned.
    threshold: real number, rounded to float32.

    Returns values, a new complex64 array of the kept samples in ascending sample
    order, and indices, a new int64 array of their sample numbers (0 to 1,048,575).
    Raises TypeError for a wrong type or dtype, ValueError for a wrong shape,
    length, layout or alignment.
    """
    return _thresh.thresh(samples, checked_threshold("thresh()", threshold))


def thresh2(samples, threshold):
    """thresh2(samples, threshold) -> (values, indices)

    Same arguments, result and errors as thresh(), bit for bit, by the staged
    method: the block is read once into 12 MiB of staging buffers that the library
    allocates and frees within the call.
    """
    return _thresh.thresh2(samples, checked_threshold("thresh2()", threshold))


def isa():
    """isa() -> str

    The instruction set the library's kernels run on in this process: "scalar", "avx",
    "avx2", "avx512" (x86-64) or "neon" (AArch64); THRESH_ISA in the environment forces one.
    """
    return _thresh.isa()
