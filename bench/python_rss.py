#!/usr/bin/env python3
"""One call's time and a long loop's peak memory of thresh.detect, for one or more builds side
by side (say the build before a change and after it).

Each build runs in a process of its own, PYTHONPATH set to its python/ directory, and the
builds take turns round by round so that load on a shared machine hits them alike:

- one call: detect() on the same piece again and again (its results dropped each time, as a
  loop does), per piece size and kept fraction; the best round's median time per call;
- loops: detect() for a few seconds on fresh pieces of random sizes, the last 20 results held,
  and the process's peak resident size (VmHWM), beside numpy's own loop doing the same: pieces
  up to 2^21 complex64 samples with 3% kept, and up to 2^22 samples with 27% kept, complex64
  and uint16 pairs (the converting path) in turn.

Usage: /usr/bin/python3 bench/python_rss.py BUILD/python [BUILD/python ...] [--rounds R]
       [--seconds S]
(OMP_NUM_THREADS as for any run; on a loaded machine fewer threads time more steadily.)
"""

import argparse
import json
import os
import subprocess
import sys

# (samples, threshold): 3% and 27% kept of complex64 noise of 0.5 per component.
CASES = [(1 << 20, 1.324), (2 << 20, 1.324), (1 << 20, 1.0), ((4 << 20) - 1, 1.324)]

CHILD = r"""
import json, sys, time
import numpy as np
what, arg = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(9)
if what == "call":
    import thresh
    out = []
    for n, t in json.loads(sys.argv[3]):
        z = (rng.standard_normal(2 * n).astype(np.float32) * np.float32(0.5)).view(np.complex64)
        times = []
        for _ in range(int(arg)):
            a = time.perf_counter()
            r = thresh.detect(z, t)
            times.append(time.perf_counter() - a)
            del r
        out.append(float(np.median(times)))
    print(json.dumps(out))
else:
    if what == "thresh":
        import thresh
    most, t, mixed = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "mixed"
    pool = rng.standard_normal(2 * most).astype(np.float32) * np.float32(0.5)
    held, end = [], time.monotonic() + arg
    while time.monotonic() < end:
        n = int(rng.integers(1, most))
        if mixed and len(held) % 2 == 0:
            z = (pool[:2 * n] * 3000 + 32768).astype(np.uint16).reshape(-1, 2)
            tt = np.float32(t * 3000 / 32768)
        else:
            z, tt = pool[:2 * n].view(np.complex64).copy(), np.float32(t)
        if what == "thresh":
            got = thresh.detect(z, tt)
        else:
            c = z if z.dtype == np.complex64 else ((z.astype(np.float32) - np.float32(32767.5)) / np.float32(32768)).view(np.complex64).ravel()
            i = np.flatnonzero((c.real * c.real + c.imag * c.imag) > tt * tt)
            got = (c[i], i)
        held = (held + [got])[-20:]
    with open("/proc/self/status") as f:
        print(next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) // 1024)
"""


def child(build, *args):
    """The JSON a child process prints, run with `build` as its PYTHONPATH."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+", help="python/ directories of builds, such as build/dev/python")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=200, help="calls per case and round")
    ap.add_argument("--seconds", type=float, default=4.0, help="length of each loop")
    args = ap.parse_args()

    best = {b: [float("inf")] * len(CASES) for b in args.builds}
    for _ in range(args.rounds):
        for b in args.builds:
            best[b] = [min(x, y) for x, y in zip(best[b], child(b, "call", args.calls, json.dumps(CASES)))]
    print("one call of detect(), best round's median, us")
    print(f"{'samples':>9} {'kept':>5} " + " ".join(f"{b[-30:]:>30}" for b in args.builds))
    for k, (n, t) in enumerate(CASES):
        kept = "3%" if t > 1.2 else "27%"
        print(f"{n:>9} {kept:>5} " + " ".join(f"{best[b][k] * 1e6:>30.0f}" for b in args.builds))

    if not os.path.exists("/proc/self/status"):
        print("\nloops skipped: no /proc/self/status")
        return
    for most, t, mixed, what in [(1 << 21, 1.324, "c8", "up to 2^21 samples, 3% kept"),
                                 (1 << 22, 1.0, "mixed", "up to 2^22 samples, 27% kept, complex64 and uint16")]:
        print(f"\n{args.seconds:g} s loops, pieces {what}, 20 results held: peak RSS, MiB")
        for b in args.builds:
            got = {w: child(b, w, args.seconds, most, t, mixed) for w in ("thresh", "numpy")}
            print(f"{b[-40:]:>40}: detect {got['thresh']}, numpy {got['numpy']}")

if __name__ == "__main__":
    main()
