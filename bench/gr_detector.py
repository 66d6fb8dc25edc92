#!/usr/bin/env python3
"""Throughput of thresh.detector in a flowgraph, against blocks.copy in its place.

    vector source (repeating) -> head(N) -> {thresh.detector | blocks.copy} -> null sink

The source repeats 1,048,576 samples of noise in which 0.1% of the samples pass the threshold,
either as isolated samples (one run, so one PDU and two tags, per kept sample) or as bursts of
64 samples, of random phase and magnitudes from 0.6 to 1 (so that no two PDUs carry the same
figures). The detector's PDUs are either stored by a message_debug or not connected. In each
round the copy flowgraph and the detector flowgraph run one after the other in this process,
in turn first; the report gives, per case, the median of the per-round ratios detector / copy
(throughput), their range, the median throughputs, and the same ratio of the process CPU time
spent.

Usage: PYTHONPATH=<build>/gr-thresh/python/thresh/test_modules /usr/bin/python3 bench/gr_detector.py
       [--samples N] [--rounds R] [--cases isolated-stored,bursts-none,...]
"""

import argparse
import os
import statistics
import time

import numpy as np
from gnuradio import blocks, gr
from gnuradio import thresh

THRESHOLD = 0.5
KEPT_FRACTION = 0.001
WIDTHS = {"isolated": 1, "bursts": 64}
CASES = [f"{shape}-{pdus}" for shape in WIDTHS for pdus in ("stored", "none")]


def recording(width):
    """1,048,576 samples of 0.05-rms noise (never kept at 0.5) with runs of `width`
    kept samples, spread so that 0.1% of the samples are kept; returns (samples, kept fraction)."""
    n = 1 << 20
    rng = np.random.default_rng(1)
    s = (rng.normal(0, 0.05, n) + 1j * rng.normal(0, 0.05, n)).astype(np.complex64)
    runs = max(1, round(n * KEPT_FRACTION / width))
    for start in np.linspace(0, n - width, runs).astype(int):
        s[start:start + width] = (rng.uniform(0.6, 1.0, width)
                                  * np.exp(2j * np.pi * rng.uniform(0, 1, width)))
    x, y = s.real, s.imag
    return s, float(np.count_nonzero(x * x + y * y > np.float32(THRESHOLD) ** 2)) / n


def run_once(samples, total, block, store, buffer=0):
    """Runs the flowgraph once, with buffers of at least `buffer` samples (0: GNU Radio's own);
    returns (wall seconds, process CPU seconds, PDUs stored)."""
    tb = gr.top_block()
    src = blocks.vector_source_c(samples, True)
    head = blocks.head(gr.sizeof_gr_complex, total)
    if buffer:
        for b in (src, head, block):
            b.set_min_output_buffer(buffer)
    tb.connect(src, head, block, blocks.null_sink(gr.sizeof_gr_complex))
    dbg = None
    if store:
        dbg = blocks.message_debug()
        tb.msg_connect(block, "pdus", dbg, "store")
    cpu0, t0 = os.times(), time.perf_counter()
    tb.run()
    wall, cpu1 = time.perf_counter() - t0, os.times()
    cpu = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
    return wall, cpu, dbg.num_messages() if dbg else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=200_000_000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cases", default=",".join(CASES),
                    help="comma-separated, of: " + ", ".join(CASES))
    args = ap.parse_args()
    cases = args.cases.split(",")
    for case in cases:
        if case not in CASES:
            ap.error(f"unknown case {case!r}")

    print(f"{args.samples} samples per run, {args.rounds} rounds, copy and detector in turn first;"
          f" load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':16s} {'det/copy':>8s} {'range':>11s} {'copy MS/s':>10s} {'det MS/s':>9s}"
          f" {'cpu copy/det':>12s} {'PDUs':>9s}")
    for case in cases:
        shape, pdus = case.split("-")
        samples, fraction = recording(WIDTHS[shape])
        ratios, cpu_ratios, copy_rates, det_rates = [], [], [], []
        for r in range(args.rounds):
            def copy_run():
                return run_once(samples, args.samples, blocks.copy(gr.sizeof_gr_complex), False)

            def det_run():
                return run_once(samples, args.samples, thresh.detector(THRESHOLD),
                                pdus == "stored")

            if r % 2 == 0:
                (copy_wall, copy_cpu, _), (det_wall, det_cpu, stored) = copy_run(), det_run()
            else:
                (det_wall, det_cpu, stored), (copy_wall, copy_cpu, _) = det_run(), copy_run()
            ratios.append(copy_wall / det_wall)
            cpu_ratios.append(copy_cpu / det_cpu)
            copy_rates.append(args.samples / copy_wall / 1e6)
            det_rates.append(args.samples / det_wall / 1e6)
        print(f"{case:16s} {statistics.median(ratios):8.2f} {min(ratios):5.2f}-{max(ratios):<5.2f}"
              f" {statistics.median(copy_rates):10.1f} {statistics.median(det_rates):9.1f}"
              f" {statistics.median(cpu_ratios):12.2f} {stored:9d}"
              f"   ({fraction:.4%} kept)")


if __name__ == "__main__":
    main()
