#!/usr/bin/env python3
"""QA tests of thresh.detector in running flowgraphs, against an independent numpy reference.

Every test checks the whole contract at once: the output is the input bit for bit, the "burst"
tags sit on the reference runs' first samples and on the samples after their last, and the
PDUs carry the reference runs (pieces of at most max_length) with their absolute offsets and
the power figures of their samples, computed in double.
"""

import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pmt
from gnuradio import blocks, gr, gr_unittest
from gnuradio import thresh

# CTest runs this file from the source tree, beside the rules every front end's tests share.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests"))
from oracles import figures, kept_mask, runs  # noqa: E402

BLOCK = 1 << 20  # 1,048,576: the library's block length and the default max_length


# ---- Reference -------------------------------------------------------------------------

def reference_runs(mask, gap):
    """[start, end) of each run of the kept samples `mask` merged by `gap` (oracles.runs)."""
    return [(a, a + n) for a, n in runs(np.flatnonzero(mask), gap)]


def expected_tags(runs, n):
    tags = []
    for start, end in runs:
        tags.append((start, True))
        if end < n:
            tags.append((end, False))
    return tags


def expected_pdus(runs, samples, max_length):
    return [(p, samples[p:min(p + max_length, end)])
            for start, end in runs for p in range(start, end, max_length)]


def same_decibels(got, want):
    """Within 1e-10 dB (a power rounded to float is off by about 1e-7 dB); inf and NaN exactly."""
    if math.isnan(want) or math.isinf(want):
        return got == want or (math.isnan(got) and math.isnan(want))
    return abs(got - want) <= 1e-10


def bits(a):
    return np.ascontiguousarray(a, dtype=np.complex64).view(np.uint32)


# ---- Flowgraph helpers -----------------------------------------------------------------

class chunk_source(gr.sync_block):
    """Emits `samples` in pieces of the given sizes, at most one piece per call. With
    `before`, calls before(i, offset) ahead of piece i (offset: the samples sent so far)."""

    def __init__(self, samples, sizes, before=None):
        gr.sync_block.__init__(self, "chunk_source", None, [np.complex64])
        self.samples = samples
        self.ends = np.minimum(np.cumsum(sizes), len(samples))
        self.before = before
        self.piece = 0
        self.pos = 0

    def work(self, input_items, output_items):
        if self.pos >= len(self.samples):
            return -1
        end = int(self.ends[self.piece]) if self.piece < len(self.ends) else len(self.samples)
        if self.before and self.pos == (int(self.ends[self.piece - 1]) if self.piece else 0):
            self.before(self.piece, self.pos)
        n = min(len(output_items[0]), end - self.pos)
        output_items[0][:n] = self.samples[self.pos:self.pos + n]
        self.pos += n
        if self.pos == end:
            self.piece += 1
        return n


class endless_source(chunk_source):
    """Emits `samples`, then nothing, never ending on its own; `idle` once all are sent."""

    def __init__(self, samples):
        chunk_source.__init__(self, samples, [len(samples)])
        self.idle = False

    def work(self, input_items, output_items):
        if self.pos < len(self.samples):
            return chunk_source.work(self, input_items, output_items)
        self.idle = True
        time.sleep(0.01)
        return 0


class paused_source(gr.sync_block):
    """Emits `samples`, stopping before each offset in `stops` until resume(); `waiting` is
    set while it stands at one. It keeps its place when the flowgraph is restarted."""

    def __init__(self, samples, stops):
        gr.sync_block.__init__(self, "paused_source", None, [np.complex64])
        self.samples = samples
        self.stops = list(stops)
        self.pos = 0
        self.waiting = False

    def work(self, input_items, output_items):
        if self.pos >= len(self.samples):
            return -1
        if self.stops and self.pos == self.stops[0]:
            self.waiting = True
            time.sleep(0.001)
            return 0
        end = self.stops[0] if self.stops else len(self.samples)
        n = min(len(output_items[0]), end - self.pos)
        output_items[0][:n] = self.samples[self.pos:self.pos + n]
        self.pos += n
        return n

    def resume(self):
        self.stops.pop(0)  # first, so that a work call in between moves on
        self.waiting = False


