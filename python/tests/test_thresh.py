"""The `thresh` module against numpy's own float32 arithmetic.

The reference is the plain numpy expression (tests/oracles.py): each ufunc rounds its result to
float32, so it is exactly two rounded products, one rounded sum and a strict
comparison. The data is built to catch any other evaluation: near-threshold
samples on which a fused multiply-add or a double-precision evaluation decides
differently, NaN, infinities, overflowing squares, subnormals and -0.0.
"""

import pathlib
import sys
import threading
import time

import numpy as np
import pytest

import thresh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import kept_mask  # noqa: E402  (the rules every front end's tests share)

N = 1 << 20
CHUNK = N // 8
rng = np.random.default_rng(20261216)


def reference(z, t):
    """What detect(z, t) must return: the kept samples of z (oracles.kept_mask) and their numbers."""
    idx = np.flatnonzero(kept_mask(z, t))
    return z[idx], idx


def near_threshold(t, want):
    """Samples at radius t(1 +- 4e-7) on which float32 evaluation disagrees with
    a double-precision or a fused evaluation of the same test."""
    t32 = np.float32(t)
    tsq = t32 * t32
    found = []
    while sum(len(f) for f in found) < want:
        angle = rng.uniform(0, 2 * np.pi, 1 << 18)
        radius = float(t32) * (1 + rng.uniform(-4e-7, 4e-7, angle.size))
        x = (radius * np.cos(angle)).astype(np.float32)
        y = (radius * np.sin(angle)).astype(np.float32)
        single = (x * x + y * y) > tsq
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        double = (x64 * x64 + y64 * y64) > np.float64(tsq)
        # x*x is exact in double, so this is x*x + fl(y*y) rounded once: an FMA.
        fused = (x64 * x64 + (y * y).astype(np.float64)).astype(np.float32) > tsq
        odd = (single != double) | (single != fused)
        found.append((x[odd] + 1j * y[odd]).astype(np.complex64))
    return np.concatenate(found)[:want]


SPECIALS = np.array(
    [complex(a, b) for a, b in [
        (np.nan, 0), (0, np.nan), (np.nan, np.nan), (np.inf, np.nan), (np.nan, -np.inf),
        (np.inf, 0), (-np.inf, 0), (0, np.inf), (0, -np.inf), (np.inf, -np.inf),
        (3e19, 0), (0, -3e19), (3.4e38, 3.4e38),          # squares overflow: kept at any finite t
        (1e-40, 0), (0, -1e-45), (1e-23, 1e-23), (1.2e-38, 0),  # squares round to 0 or tiny
        (-0.0, -0.0), (-0.0, 0.0), (0.0, -0.0), (0.0, 0.0),
        (-0.0, 2.0), (2.0, -0.0), (-0.0, -2.0), (-3.0, -0.0),
        (1.0, 0.0), (0.0, -1.0), (0.6, 0.8), (-0.7, 0.0), (0.0, 0.7),  # |z| = 1 or 0.7 exactly or nearly
    ]],
    dtype=np.complex64,
)


