#!/usr/bin/env python3
"""Complex Gaussian noise with E|z|^2 = 1, for the benchmarks: |z| > t with probability exp(-t^2),
so threshold(kept) keeps that fraction. One 32 MiB piece (seed 7) repeated, as a cf32 file or as
a numpy complex64 array.

Usage: noise.py FILE BYTES   (writes BYTES of cf32 noise to FILE)
"""

import math
import sys

import numpy as np

PIECE_SAMPLES = 1 << 22  # 32 MiB of cf32


def piece():
    """The repeated piece: PIECE_SAMPLES samples as little-endian float32 pairs."""
    rng = np.random.default_rng(7)
    return (rng.standard_normal(2 * PIECE_SAMPLES) / np.sqrt(2)).astype("<f4")


def threshold(kept):
    """The threshold that keeps a `kept` fraction of the noise's samples: sqrt(ln(1/kept))."""
    return math.sqrt(math.log(1 / kept))


def array(samples):
    """`samples` samples of the noise as a complex64 array."""
    return np.resize(piece().view(np.complex64), samples)


def write_file(path, total):
    """Writes `total` bytes of the noise to `path` (the last piece cut short)."""
    data = piece().tobytes()
    with open(path, "wb") as f:
        for _ in range(total // len(data)):
            f.write(data)
        f.write(data[: total % len(data)])


if __name__ == "__main__":
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit(f"usage: {sys.argv[0]} FILE BYTES")
    write_file(sys.argv[1], int(sys.argv[2]))
