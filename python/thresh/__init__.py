"""Exact threshold detection on complex64 samples.

A sample z = x + iy is kept when, in single precision with every product and
the sum rounded separately, x*x + y*y > t*t (t squared in single precision too),
which is exactly the numpy float32 expression

    (z.real * z.real + z.imag * z.imag) > np.float32(t) * np.float32(t)

A NaN component is never kept; -0.0 and every other value come back bit for bit.

thresh() and thresh2() take one block of BLOCK_LEN (1,048,576) samples; detect()
takes any number; all three number samples in int64. Samples are a C-contiguous,
aligned numpy array of dtype complex64, or float32 of shape (n, 2) holding (x, y)
pairs; detect() and Detector.scan() also take the stored datatypes of recordings
(uint8 for cu8, int16 for ci16, ...), converted by one rule (see detect). Nothing is cast behind
the caller's back: any other array raises TypeError or ValueError.
The GIL is released while the library runs, so several Python threads can
detect at once; each call also runs on a team of the library's threads
(threads=, else OMP_NUM_THREADS or the cores), which sleep between calls.

Detector scans a stream piece by piece and returns each run of kept samples as
soon as it ends; Detector(pfa=P) sets each floor window's threshold from the noise floor
(noise_floor()) for a false-alarm probability P per sample. runs() turns kept sample numbers
into runs. extract() writes each run of a recording as its own SigMF recording. The submodule
thresh.dask runs detect()
over dask arrays, chunk by chunk where each chunk lives, and reads recordings on disk
into dask arrays; `python3 -m thresh plot` draws an overview picture of a recording.
"""

from ._detect import BLOCK_LEN, detect, isa, thresh, thresh2
from ._detector import Detector, runs
from ._extract import extract
from ._floor import FLOOR_WINDOW, noise_floor
from ._thresh import __version__

__all__ = ["BLOCK_LEN", "Detector", "FLOOR_WINDOW", "detect", "extract", "isa", "noise_floor", "runs", "thresh",
           "thresh2"]
