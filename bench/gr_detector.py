#!/usr/bin/env python3
"""Throughput of thresh.detector in a flowgraph, against blocks.copy in its place.

    vector source (repeating) -> head(N) -> {thresh.detector | blocks.copy} -> null sink

The source repeats 1,048,576 samples of noise with bursts that make 0.1% of the samples pass
the threshold. Both flowgraphs run in alternation, several rounds, in one process; the report
gives each one's best round and the ratio of the two.

Usage: PYTHONPATH=<build>/gr-thresh/python/thresh/test_modules /usr/bin/python3 bench/gr_detector.py
       [--samples N] [--rounds R]
"""

import argparse
import time

import numpy as np
from gnuradio import blocks, gr
from gnuradio import thresh

THRESHOLD = 0.5


def recording(kept_fraction):
    """1,048,576 samples of 0.05-rms noise (never kept at 0.5) with unit bursts of 64 samples,
    spread so that `kept_fraction` of the samples are kept."""
    n = 1 << 20
    rng = np.random.default_rng(1)
    s = (rng.normal(0, 0.05, n) + 1j * rng.normal(0, 0.05, n)).astype(np.complex64)
    bursts = max(1, round(n * kept_fraction / 64))
    for start in np.linspace(0, n - 64, bursts).astype(int):
        s[start:start + 64] = 1.0
    x, y = s.real, s.imag
    return s, float(np.count_nonzero(x * x + y * y > np.float32(THRESHOLD) ** 2)) / n


def run_once(samples, total, make_block):
    tb = gr.top_block()
    src = blocks.vector_source_c(samples, True)
    head = blocks.head(gr.sizeof_gr_complex, total)
    block = make_block()
    tb.connect(src, head, block, blocks.null_sink(gr.sizeof_gr_complex))
    t0 = time.perf_counter()
    tb.run()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=200_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    samples, fraction = recording(0.001)
    flows = {
        "blocks.copy": lambda: blocks.copy(gr.sizeof_gr_complex),
        "thresh.detector": lambda: thresh.detector(THRESHOLD),
    }
    best = {name: float("inf") for name in flows}
    for _ in range(args.rounds):
        for name, make in flows.items():
            best[name] = min(best[name], run_once(samples, args.samples, make))
    print(f"{args.samples} samples, {fraction:.4%} kept, best of {args.rounds} rounds")
    for name, seconds in best.items():
        print(f"  {name:16s} {args.samples / seconds / 1e6:8.1f} M samples/s")
    print(f"  detector / copy  {best['blocks.copy'] / best['thresh.detector']:8.2f}")


if __name__ == "__main__":
    main()
