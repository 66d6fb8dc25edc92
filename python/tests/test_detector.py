"""thresh.Detector against a whole-stream reference in numpy, and thresh.runs on the tracker."""

import math
import pathlib
import sys
import threading

import numpy as np
import pytest

import thresh
from test_formats import LAYOUTS, as_dtype, oracle, parts

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import db, figures, kept_mask, runs  # noqa: E402  (the rules every front end's tests share)

INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min
UINT64_MAX = 2**64 - 1
FIELDS = ["start", "length", "peak_db", "mean_db"]


def reference(z, t, gap, start):
    """Every run of the whole stream as (start, length, peak_db, mean_db) and the position of the
    sample that decides it (gap + 1 past its last kept one), by the shared oracles."""
    return [((start + first, length, *figures(z[first:first + length])), first + length + gap)
            for first, length in runs(np.flatnonzero(kept_mask(z, t)), gap)]


def rows(runs):
    """A run array as exact, NaN-comparable tuples."""
    assert runs.dtype.names == tuple(FIELDS)
    assert [runs.dtype[f] for f in FIELDS] == [np.dtype(np.int64)] * 2 + [np.dtype(np.float64)] * 2
    return [(int(s), int(n), repr(float(p)), repr(float(m))) for s, n, p, m in runs.tolist()]


def exact(ref_rows):
    return [(s, n, repr(float(p)), repr(float(m))) for s, n, p, m in ref_rows]


def stream(n, seed):
    """Noise with bursts that have dropouts inside, samples on and one ulp around the threshold
    (0.5), NaN and inf components and exact zeros: every case of the power figures."""
    rng = np.random.default_rng(seed)
    z = (rng.normal(0, 0.05, n) + 1j * rng.normal(0, 0.05, n)).astype(np.complex64)
    for s in rng.integers(0, n - 60, n // 150):
        w = int(rng.integers(1, 50))
        burst = rng.normal(0, 1.0, w) + 1j * rng.normal(0, 1.0, w)
        z[s:s + w] = burst.astype(np.complex64)
    edge = np.float32(0.5)
    picks = rng.integers(0, n, n // 40)
    z[picks[0::6]] = edge                                   # on the threshold: not kept
    z[picks[1::6]] = np.nextafter(edge, np.float32(1))      # one ulp above: kept
    z[picks[2::6]] = 1j * np.nextafter(edge, np.float32(0))
    z[picks[3::6]] = np.complex64(complex(math.nan, 0.0))   # never kept, poisons a run's mean
    z[picks[4::6]] = np.complex64(complex(0.0, math.inf))   # kept, an infinite peak and mean
    z[picks[5::6]] = 0
    return z


def cuts(n, rng):
    """Feed sizes covering n, with empty and one-sample feeds among them."""
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.choice([0, 1, 1, 2, 3, int(rng.integers(4, 3000))])))
    sizes[-1] -= sum(sizes) - n
    return sizes


GAPS = [0, 1, 2, 7, 100, UINT64_MAX]


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("start", [0, -12345, INT64_MAX - 39999])   # the last one ends at 2^63 - 1
def test_feeds_match_whole_stream(gap, start):
    z = stream(40000, gap % 1000)
    want = reference(z, 0.5, gap, start)
    assert len(want) > 1 or gap == UINT64_MAX
    rng = np.random.default_rng(7)
    for trial in range(3):
        det = thresh.Detector(0.5, gap=gap, first=start)
        got, fed = [], 0
        for i, size in enumerate(cuts(z.size, rng)):
            piece = z[fed:fed + size]
            if i % 3 == 1:
                piece = piece.view(np.float32).reshape(-1, 2)   # the (n, 2) float32 form
            runs = det.scan(piece)
            fed += size
            assert det.next == start + fed
            got += rows(runs)
            # Each run comes back from the feed that brings the sample deciding it, not later.
            assert got == exact(r for r, decided in want if decided < fed), (trial, i)
        got += rows(det.close())
        assert got == exact(r for r, _ in want)


def test_one_feed_of_many_runs_across_blocks():
    # Thousands of runs in one feed (past any first guess of room), and runs on both sides of the
    # scanner's block edges.
    n = 2 * thresh.BLOCK_LEN + 5000
    z = np.zeros(n, np.complex64)
    z[:30000:3] = 1
    for edge in (thresh.BLOCK_LEN, 2 * thresh.BLOCK_LEN):
        z[edge - 4:edge + 3] = 2
        z[edge - 20] = 1
        z[edge + 20] = 1
    for gap in (0, 16):
        want = reference(z, 0.5, gap, 0)
        det = thresh.Detector(0.5, gap=gap)
        got = rows(det.scan(z)) + rows(det.close())
        assert got == exact(r for r, _ in want)
        assert len(got) > 1000 or gap != 0


