#!/usr/bin/env python3
"""Side-by-side timing of the `thresh` module against the plain numpy expression.

For each kept fraction, one block of 1,048,576 complex64 samples is built with
exactly that fraction above the threshold; numpy and the module then run on the
same array, interleaved round by round so that load on the machine hits both
alike. The table gives, per method, the best round's time per call (other load
on a shared machine only ever adds time; an OpenMP team whose second thread is
descheduled waits whole time slices) and numpy's time over the module's.

A second table runs detect on a stream of 16 blocks (128 MiB, past the caches),
the size a host hands over at once, with its own rounds.

Usage: PYTHONPATH=build/<dir>/python /usr/bin/python3 bench/numpy_peer.py [--rounds R]
       [--stream-rounds R] [--blocks B]
"""

import argparse
import os
import time

import numpy as np

import thresh

N = thresh.BLOCK_LEN
T = 1.0
FRACTIONS = [0.0, 0.001, 0.01, 0.1, 0.2, 0.5, 1.0]


def numpy_detect(z, t):
    t = np.float32(t)
    keep = (z.real * z.real + z.imag * z.imag) > t * t
    idx = np.flatnonzero(keep)
    return z[idx], idx


def make_block(fraction, rng):
    kept = int(round(fraction * N))
    radius = rng.uniform(0.0, 0.9, N)
    radius[rng.choice(N, kept, replace=False)] = rng.uniform(1.1, 2.0, kept)
    angle = rng.uniform(0, 2 * np.pi, N)
    return (radius * np.exp(1j * angle)).astype(np.complex64), kept


def best_times(calls, rounds, inner):
    """Best round's seconds per call of each callable, calls interleaved every round.

    Each callable's timed calls follow one untimed call of its own, so each finds
    the input in the caches as a loop over it would: without it, whichever method
    follows numpy's (whose temporaries push the block out) pays the read from
    memory in its first call, and the order of the methods decides the figures."""
    times = [[] for _ in calls]
    for _ in range(rounds):
        for k, call in enumerate(calls):
            call()
            start = time.perf_counter()
            for _ in range(inner):
                call()
            times[k].append((time.perf_counter() - start) / inner)
    return [min(t) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30, help="rounds per fraction (default 30)")
    parser.add_argument("--inner", type=int, default=5, help="calls per round and method (default 5)")
    parser.add_argument("--stream-rounds", type=int, default=5, help="rounds per fraction on the stream (default 5)")
    parser.add_argument("--blocks", type=int, default=16, help="blocks in the stream (default 16)")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    print(f"thresh {thresh.__version__}, kernels: {thresh.isa()}, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, numpy {np.__version__}, "
          f"{os.cpu_count()} CPUs, best of {args.rounds} rounds x {args.inner} calls\n")
    print("| kept | numpy ms | thresh ms | numpy/thresh | thresh2 ms | numpy/thresh2 | detect ms | numpy/detect |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for fraction in FRACTIONS:
        z, kept = make_block(fraction, rng)
        # Same result before timing anything, so the figures compare like with like.
        want_values, want_indices = numpy_detect(z, T)
        for fn in (thresh.thresh, thresh.thresh2, thresh.detect):
            values, indices = fn(z, T)
            assert len(values) == kept == len(want_values)
            assert np.array_equal(indices, want_indices)
            assert np.array_equal(values.view(np.uint32), want_values.view(np.uint32))
        ref, a, b, d = best_times(
            [lambda: numpy_detect(z, T), lambda: thresh.thresh(z, T),
             lambda: thresh.thresh2(z, T), lambda: thresh.detect(z, T)],
            args.rounds, args.inner)
        print(f"| {fraction * 100:g}% | {ref * 1e3:.2f} | {a * 1e3:.3f} | {ref / a:.1f}x "
              f"| {b * 1e3:.3f} | {ref / b:.1f}x | {d * 1e3:.3f} | {ref / d:.1f}x |", flush=True)

    print(f"\ndetect on {args.blocks} blocks ({args.blocks * 8} MiB), best of {args.stream_rounds} rounds\n")
    print("| kept | numpy ms | detect ms | numpy/detect |")
    print("|---:|---:|---:|---:|")
    for fraction in FRACTIONS:
        block, _ = make_block(fraction, rng)
        z = np.tile(block, args.blocks)
        want_values, want_indices = numpy_detect(z, T)
        values, indices = thresh.detect(z, T)
        assert np.array_equal(indices, want_indices)
        assert np.array_equal(values.view(np.uint32), want_values.view(np.uint32))
        del values, indices, want_values, want_indices
        ref, d = best_times([lambda: numpy_detect(z, T), lambda: thresh.detect(z, T)], args.stream_rounds, 1)
        print(f"| {fraction * 100:g}% | {ref * 1e3:.1f} | {d * 1e3:.1f} | {ref / d:.1f}x |", flush=True)


if __name__ == "__main__":
    main()