def run_with_watchdog(tb, timeout=120.0):
    """Runs the flowgraph to its end; one that stalls is stopped and fails the test."""
    tb.start()
    waiter = threading.Thread(target=tb.wait, daemon=True)
    waiter.start()
    waiter.join(timeout)
    if waiter.is_alive():
        tb.stop()
        waiter.join()
        raise AssertionError(f"the flowgraph stalled (not done after {timeout} s)")


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.0005)


def pdu_fields(msg):
    """(start, samples) of a PDU, whose metadata is checked: its keys, their types, the length,
    and peak_db and mean_db against the double reference over the PDU's samples."""
    meta, data = pmt.car(msg), pmt.cdr(msg)
    names = pmt.dict_keys(meta)
    keys = sorted(pmt.symbol_to_string(pmt.nth(i, names)) for i in range(pmt.length(names)))
    assert keys == ["length", "mean_db", "peak_db", "start"], f"metadata keys {keys}"
    field = {key: pmt.dict_ref(meta, pmt.intern(key), pmt.PMT_NIL) for key in keys}
    assert pmt.is_uint64(field["start"]) and pmt.is_uint64(field["length"]), \
        "start and length must be uint64"
    assert pmt.is_real(field["peak_db"]) and pmt.is_real(field["mean_db"]), \
        "peak_db and mean_db must be doubles"
    assert pmt.is_c32vector(data)
    values = np.array(pmt.c32vector_elements(data), dtype=np.complex64)
    assert len(values) == pmt.to_uint64(field["length"])
    got = (pmt.to_double(field["peak_db"]), pmt.to_double(field["mean_db"]))
    want = figures(values)
    assert same_decibels(got[0], want[0]) and same_decibels(got[1], want[1]), \
        f"PDU at {pmt.to_uint64(field['start'])}: peak_db, mean_db {got}, want {want}"
    return pmt.to_uint64(field["start"]), values


def sample_runs(n, seed):
    """Noise with bursts, NaN, infinities, -0.0, subnormals and dense near-threshold stretches
    (samples within a few ulp of the circle |z| = 0.75, where a fused or double-precision test
    decides differently), and a run that ends the stream."""
    rng = np.random.default_rng(seed)
    s = (rng.normal(0, 0.05, n) + 1j * rng.normal(0, 0.05, n)).astype(np.complex64)
    s[:40] = 1.0                                    # a run that starts the stream
    s[500:700] = np.exp(2j * np.pi * 0.01 * np.arange(200))
    s[550] = complex(np.nan, 5.0)                   # NaN inside a burst: never kept
    s[560] = complex(5.0, np.nan)
    s[600] = complex(np.inf, 0.0)                   # kept
    s[610] = complex(-0.0, -0.0)
    s[620] = complex(1e-45, 1e-45)                  # subnormal: not kept
    for k in range(3, 9):                           # kept pairs with k - 1 samples between
        s[1000 + 20 * k] = 1.0
        s[1000 + 20 * k + k] = 1.0
    m = 4000
    radius = np.float32(0.75) * (1 + rng.integers(-4, 5, m) * np.float32(2.0 ** -24))
    angle = rng.uniform(0, 2 * np.pi, m)
    near = (radius * np.cos(angle)).astype(np.float32) + 1j * (radius * np.sin(angle)).astype(np.float32)
    s[2000:2000 + m] = near
    s[9000:9000 + m] = near[::-1]
    s[-25:] = complex(0.0, -1.0)                    # a run open when the input ends
    return s


# ---- Tests ------------------------------------------------------------------------------