def test_figures_by_hand():
    z = np.array([0, 1, 0, 0, 2j, np.nan, 3, 0, 0, 0, 1e-30, 1], np.complex64)
    det = thresh.Detector(0.5, gap=2, first=100)
    runs = det.scan(z)
    # 1 at 101 and 2j at 104 join (two between); the NaN at 105 then joins with 3 at 106.
    assert rows(runs) == exact([(101, 6, db(9.0), math.nan)])
    assert rows(det.close()) == exact([(111, 1, 0.0, 0.0)])


def test_close():
    det = thresh.Detector(0.5, gap=3, first=-2)
    assert rows(det.scan(np.array([1, 0, 1], np.complex64))) == []
    assert not det.closed
    assert rows(det.close()) == exact([(-2, 3, 0.0, db(2 / 3))])   # ends at its last kept sample
    assert det.closed and det.next == 1
    assert rows(det.close()) == []                                  # again: nothing more
    with pytest.raises(ValueError, match="closed"):
        det.scan(np.ones(1, np.complex64))
    empty = thresh.Detector(1.0)
    assert rows(empty.close()) == []


def test_properties():
    det = thresh.Detector(0.1, gap=5, first=7)
    assert det.threshold == float(np.float32(0.1))
    assert (det.gap, det.first, det.next) == (5, 7, 7)
    det.scan(np.zeros(10, np.complex64))
    assert det.next == 17


def test_stream_ends_at_int64_max():
    det = thresh.Detector(0.5, first=INT64_MAX - 2)
    with pytest.raises(ValueError, match="fit in int64") as err:
        det.scan(np.ones(4, np.complex64))
    assert "\n" not in str(err.value)
    assert det.next == INT64_MAX - 2                # refused whole: nothing was fed
    assert rows(det.scan(np.ones(3, np.complex64))) == []
    assert det.next == 2**63
    assert rows(det.scan(np.ones(0, np.complex64))) == []
    with pytest.raises(ValueError, match="fit in int64"):
        det.scan(np.ones(1, np.complex64))
    assert rows(det.close()) == exact([(INT64_MAX - 2, 3, 0.0, 0.0)])


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((math.nan,), {}, ValueError, "NaN"),
    (("1.0",), {}, TypeError, "real number"),
    ((True,), {}, TypeError, "real number"),
    ((None,), {}, TypeError, "real number"),
    ((1.0,), {"gap": -1}, ValueError, r"from 0 to 2\^64 - 1"),
    ((1.0,), {"gap": 2**64}, ValueError, r"from 0 to 2\^64 - 1"),
    ((1.0,), {"gap": 1.5}, TypeError, "gap must be an int"),
    ((1.0,), {"first": 2**63}, ValueError, r"from -2\^63 to 2\^63 - 1"),
    ((1.0,), {"first": -2**63 - 1}, ValueError, r"from -2\^63 to 2\^63 - 1"),
    ((1.0,), {"first": 0.0}, TypeError, "first must be an int"),
    ((1.0, 5), {}, TypeError, "positional"),
])
def test_bad_arguments(args, kwargs, error, words):
    with pytest.raises(error, match=words) as err:
        thresh.Detector(*args, **kwargs)
    assert "\n" not in str(err.value)


@pytest.mark.parametrize("samples, error, words", [
    (np.zeros(4, np.bool_), TypeError, "complex64 or complex128"),
    (np.zeros(4, np.float16), TypeError, "complex64 or complex128"),
    (np.zeros(3, np.uint8), ValueError, "even length"),
    (np.zeros((2, 3), np.int16), ValueError, r"shape \(n, 2\)"),
    (np.zeros((2, 2), np.complex64), ValueError, "one-dimensional"),
    (np.zeros(8, np.complex64)[::2], ValueError, "C-contiguous"),
    (np.ma.masked_array(np.zeros(4, np.complex64)), TypeError, "masked"),
    ([1j, 2j], TypeError, "numpy array"),
])
def test_bad_samples(samples, error, words):
    det = thresh.Detector(0.5)
    with pytest.raises(error, match=words) as err:
        det.scan(samples)
    assert "\n" not in str(err.value) and "Detector.scan()" in str(err.value)
    assert det.next == 0


def stored_as(z, dtype):
    """The complex64 stream z as a recording of `dtype` would hold it, as native (n, 2)
    components (as_dtype gives the dtype): integers rounded to the nearest level and clipped
    (NaN as the offset, infinities at the extremes)."""
    d = np.dtype(dtype)
    comps = np.stack([z.real, z.imag], -1).astype(np.float64)
    if d.kind in "iu":
        info = np.iinfo(d)
        bits = 8 * d.itemsize
        offset = 0.0 if d.kind == "i" else 2.0 ** (bits - 1) - 0.5
        v = np.nan_to_num(comps * 2.0 ** (bits - 1) + offset, nan=offset, posinf=info.max, neginf=info.min)
        return np.clip(np.round(v), info.min, info.max).astype(d.newbyteorder("="))
    return comps.astype(parts(dtype))