@pytest.fixture(scope="module")
def block():
    scale = np.repeat(np.float32([1e-3, 0.3, 0.7, 1.0, 3.0, 1e3]), -(-N // 6))[:N]
    z = (rng.standard_normal(N, dtype=np.float32) * scale
         + 1j * rng.standard_normal(N, dtype=np.float32) * scale).astype(np.complex64)
    rng.shuffle(z)
    z[rng.choice(N, 4000, replace=False)] = np.concatenate([near_threshold(1.0, 2000), near_threshold(0.7, 2000)])
    # Special values at the block's ends, around every chunk boundary and scattered.
    for start in [0, N - len(SPECIALS)] + [c * CHUNK - len(SPECIALS) // 2 for c in range(1, 8)]:
        z[start:start + len(SPECIALS)] = SPECIALS
    z[rng.choice(N, 20 * len(SPECIALS), replace=False)] = np.tile(SPECIALS, 20)
    z.flags.writeable = False  # the module only reads
    return z


def assert_same(got, want, index_dtype):
    values, indices = got
    ref_values, ref_indices = want
    assert values.dtype == np.complex64 and indices.dtype == index_dtype
    assert values.flags.c_contiguous and values.flags.writeable and indices.flags.writeable
    assert np.array_equal(indices, ref_indices)
    # Bits, not values: -0.0 must stay -0.0 and 0.7 must not come back as 0.70000005.
    assert np.array_equal(values.view(np.uint32), ref_values.view(np.uint32))


# 1 and 0.7 sit on the near-threshold samples; the rest cover the fringes of the test.
THRESHOLDS = [1.0, 0.7, 0.1, 0.0, -1.0, 1e-23, 1e-45, 2.5, 1e3, 2e19, float("inf"), float("nan")]


@pytest.mark.parametrize("fn", [thresh.thresh, thresh.thresh2], ids=["thresh", "thresh2"])
@pytest.mark.parametrize("t", THRESHOLDS)
def test_block_matches_numpy(block, fn, t):
    want = reference(block, t)
    assert_same(fn(block, t), want, np.int64)
    # The (x, y) float32 view of the same memory gives the same result.
    assert_same(fn(block.view(np.float32).reshape(N, 2), t), want, np.int64)


@pytest.mark.parametrize("fn", [thresh.thresh, thresh.thresh2], ids=["thresh", "thresh2"])
def test_block_keeps_everything_or_nothing(fn):
    z = np.full(N, -0.0 - 5j, dtype=np.complex64)
    z[::3] = 7 - 0.0j
    values, indices = fn(z, 1.0)
    # Every sample kept: the numbers are widened past the size that is copied rather than adopted.
    assert indices.dtype == np.int64 and np.array_equal(indices, np.arange(N))
    assert np.array_equal(values.view(np.uint32), z.view(np.uint32))
    # Differences of numbers are signed, as they are from detect().
    assert np.diff(indices[::-1])[0] == -1
    values, indices = fn(z, 8.0)
    assert values.shape == (0,) and indices.shape == (0,) and indices.dtype == np.int64


@pytest.fixture(scope="module")
def stream(block):
    z = np.concatenate([block, block[::-1], block[:3]])
    for n in DETECT_LENGTHS[1:]:
        z[n - 1] = 9 - 0.0j  # the last sample of each length is kept
    return z


DETECT_LENGTHS = [0, 1, 5, N - 1, N, N + 1, 2 * N + 3]


@pytest.mark.parametrize("n", DETECT_LENGTHS)
@pytest.mark.parametrize("t", [1.0, 0.7, 0.0, -2.0, float("nan")])
def test_detect_matches_numpy(stream, n, t):
    z = stream[:n]
    values, indices = thresh.detect(z, t)
    ref_values, ref_indices = reference(z, t)
    assert_same((values, indices), (ref_values, ref_indices.astype(np.int64)), np.int64)
    assert_same(thresh.detect(z.view(np.float32).reshape(n, 2), t), (ref_values, ref_indices), np.int64)


@pytest.mark.parametrize("start", [7, 2**32 - 3, -5, 2**63 - (2 * N + 3)])
def test_detect_numbers_from_start(stream, start):
    values, indices = thresh.detect(stream, 1.0, first=start)
    ref_values, ref_indices = reference(stream, 1.0)
    assert_same((values, indices), (ref_values, ref_indices.astype(np.int64) + np.int64(start)), np.int64)


def test_detect_long_stream(stream):
    """Past 32 MiB of samples detect scans once into reserved memory."""
    z = np.concatenate([stream, stream])
    assert z.nbytes >= 32 << 20
    values, indices = thresh.detect(z, 0.7, first=3)
    ref_values, ref_indices = reference(z, 0.7)
    assert_same((values, indices), (ref_values, ref_indices.astype(np.int64) + 3), np.int64)
    values[:] = 0  # the results own their memory
    assert thresh.detect(z, 0.7)[0].tobytes() == ref_values.tobytes()


def test_detect_start_is_checked():
    z = np.zeros(4, np.complex64)
    with pytest.raises(ValueError, match="int64"):
        thresh.detect(z, 1.0, first=2**63 - 3)
    with pytest.raises(TypeError):
        thresh.detect(z, 1.0, 5)  # keyword only
    assert thresh.detect(z[:0], 1.0, first=2**63 - 1)[1].dtype == np.int64


def test_results_are_independent_arrays():
    z = np.full(N, 2 + 2j, dtype=np.complex64)
    a, _ = thresh.thresh(z, 1.0)
    b, _ = thresh.thresh(z, 1.0)
    a[:] = 0
    assert np.all(b == 2 + 2j) and np.all(z == 2 + 2j)


def test_reused_memory_never_changes_a_held_result():
    """Freed results' and scratch's memory is kept for later calls: a result still held is
    never handed out again. Calls of every path (block, counted, converted, reserved) and
    sizes, some results dropped between them, the held ones checked at the end."""
    r = np.random.default_rng(3)
    stream = (r.standard_normal(2 * (5 << 20)).astype(np.float32) * 0.5).view(np.complex64)
    calls = [
        lambda z, t: thresh.thresh(z[:N], t),
        lambda z, t: thresh.detect(z, t),
        lambda z, t: thresh.detect(z.view(np.float32).astype(np.float64), t),  # converted
    ]
    held = []
    for k in range(24):
        n = int(r.integers(1, 5 << 20)) if k % 6 else 5 << 20  # 40 MiB: reserved
        z = stream[:max(n, N)]
        t = float(r.choice([0.5, 1.0, 1.3]))
        values, indices = calls[k % 3](z, t)
        want = reference(z[:N] if k % 3 == 0 else z, t)
        held.append((values, indices, want))
        if k % 4 == 3:
            del held[int(r.integers(0, len(held)))]  # freed: its memory may serve the next call
    for values, indices, (want_values, want_indices) in held:
        assert values.tobytes() == want_values.tobytes() and np.array_equal(indices, want_indices)


def unaligned(n):
    raw = np.zeros(8 * n + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=np.complex64, count=n, offset=1)


BAD_BLOCKS = [
    # (id, samples, exception, words the message must contain)
    ("list", [0j] * N, TypeError, "numpy array"),
    ("complex128", np.zeros(N, np.complex128), TypeError, "complex64"),
    ("float64 pairs", np.zeros((N, 2), np.float64), TypeError, "complex64"),
    ("int32", np.zeros(N, np.int32), TypeError, "complex64"),
    ("big-endian", np.zeros(N, ">c8"), TypeError, "byte order"),
    ("masked", np.ma.masked_array(np.zeros(N, np.complex64)), TypeError, "masked"),
    ("short", np.zeros(N - 1, np.complex64), ValueError, "1048576"),
    ("long", np.zeros(N + 1, np.complex64), ValueError, "1048576"),
    ("0-d", np.zeros((), np.complex64), ValueError, "one-dimensional"),
    ("2-d complex", np.zeros((1024, 1024), np.complex64), ValueError, "one-dimensional"),
    ("flat float32", np.zeros(2 * N, np.float32), ValueError, "(n, 2)"),
    ("float32 (n, 3)", np.zeros((N, 3), np.float32), ValueError, "(n, 2)"),
    ("float32 (2, n)", np.zeros((2, N), np.float32), ValueError, "(n, 2)"),
    ("strided", np.zeros(2 * N, np.complex64)[::2], ValueError, "C-contiguous"),
    ("fortran pairs", np.zeros((N, 2), np.float32, order="F"), ValueError, "C-contiguous"),
    ("unaligned", unaligned(N), ValueError, "aligned"),
]


@pytest.mark.parametrize("fn", [thresh.thresh, thresh.thresh2], ids=["thresh", "thresh2"])
@pytest.mark.parametrize("case", BAD_BLOCKS, ids=[c[0] for c in BAD_BLOCKS])
def test_block_rejects(fn, case):
    _, samples, error, words = case
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        fn(samples, 1.0)


# detect() also reads other dtypes and interleaved float32 (test_formats.py); the rest it refuses alike.
READ_BY_DETECT = ("short", "long", "list", "complex128", "float64 pairs", "int32", "big-endian", "flat float32")
BAD_STREAMS = [c for c in BAD_BLOCKS if c[0] not in READ_BY_DETECT] + [
    ("short strided", np.zeros(10, np.complex64)[::2], ValueError, "C-contiguous"),
    ("bytes", b"\0" * 64, TypeError, "numpy array"),
]


@pytest.mark.parametrize("case", BAD_STREAMS, ids=[c[0] for c in BAD_STREAMS])
def test_detect_rejects(case):
    _, samples, error, words = case
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        thresh.detect(samples, 1.0)


@pytest.mark.parametrize("fn", [thresh.thresh, thresh.thresh2, thresh.detect])
def test_threshold_must_be_a_number(fn):
    with pytest.raises(TypeError):
        fn(np.zeros(N, np.complex64), "1.0")


def test_threads_run_together():
    """While one thread is inside the module, another thread's calls complete.

    The switch interval is made so long that the interpreter never takes the GIL
    from a thread by force: the worker can only run while the main thread has
    released the GIL itself, which it does nowhere between reading the counter
    and calling detect, nor between detect's return and reading it again. The
    worker sleeps between calls so that a module holding the GIL makes the test
    fail instead of starving the main thread.
    """
    z = np.full(N, 1 + 1j, dtype=np.complex64)
    long_input = np.tile(z, 6)
    calls = 0
    stop = False

    def worker():
        nonlocal calls
        while not stop:
            thresh.thresh(z, 2.0)
            calls += 1
            time.sleep(0.0005)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=worker)
    try:
        thread.start()
        overlapped = 0
        for _ in range(20):
            before = calls
            thresh.detect(long_input, 2.0)
            overlapped += calls != before
            if overlapped >= 3:
                break
    finally:
        stop = True
        sys.setswitchinterval(interval)
        thread.join()
    assert overlapped >= 3