class qa_detector(gr_unittest.TestCase):

    def setUp(self):
        self.tb = gr.top_block()

    def tearDown(self):
        self.tb = None

    def run_detector(self, samples, threshold, gap=0, max_length=BLOCK, source=None,
                     out_buffer=None, threads=0):
        """Runs source -> detector -> sink; returns (output, tags, pdus, detector)."""
        det = thresh.detector(threshold, gap, max_length, threads)
        if out_buffer is not None:
            det.set_max_output_buffer(out_buffer)
        src = source if source is not None else blocks.vector_source_c(samples.tolist())
        snk = blocks.vector_sink_c()
        dbg = blocks.message_debug()
        self.tb.connect(src, det, snk)
        self.tb.msg_connect(det, "pdus", dbg, "store")
        run_with_watchdog(self.tb)
        out = np.array(snk.data(), dtype=np.complex64)
        tags = [(t.offset, pmt.to_bool(t.value)) for t in snk.tags()
                if pmt.symbol_to_string(t.key) == "burst"]
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        return out, tags, pdus, det

    def check(self, samples, thresholds, gap, max_length, out, tags, pdus):
        runs = reference_runs(kept_mask(samples, thresholds), gap)
        self.assertTrue(np.array_equal(bits(out), bits(samples)), "output differs from input")
        self.assertEqual(tags, expected_tags(runs, len(samples)))
        want = expected_pdus(runs, samples, max_length)
        self.assertEqual([(s, len(v)) for s, v in pdus], [(s, len(v)) for s, v in want])
        for (_, got), (start, exp) in zip(pdus, want):
            self.assertTrue(np.array_equal(bits(got), bits(exp)), f"PDU at {start} differs")

    def test_runs_across_work_calls(self):
        samples = sample_runs(16000, seed=11)
        mask = kept_mask(samples, 0.75)
        x, y = samples.real.astype(np.float64), samples.imag.astype(np.float64)
        with np.errstate(all="ignore"):
            in_double = (x * x + y * y) > 0.75 * 0.75
        self.assertGreater(np.count_nonzero(mask != in_double), 20,
                           "the fixture lost the samples that only an exact test gets right")
        self.assertTrue(mask[600] and not mask[550] and not mask[620] and mask[-1])

        rng = np.random.default_rng(5)
        ragged = rng.integers(1, 700, 200)
        # A small output buffer makes the block take in more than it can pass on, and hold it.
        # gap, max_length, piece sizes of the source (None: one vector source), output buffer
        cases = [
            (0, BLOCK, None, None),
            (0, 7, [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377] * 30, None),
            (3, 5, ragged, None),
            (40, 1000, ragged[::-1], None),
            (1000, 64, [4096] * 4, None),
            (0, 3, None, 512),
            (1000, 100, [4096] * 4, 512),
            (5000, BLOCK, ragged, 512),
        ]
        for gap, max_length, sizes, out_buffer in cases:
            with self.subTest(gap=gap, max_length=max_length, pieces=sizes is not None,
                              out_buffer=out_buffer):
                self.setUp()
                source = chunk_source(samples, sizes) if sizes is not None else None
                out, tags, pdus, _ = self.run_detector(samples, 0.75, gap, max_length, source,
                                                       out_buffer)
                self.check(samples, 0.75, gap, max_length, out, tags, pdus)

    def test_runs_at_the_gap_across_work_calls(self):
        # Kept samples with 0, 1, gap, gap + 1 and gap + 2 samples between them: the pairs with
        # gap between merge and those with gap + 1 do not. Louder and quieter samples lie
        # between, so a mean that skipped them would differ. The source cuts the stream at random
        # places around the gap's length, so runs, gaps and decisions straddle work calls.
        for gap in (0, 1, 2, 7, 61, 1000):
            rng = np.random.default_rng(gap)
            steps = rng.choice([1, 2, gap + 1, gap + 2, gap + 3], 300)
            where = 5 + np.cumsum(steps)
            n = int(where[-1]) + 2 * gap + 10
            samples = (rng.normal(0, 0.2, n) + 1j * rng.normal(0, 0.2, n)).astype(np.complex64)
            samples[np.abs(samples) > 0.45] = 0.1
            samples[where] = (rng.uniform(0.6, 2.0, where.size)
                              * np.exp(2j * np.pi * rng.uniform(0, 1, where.size)))
            self.assertGreater(len(reference_runs(kept_mask(samples, 0.5), gap)), 50)
            sizes = rng.integers(1, 2 * gap + 8, n)
            for max_length in (BLOCK, 3):
                with self.subTest(gap=gap, max_length=max_length):
                    self.setUp()
                    out, tags, pdus, _ = self.run_detector(samples, 0.5, gap, max_length,
                                                           chunk_source(samples, sizes))
                    self.check(samples, 0.5, gap, max_length, out, tags, pdus)

    def test_gap_edge_merges_at_gap_and_splits_one_past(self):
        # Two kept samples a < b are one run exactly when b - a - 1 <= gap: with gap samples
        # between them they merge, with gap + 1 they split, up to the block's largest gap. The
        # runs are written out by hand, not by reference_runs, so a rule one too wide or too
        # narrow in both would still fail. The stream is made in C++ (a mux of a one-sample
        # source and null sources), so the largest gap costs no Python list of samples.
        cap = 1 << 24
        a, tail = 3, 5
        max_length = 1 << 22
        cases = [  # gap, samples between a and b, runs (start, length)
            (0, 0, [(a, 2)]),
            (0, 1, [(a, 1), (a + 2, 1)]),
            (1, 1, [(a, 3)]),
            (1, 2, [(a, 1), (a + 3, 1)]),
            (7, 7, [(a, 9)]),
            (7, 8, [(a, 1), (a + 9, 1)]),
            (65536, 65536, [(a, 65538)]),
            (65536, 65537, [(a, 1), (a + 65538, 1)]),
            (cap, cap, [(a, cap + 2)]),
            (cap, cap + 1, [(a, 1), (a + cap + 2, 1)]),
        ]
        for gap, between, runs in cases:
            with self.subTest(gap=gap, between=between):
                self.setUp()
                total = a + 1 + between + 1 + tail
                mux = blocks.stream_mux(gr.sizeof_gr_complex, [a, 1, between, 1, tail])
                for port, source in enumerate([blocks.null_source(gr.sizeof_gr_complex),
                                               blocks.vector_source_c([1.0], True),
                                               blocks.null_source(gr.sizeof_gr_complex),
                                               blocks.vector_source_c([1.0], True),
                                               blocks.null_source(gr.sizeof_gr_complex)]):
                    self.tb.connect(source, (mux, port))
                head = blocks.head(gr.sizeof_gr_complex, total)
                det = thresh.detector(0.5, gap, max_length)
                tags = blocks.tag_debug(gr.sizeof_gr_complex, "", "burst")
                tags.set_display(False)
                tags.set_save_all(True)
                dbg = blocks.message_debug()
                self.tb.connect(mux, head, det, tags)
                self.tb.msg_connect(det, "pdus", dbg, "store")
                run_with_watchdog(self.tb)
                self.assertEqual(det.nitems_written(0), total)
                self.assertEqual([(t.offset, pmt.to_bool(t.value)) for t in tags.current_tags()],
                                 [tag for start, length in runs
                                  for tag in ((start, True), (start + length, False))])
                # PDU metadata only: a run at the largest gap is 2^24 samples of PDUs.
                meta = [pmt.car(dbg.get_message(i)) for i in range(dbg.num_messages())]
                got = [tuple(pmt.to_uint64(pmt.dict_ref(m, pmt.intern(key), pmt.PMT_NIL))
                             for key in ("start", "length")) for m in meta]
                self.assertEqual(got, [(p, min(max_length, start + length - p))
                                       for start, length in runs
                                       for p in range(start, start + length, max_length)])

    def test_one_work_call_per_source_piece(self):
        # A piece goes out only once the detector has scanned the one before (pieces are longer
        # than the gap, and at most `gap` items wait) and the sink has taken every item the
        # detector passed on: each work call sees one piece, and a tag decided in a later call
        # reaches the sink only if its item was held back.
        gap = 3
        samples = np.zeros(3000, dtype=np.complex64)
        samples[95:105] = 1.0     # crosses the boundary at 100
        samples[197] = 1.0        # its end is decided by the next piece
        samples[300:600] = 2.0    # spans three pieces
        samples[700] = 1.0        # first sample of a piece ...
        samples[704] = 1.0        # ... merged across three samples
        samples[2990:] = 1.0      # open at the end
        sizes = [100, 100, 100, 100, 100, 100, 100, 2300]

        def step(i, offset):
            wait_for(lambda: det.nitems_read(0) + gap >= offset
                     and snk.nitems_read(0) == det.nitems_written(0), f"piece {i}")

        source = chunk_source(samples, sizes, before=step)
        det = thresh.detector(0.5, gap, 128)
        snk = blocks.vector_sink_c()
        dbg = blocks.message_debug()
        self.tb.connect(source, det, snk)
        self.tb.msg_connect(det, "pdus", dbg, "store")
        run_with_watchdog(self.tb)
        out = np.array(snk.data(), dtype=np.complex64)
        tags = [(t.offset, pmt.to_bool(t.value)) for t in snk.tags()]
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        self.assertIn((198, False), tags)
        self.check(samples, 0.5, gap, 128, out, tags, pdus)

    def test_threshold_change_while_running(self):
        n, sizes = 4000, [1000, 1000, 1000, 1000]
        rng = np.random.default_rng(3)
        samples = (rng.uniform(0, 1, n) * np.exp(2j * np.pi * rng.uniform(0, 1, n))).astype(np.complex64)
        thresholds = [0.5, 0.9, 0.2, 0.7]
        det_box = []

        def change(i, offset):
            # Everything sent so far has been scanned (gap 0 holds nothing back).
            wait_for(lambda: det_box[0].nitems_read(0) == offset, f"piece {i}")
            det_box[0].set_threshold(thresholds[i])

        det = thresh.detector(thresholds[0])
        det_box.append(det)
        snk = blocks.vector_sink_c()
        dbg = blocks.message_debug()
        source = chunk_source(samples, sizes, before=change)  # a Python block must outlive the run
        self.tb.connect(source, det, snk)
        self.tb.msg_connect(det, "pdus", dbg, "store")
        run_with_watchdog(self.tb)
        self.assertEqual(det.threshold(), np.float32(0.7))
        per_sample = np.repeat(thresholds, sizes)
        out = np.array(snk.data(), dtype=np.complex64)
        tags = [(t.offset, pmt.to_bool(t.value)) for t in snk.tags()]
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        self.check(samples, per_sample, 0, BLOCK, out, tags, pdus)

    def test_runs_across_library_blocks_and_default_pieces(self):
        # 2.1 M samples from a file: runs across 1,048,576 and 2,097,152, one run ten samples
        # longer than the default max_length (two pieces), and one open at the end.
        n = 2 * BLOCK + 4000
        samples = np.zeros(n, dtype=np.complex64)
        samples[BLOCK - 50:BLOCK + 50] = 1.0
        samples[BLOCK + 200:2 * BLOCK + 210] = complex(0.0, 1.0)
        samples[2 * BLOCK + 3000:] = 1.0
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "in.cf32")
            samples.tofile(path)
            out_path = os.path.join(d, "out.cf32")
            det = thresh.detector(0.5)
            src = blocks.file_source(gr.sizeof_gr_complex, path, False)
            fsnk = blocks.file_sink(gr.sizeof_gr_complex, out_path)
            tsnk = blocks.tag_debug(gr.sizeof_gr_complex, "", "burst")
            tsnk.set_display(False)
            tsnk.set_save_all(True)
            dbg = blocks.message_debug()
            self.tb.connect(src, det, fsnk)
            self.tb.connect(det, tsnk)
            self.tb.msg_connect(det, "pdus", dbg, "store")
            run_with_watchdog(self.tb)
            fsnk.close()
            out = np.fromfile(out_path, dtype=np.complex64)
        tags = [(t.offset, pmt.to_bool(t.value)) for t in tsnk.current_tags()]
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        self.assertEqual([(s, len(v)) for s, v in pdus],
                         [(BLOCK - 50, 100), (BLOCK + 200, BLOCK), (2 * BLOCK + 200, 10),
                          (2 * BLOCK + 3000, 1000)])
        self.check(samples, 0.5, 0, BLOCK, out, tags, pdus)

    def test_no_stall_behind_large_output_multiples(self):
        # The items after a run's last kept one wait for the run's end, up to `gap` of them; they
        # must never leave the upstream block, which writes a whole output multiple at a time,
        # without room for the items that decide the run.
        n = 400_000
        samples = np.zeros(n, dtype=np.complex64)
        samples[1000:1010] = 1.0     # merged with the next run 99,990 samples later
        samples[101_000] = 1.0
        samples[250_000:250_005] = 1.0
        samples[n - 3] = 1.0
        for gap, multiple in [(100_000, 65536), (100_000, 1 << 18), (200_000, 65536), (0, 65536)]:
            with self.subTest(gap=gap, multiple=multiple):
                self.setUp()
                src = blocks.vector_source_c(samples.tolist())
                src.set_output_multiple(multiple)
                out, tags, pdus, _ = self.run_detector(samples, 0.5, gap, 1 << 17, src)
                self.check(samples, 0.5, gap, 1 << 17, out, tags, pdus)

    def test_no_stall_at_the_largest_gap(self):
        # One kept sample every 2^24 samples, gap 2^24: the block holds 2^24 - 1 samples before
        # each kept one arrives, behind an upstream output multiple of 2^20.
        period = 1 << 24
        total = 2 * period + 5
        mux = blocks.stream_mux(gr.sizeof_gr_complex, [1, period - 1])
        head = blocks.head(gr.sizeof_gr_complex, total)
        head.set_output_multiple(1 << 20)
        det = thresh.detector(0.5, period)
        tags = blocks.tag_debug(gr.sizeof_gr_complex, "", "burst")
        tags.set_display(False)
        tags.set_save_all(True)
        self.tb.connect(blocks.vector_source_c([1.0], True), (mux, 0))
        self.tb.connect(blocks.null_source(gr.sizeof_gr_complex), (mux, 1))
        self.tb.connect(mux, head, det, tags)
        run_with_watchdog(self.tb)
        self.assertEqual(det.nitems_written(0), total)
        self.assertEqual([(t.offset, pmt.to_bool(t.value)) for t in tags.current_tags()],
                         [(0, True), (2 * period + 1, False)])

    def test_runs_across_restarts(self):
        # lock()/unlock() and stop()/start() restart every block: GNU Radio numbers items from 0
        # again and drops the items in its buffers. Each stretch between restarts is then a
        # stream of its own, whose runs arrive once each and whole, numbered as GNU Radio numbers
        # them, a run open at the restart ending there (sent from stop(), without a false tag)
        # and the items held for it dropped with GNU Radio's. The restarts come when no item is
        # in a buffer, so that the expected stretches are known.
        samples = np.zeros(4000, dtype=np.complex64)
        samples[100:110] = 1.0
        samples[1000:1005] = 1.0    # starts the second stretch
        samples[2000:2020] = 1.0    # open at the second restart, continued after it
        samples[2990:2996] = 1.0    # two samples before the third restart
        samples[3500:3510] = 1.0
        samples[3990:] = 1.0        # open at the end
        stops = [1000, 2010, 2998]
        bounds = [0] + stops + [len(samples)]
        for how in ("lock", "stop"):
            for gap in (0, 5):
                with self.subTest(restart=how, gap=gap):
                    self.setUp()
                    self.check_restarts(samples, stops, bounds, how, gap)

    def check_restarts(self, samples, stops, bounds, how, gap):
        src = paused_source(samples, stops)
        det = thresh.detector(0.5, gap, 8)
        snk = blocks.vector_sink_c()
        dbg = blocks.message_debug()
        self.tb.connect(src, det, snk)
        self.tb.msg_connect(det, "pdus", dbg, "store")
        self.tb.start()
        try:
            for begin, stop in zip(bounds, stops):
                wait_for(lambda: src.waiting and det.nitems_read(0) == stop - begin
                         and snk.nitems_read(0) == det.nitems_written(0),
                         f"the detector to take in and pass on the items before {stop}")
                if how == "lock":
                    self.tb.lock()
                    self.tb.unlock()
                else:
                    self.tb.stop()
                    self.tb.wait()
                    self.tb.start()
                src.resume()
        except BaseException:
            self.tb.stop()
            self.tb.wait()
            raise
        waiter = threading.Thread(target=self.tb.wait, daemon=True)
        waiter.start()
        waiter.join(120)
        self.assertFalse(waiter.is_alive(), "the flowgraph stalled")

        want_out, want_tags, want_pdus = [], [], []
        for i, (begin, end) in enumerate(zip(bounds, bounds[1:])):
            stretch = samples[begin:end]
            runs = reference_runs(kept_mask(stretch, 0.5), gap)
            if end != len(samples) and runs and end - begin - runs[-1][1] <= gap:
                # Open at the restart: its held items go, and no false tag follows it.
                want_out.append(stretch[:runs[-1][1]])
                want_tags += expected_tags(runs[:-1], len(stretch)) + [(runs[-1][0], True)]
            else:
                want_out.append(stretch)
                want_tags += expected_tags(runs, len(stretch))
            want_pdus += expected_pdus(runs, stretch, 8)
        out = np.array(snk.data(), dtype=np.complex64)
        self.assertTrue(np.array_equal(bits(out), bits(np.concatenate(want_out))),
                        "output differs")
        self.assertEqual([(t.offset, pmt.to_bool(t.value)) for t in snk.tags()], want_tags)
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        self.assertEqual([(s, len(v)) for s, v in pdus], [(s, len(v)) for s, v in want_pdus])
        for (_, got), (start, exp) in zip(pdus, want_pdus):
            self.assertTrue(np.array_equal(bits(got), bits(exp)), f"PDU at {start} differs")

    def test_run_open_when_stopped_is_sent_from_stop(self):
        samples = np.zeros(100, dtype=np.complex64)
        samples[90:] = 1.0
        det = thresh.detector(0.5)
        # A port without a handler keeps its messages queued, even those posted after the
        # receiver's thread has ended, so the PDU sent from stop() can be read afterwards.
        held = pmt.intern("held")
        dbg = blocks.message_debug()
        dbg.message_port_register_in(held)
        source = endless_source(samples)
        self.tb.connect(source, det, blocks.null_sink(gr.sizeof_gr_complex))
        self.tb.msg_connect(det, "pdus", dbg, "held")
        self.tb.start()
        wait_for(lambda: det.nitems_read(0) == 100 and source.idle, "the detector to pass on every sample")
        self.tb.stop()
        self.tb.wait()
        msg = dbg.delete_head_nowait(held)
        self.assertIsNotNone(msg)
        start, values = pdu_fields(msg)
        self.assertEqual((start, len(values)), (90, 10))

    def test_pdus_go_out_while_the_stream_pauses(self):
        # PDUs wait to go out together while items keep coming; once the stream pauses they go
        # out all the same, with no more items and no stop().
        samples = np.zeros(5000, dtype=np.complex64)
        samples[1000:1003] = 1.0
        samples[2000] = 1.0
        source = endless_source(samples)
        det = thresh.detector(0.5)
        dbg = blocks.message_debug()
        self.tb.connect(source, det, blocks.null_sink(gr.sizeof_gr_complex))
        self.tb.msg_connect(det, "pdus", dbg, "store")
        self.tb.start()
        try:
            wait_for(lambda: source.idle and dbg.num_messages() == 2,
                     "the PDUs of a paused stream")
        finally:
            self.tb.stop()
            self.tb.wait()
        pdus = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
        self.assertEqual([(s, len(v)) for s, v in pdus], [(1000, 3), (2000, 1)])

    def test_same_runs_as_thresh_detect_on_the_demo_recording(self):
        tool = os.environ.get("THRESH_DETECT")
        if not tool:
            self.skipTest("THRESH_DETECT is not set (thresh-detect was not built)")
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([tool, "demo", d], check=True, capture_output=True)
            meta = os.path.join(d, "thresh-demo.sigmf-meta")
            data = os.path.join(d, "thresh-demo.sigmf-data")
            for gap in (0, 7):
                with self.subTest(gap=gap):
                    r = subprocess.run([tool, "-t", "0.5", "-f", "sigmf", "--gap", str(gap), meta],
                                       check=True, capture_output=True)
                    notes = json.loads(r.stdout)["annotations"]
                    want = [(a["core:sample_start"], a["core:sample_count"])
                            for a in notes if a["core:label"] != "burst"]
                    self.assertEqual(len(want), 4)
                    r = subprocess.run([tool, "-t", "0.5", "-f", "events", "--gap", str(gap),
                                        meta], check=True, capture_output=True)
                    events = [json.loads(line) for line in r.stdout.splitlines()]
                    self.setUp()
                    det = thresh.detector(0.5, gap)
                    dbg = blocks.message_debug()
                    self.tb.connect(blocks.file_source(gr.sizeof_gr_complex, data, False), det,
                                    blocks.null_sink(gr.sizeof_gr_complex))
                    self.tb.msg_connect(det, "pdus", dbg, "store")
                    run_with_watchdog(self.tb)
                    got = [pdu_fields(dbg.get_message(i)) for i in range(dbg.num_messages())]
                    self.assertEqual([(s, len(v)) for s, v in got], want)
                    # The same tracker makes both: the same figures, to the last bit.
                    figures = [pmt.to_python(pmt.car(dbg.get_message(i)))
                               for i in range(dbg.num_messages())]
                    self.assertEqual([(m["start"], m["length"], m["peak_db"], m["mean_db"])
                                      for m in figures],
                                     [(e["start"], e["length"], e["peak_db"], e["mean_db"])
                                      for e in events])

    def test_pfa_gives_thresh_detects_runs_and_floors(self):
        """pfa: each floor window's threshold from the noise floor, as thresh-detect --pfa sets
        it, on noise whose power steps by +10 dB, read in pieces of odd sizes."""
        tool = os.environ.get("THRESH_DETECT")
        if not tool:
            self.skipTest("THRESH_DETECT is not set (thresh-detect was not built)")
        rng = np.random.default_rng(11)
        n = 5 << 20
        power = np.where(np.arange(n) < (5 << 19), 1e-3, 1e-2)
        z = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(power / 2)).astype(np.complex64)
        for start in range(200_000, n - 1000, 700_000):
            z[start:start + 200] = np.complex64(math.sqrt(power[start] * 10 ** 1.5))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "stepped.cf32")
            z.tofile(path)
            for gap in (0, 5):
                with self.subTest(gap=gap):
                    r = subprocess.run([tool, "--pfa", "1e-4", "-f", "events", "--gap", str(gap), path],
                                       check=True, capture_output=True)
                    events = [json.loads(line) for line in r.stdout.splitlines()]
                    self.setUp()
                    det = thresh.detector(0.5, gap, pfa=1e-4)
                    self.assertEqual(det.pfa(), 1e-4)
                    dbg = blocks.message_debug()
                    sink = blocks.vector_sink_c()
                    self.tb.connect(blocks.vector_source_c(z.tolist(), False), det, sink)
                    self.tb.msg_connect(det, "pdus", dbg, "store")
                    run_with_watchdog(self.tb)
                    np.testing.assert_array_equal(np.array(sink.data(), np.complex64), z)
                    figures = [pmt.to_python(pmt.car(dbg.get_message(i))) for i in range(dbg.num_messages())]
                    keys = ("start", "length", "peak_db", "mean_db", "floor_db", "threshold_db")
                    self.assertGreater(len(events), 100)
                    self.assertEqual([tuple(m[k] for k in keys) for m in figures],
                                     [tuple(e[k] for k in keys) for e in events])

    def test_same_runs_on_every_team(self):
        # Runs across the library's blocks, at teams of one, several and past the cores.
        n = 2 * BLOCK + 4000
        samples = np.zeros(n, dtype=np.complex64)
        samples[BLOCK - 50:BLOCK + 50] = 1.0
        samples[BLOCK + 200:BLOCK + 300000:7] = complex(0.0, 1.0)
        samples[2 * BLOCK + 3000:] = 1.0
        for threads in (1, 3, 15, 64):
            with self.subTest(threads=threads):
                self.tb = gr.top_block()
                out, tags, pdus, det = self.run_detector(samples, 0.5, gap=3, threads=threads)
                self.assertEqual(det.threads(), threads)
                self.check(samples, 0.5, 3, BLOCK, out, tags, pdus)

    def test_arguments_in_their_order(self):
        # make(threshold, gap, max_length, threads, pfa): threads came first, pfa after it.
        det = thresh.detector(0.5, 2, 4096, 3, 1e-3)
        self.assertEqual((det.gap(), det.max_length(), det.threads(), det.pfa()), (2, 4096, 3, 1e-3))
        det = thresh.detector(0.5, threads=5, pfa=1e-4)
        self.assertEqual((det.threads(), det.pfa()), (5, 1e-4))

    def test_bad_arguments_fail_with_one_line(self):
        for kwargs, message in [({"max_length": 0}, "max_length"), ({"gap": 1 << 25}, "gap"),
                                ({"threads": -1}, "threads"), ({"pfa": 1.0}, "pfa"), ({"pfa": -1e-3}, "pfa")]:
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError) as caught:
                    thresh.detector(0.5, **kwargs)
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))


if __name__ == "__main__":
    gr_unittest.run(qa_detector)