# Stored datatypes, fed in pieces of every layout detect() reads: the runs and figures of the
# samples converted by the rule (the formats tests' numpy oracle), however the stream is cut.
@pytest.mark.parametrize("dtype", ["u1", "i1", "<i2", ">i2", "<u2", "<i4", ">f4", "<f8", ">c8", "<c16"])
@pytest.mark.parametrize("gap", [0, 7])
def test_stored_feeds_match_the_converted_stream(dtype, gap):
    stored = stored_as(stream(40000, 11), dtype)
    want = reference(oracle(as_dtype(stored, dtype)), 0.5, gap, 5)
    assert len(want) > 10
    layouts = [LAYOUTS[k] for k in ("pairs", "interleaved", "strided", "reversed", "unaligned")]
    if np.dtype(dtype).kind == "c":
        layouts = [lambda a: a]
    rng = np.random.default_rng(3)
    det = thresh.Detector(0.5, gap=gap, first=5)
    got, fed = [], 0
    for i, size in enumerate(cuts(len(stored), rng)):
        piece = as_dtype(stored[fed:fed + size], dtype)
        got += rows(det.scan(layouts[i % len(layouts)](piece)))
        fed += size
    got += rows(det.close())
    assert got == exact(r for r, _ in want)


def test_feeds_of_several_dtypes_and_long_pieces():
    # One stream fed as cu8 and as the same values in float64 (exact), in pieces past the
    # conversion's 65,536 samples, strided so both go through the detector's reused buffers.
    stored = stored_as(stream(300000, 12), "u1")
    z = oracle(stored)
    wide = np.stack([z.real, z.imag], -1).astype(np.float64)
    want = reference(z, 0.5, 3, 0)
    det = thresh.Detector(0.5, gap=3)
    got = []
    for i, (lo, hi) in enumerate([(0, 1000), (1000, 140000), (140000, 141001), (141001, 300000)]):
        piece = stored[lo:hi] if i % 2 == 0 else wide[lo:hi]
        got += rows(det.scan(LAYOUTS["strided"](piece)))
    got += rows(det.close())
    assert got == exact(r for r, _ in want)


def test_gil_released_while_scanning():
    # With a switch interval longer than the test, the waiting thread gets the GIL only when the
    # feeding thread gives it up: inside feed() if the scan releases it, or after the feeds if not.
    big = stream(1 << 22, 3)
    det = thresh.Detector(0.5)
    phase, seen, go = ["before"], [], threading.Event()

    def watcher():
        go.wait()
        seen.append(phase[0])

    worker = threading.Thread(target=watcher)
    worker.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        phase[0] = "feeding"
        go.set()
        for _ in range(20):
            det.scan(big)
            if seen:
                break
        phase[0] = "after"
    finally:
        sys.setswitchinterval(interval)
        worker.join()
    assert seen == ["feeding"]


# thresh.runs on the tracker, where the numbers span all 2^64 of int64 (the tracker holds at most
# 2^64 - 1 samples, so the last one is placed apart).
@pytest.mark.parametrize("indices, gap, want", [
    ([INT64_MIN, INT64_MAX], 0, [(INT64_MIN, 1), (INT64_MAX, 1)]),
    ([INT64_MIN, INT64_MAX], UINT64_MAX - 2, [(INT64_MIN, 1), (INT64_MAX, 1)]),   # 2^64 - 2 missing
    ([INT64_MIN, INT64_MAX - 1, INT64_MAX], 0, [(INT64_MIN, 1), (INT64_MAX - 1, 2)]),
    ([INT64_MIN, -1, INT64_MAX - 5, INT64_MAX], 4, [(INT64_MIN, 1), (-1, 1), (INT64_MAX - 5, 6)]),
    ([INT64_MIN, -1, INT64_MAX - 5, INT64_MAX], 3, [(INT64_MIN, 1), (-1, 1), (INT64_MAX - 5, 1),
                                                    (INT64_MAX, 1)]),
    ([INT64_MIN, 1, INT64_MAX], INT64_MAX - 2, [(INT64_MIN, 1), (1, INT64_MAX)]),   # the longest run
])
def test_runs_over_all_of_int64(indices, gap, want):
    starts, lengths = thresh.runs(np.array(indices, np.int64), gap)
    assert list(zip(starts.tolist(), lengths.tolist())) == want


@pytest.mark.parametrize("indices, gap", [
    ([INT64_MIN, INT64_MAX], UINT64_MAX - 1),       # joined: 2^64 samples
    ([INT64_MIN, INT64_MAX], UINT64_MAX),
    ([INT64_MIN, 0, INT64_MAX], INT64_MAX - 1),     # (INT64_MIN, 2^63)
])
def test_runs_too_long_over_all_of_int64(indices, gap):
    with pytest.raises(ValueError, match="longer than"):
        thresh.runs(np.array(indices, np.int64), gap)


def test_runs_equal_detector_runs():
    z = stream(20000, 11)
    for gap in (0, 3, 50):
        _, idx = thresh.detect(z, 0.5, first=-777)
        det = thresh.Detector(0.5, gap=gap, first=-777)
        runs = np.concatenate([det.scan(z), det.close()])
        starts, lengths = thresh.runs(idx, gap)
        assert starts.tolist() == runs["start"].tolist()
        assert lengths.tolist() == runs["length"].tolist()
