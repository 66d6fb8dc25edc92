"""A long loop of detect() holds about what numpy's own loop holds.

Results made in the C heap at their worst case and shrunk, or aligned to huge pages, left
holes the heap kept: a loop of calls on pieces of random sizes grew the process far past its
live arrays. Each loop runs for a few seconds in a process of its own, fresh pieces of
complex64 and of uint16 pairs (the converting path) in turn, the last 20 results held, and
its peak resident size (VmHWM) is compared with numpy's loop doing the same.
"""

import os
import subprocess
import sys

import pytest

LOOP = r"""
import sys, time
import numpy as np
import thresh

which, seconds = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(5)
pool = rng.standard_normal(2 * (4 << 20)).astype(np.float32) * np.float32(0.5)
t = 1.0  # about 27% kept at this noise
held, end = [], time.monotonic() + seconds
while time.monotonic() < end:
    n = int(rng.integers(1, 4 << 20))
    if len(held) % 2:
        z = pool[:2 * n].view(np.complex64).copy()
    else:
        z = (pool[:2 * n] * 3000 + 32768).astype(np.uint16).reshape(-1, 2)
    if which == "thresh":
        got = thresh.detect(z, t * (1 if z.dtype == np.complex64 else 3000 / 32768))
    else:
        c = z if z.dtype == np.complex64 else ((z.astype(np.float32) - np.float32(32767.5)) / np.float32(32768)).view(np.complex64).ravel()
        tt = np.float32(t * (1 if z.dtype == np.complex64 else 3000 / 32768))
        i = np.flatnonzero((c.real * c.real + c.imag * c.imag) > tt * tt)
        got = (c[i], i)
    held = (held + [got])[-20:]
with open("/proc/self/status") as f:
    print(next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")))
"""


def peak_kib(which, seconds):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", LOOP, which, str(seconds)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_long_loop_stays_within_twice_numpys_memory():
    if not os.path.exists("/proc/self/status"):
        pytest.skip("no /proc/self/status to read the peak resident size from")
    runs = {w: peak_kib(w, 3.0) for w in ("thresh", "numpy")}  # side by side: same machine load
    peaks = {}
    for which, p in runs.items():
        out, err = p.communicate(timeout=120)
        assert (p.returncode, err) == (0, ""), which
        peaks[which] = int(out)
    # Generous: numpy's loop holds the same live arrays, plus its masks.
    assert peaks["thresh"] <= 2 * peaks["numpy"], peaks
