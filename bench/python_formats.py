#!/usr/bin/env python3
"""thresh.detect on stored samples (cu8, ci16) against the same samples as complex64, and
against numpy converting, masking and taking flatnonzero.

One recording of 2^27 samples with 0.1% kept is held three ways: cu8 (uint8 pairs), ci16
(int16 pairs) and complex64, the latter two converted from the cu8 values by the rule, so
every method keeps the same samples. The methods run in alternation round by round, so
load on a shared machine hits all alike; the table gives each one's median and best
round, its samples per second, and the ratios the formats are held to.

Usage: PYTHONPATH=build/<dir>/python /usr/bin/python3 bench/python_formats.py [--log2n 27]
       [--rounds 7] [--kept 0.001]
"""

import argparse
import os
import statistics
import time

import numpy as np

import thresh

T = 0.5


def make_cu8(n, kept, rng):
    """n cu8 samples, `kept` of them above T: the rest within 0.25 of zero."""
    u = rng.integers(96, 160, (n, 2), dtype=np.uint8)
    hot = rng.choice(n, int(round(kept * n)), replace=False)
    u[hot] = rng.choice(np.array([0, 1, 254, 255], np.uint8), (hot.size, 2))
    return u


def numpy_cu8(u, t):
    """The plain numpy pipeline on cu8: convert both components, mask, flatnonzero."""
    x = (u[:, 0].astype(np.float32) - np.float32(127.5)) * np.float32(1 / 128)
    y = (u[:, 1].astype(np.float32) - np.float32(127.5)) * np.float32(1 / 128)
    t = np.float32(t)
    idx = np.flatnonzero(x * x + y * y > t * t)
    return (x[idx] + 1j * y[idx]).astype(np.complex64), idx


def times(calls, rounds):
    """Seconds of each callable per round, the callables alternating within every round."""
    out = [[] for _ in calls]
    for _ in range(rounds):
        for k, call in enumerate(calls):
            start = time.perf_counter()
            call()
            out[k].append(time.perf_counter() - start)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log2n", type=int, default=27, help="samples: 2^log2n (default 27)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds (default 7)")
    parser.add_argument("--kept", type=float, default=0.001, help="fraction kept (default 0.001)")
    parser.add_argument("--no-numpy", action="store_true", help="leave the numpy pipeline out")
    parser.add_argument("--converted", action="store_true",
                        help="also time datatypes converted piecewise (ci16_be, cu16_le, ci32_le, cf64_le)")
    args = parser.parse_args()

    n = 1 << args.log2n
    rng = np.random.default_rng(26)
    u = make_cu8(n, args.kept, rng)
    # The same samples as ci16 (v * 256 + 128 - 32768 has the cu8 value's conversion) and as complex64.
    s = (u.astype(np.int32) * 256 + 128 - 32768).astype(np.int16)
    z = ((u.astype(np.float32) - np.float32(127.5)) * np.float32(1 / 128)).view(np.complex64).reshape(-1)
    want_values, want_indices = thresh.detect(z, T)
    for a in (u, s):
        values, indices = thresh.detect(a, T)
        assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()
    if not args.no_numpy:
        values, indices = numpy_cu8(u, T)
        assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()
    del values, indices

    methods = {"complex64": lambda: thresh.detect(z, T), "cu8": lambda: thresh.detect(u, T),
               "ci16": lambda: thresh.detect(s, T)}
    if not args.no_numpy:
        methods["numpy cu8"] = lambda: numpy_cu8(u, T)
    if args.converted:
        # The same samples again: each conversion gives the cu8 value's float exactly, but
        # cu16's, which is 2^-16 larger (its offset is 32767.5): the same samples are kept.
        wide = u.astype(np.int64)
        for name, a in (("ci16_be", s.astype(">i2")), ("cu16_le", (wide * 256 + 128).astype("<u2")),
                        ("ci32_le", ((wide << 24) + (1 << 23) - (1 << 31)).astype("<i4")),
                        ("cf64_le", z.astype(np.complex128))):
            values, indices = thresh.detect(a, T)
            assert np.array_equal(indices, want_indices)
            assert name == "cu16_le" or values.tobytes() == want_values.tobytes()
            methods[name] = lambda a=a: thresh.detect(a, T)
        del values, indices
    load = os.getloadavg()
    print(f"thresh {thresh.__version__}, kernels: {thresh.isa()}, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, numpy {np.__version__}, {os.cpu_count()} CPUs, "
          f"2^{args.log2n} samples, {want_indices.size} kept ({args.kept:g}), {args.rounds} rounds, "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}\n")
    got = dict(zip(methods, times(list(methods.values()), args.rounds)))
    median = {k: statistics.median(v) for k, v in got.items()}
    print("| method | median ms | best ms | Msamples/s (median) |")
    print("|---|---:|---:|---:|")
    for k, v in got.items():
        print(f"| {k} | {median[k] * 1e3:.1f} | {min(v) * 1e3:.1f} | {n / median[k] / 1e6:.0f} |")
    print()
    # Ratios per round (the methods of one round met the same load), then their median.
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(got[a], got[b]))  # noqa: E731
    best = lambda a, b: min(got[a]) / min(got[b])  # noqa: E731
    print("ratios of samples per second: median of the rounds' ratios, and of the best rounds")
    print(f"cu8 / complex64: {ratio('complex64', 'cu8'):.2f}x, best {best('complex64', 'cu8'):.2f}x (target 2.5x)")
    print(f"ci16 / complex64: {ratio('complex64', 'ci16'):.2f}x, best {best('complex64', 'ci16'):.2f}x (target 1.6x)")
    if not args.no_numpy:
        print(f"cu8 / numpy cu8: {ratio('numpy cu8', 'cu8'):.1f}x, best {best('numpy cu8', 'cu8'):.1f}x (target 10x)")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()
