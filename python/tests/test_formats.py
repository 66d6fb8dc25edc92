"""thresh.detect on stored components of every dtype against an independent numpy oracle.

The oracle converts by the rule alone, in numpy: a component v becomes the float32 nearest
(v - offset) * 2^-(bits-1), offset 0 for signed types and 2^(bits-1) - 1/2 for unsigned ones,
computed exactly in float64 and rounded once; float64 is rounded to float32; big-endian values
are swapped first. The test then runs in numpy's float32 arithmetic. The data holds every
type's extremes, values one unit either side of the threshold, and for 32-bit integers and
doubles the values whose rounding to float32 is a tie or nearly one.
"""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import thresh
from test_thresh import SPECIALS, assert_same, near_threshold, reference

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import convert  # noqa: E402  (the rules every front end's tests share)

# Every dtype detect() reads as components, by the SigMF datatype it stores.
DTYPES = {
    "u1": "cu8", "i1": "ci8", "<i2": "ci16_le", ">i2": "ci16_be", "<u2": "cu16_le", ">u2": "cu16_be",
    "<i4": "ci32_le", ">i4": "ci32_be", "<u4": "cu32_le", ">u4": "cu32_be",
    "<f4": "cf32_le", ">f4": "cf32_be", "<f8": "cf64_le", ">f8": "cf64_be",
    "<c8": "cf32_le", ">c8": "cf32_be", "<c16": "cf64_le", ">c16": "cf64_be",
}
COMPONENTS = [d for d in DTYPES if "c" not in d]
rng = np.random.default_rng(26)


def oracle(stored):
    """The samples `stored` (any dtype detect() reads, any layout) converted to complex64
    by the rule (oracles.convert), in numpy alone."""
    return convert(stored).reshape(-1).view(np.complex64)


def parts(dtype):
    """The native dtype of one component of `dtype`: float32 for complex64, itself for the rest."""
    d = np.dtype(dtype)
    return np.dtype(f"f{d.itemsize // 2}") if d.kind == "c" else d.newbyteorder("=")


def components_near(dtype, t):
    """Components of the integer `dtype` at the threshold t and one unit either side, each
    with a second component at the extremes and at the offset."""
    info = np.iinfo(dtype)
    bits = 8 * np.dtype(dtype).itemsize
    offset = 0 if info.min < 0 else 2 ** (bits - 1) - 0.5
    v0 = int(round(t * 2 ** (bits - 1) + offset))
    xs = [v for v in (v0 - 1, v0, v0 + 1, 2 * offset - v0 - 1, 2 * offset - v0, 2 * offset - v0 + 1)
          if info.min <= v <= info.max]
    ys = sorted({info.min, info.max, int(offset), int(np.ceil(offset)), info.min + 1, info.max - 1})
    return np.array([(x, y) for x in xs for y in ys] + [(y, x) for x in xs for y in ys], dtype=np.float64)


def make_samples(dtype, n, t):
    """n samples of the component `dtype` (shape (n, 2), native order) that hold the type's
    extremes, pairs either side of t and, for wide types, rounding ties; the rest random."""
    dt = np.dtype(dtype).newbyteorder("=")
    if dt.kind in "iu":
        info = np.iinfo(dt)
        x = rng.integers(info.min, info.max, (n, 2), dtype=dt, endpoint=True)
        special = [components_near(dt, t), components_near(dt, 0.5)]
        ext = np.array([info.min, info.max, 0, 1, info.min + 1, info.max - 1, info.max // 2, info.max // 2 + 1])
        special.append(np.stack(np.meshgrid(ext, ext), -1).reshape(-1, 2))
        if dt.itemsize == 4:
            # Values whose (v - offset) needs more than float32's 24 bits: ties and near-ties.
            base = 0 if dt.kind == "i" else 2 ** 31
            k = np.arange(-40, 40)
            special.append(np.stack([base + (1 << 24) + k, base - (1 << 25) + 3 * k], -1))
            special.append(np.stack([base + (1 << 30) + k, base - (1 << 29) - k], -1))
        special = np.concatenate(special).astype(dt)
    else:
        scale = np.float64(t) * rng.choice([0.3, 1.0, 1.5], (n, 1))
        x = (rng.standard_normal((n, 2)) * scale).astype(dt)
        near = near_threshold(t, 400)
        special = [np.stack([near.real, near.imag], -1), np.stack([SPECIALS.real, SPECIALS.imag], -1)]
        if dt.itemsize == 8:
            # Halfway between two float32 neighbours, and just either side: rounding to even decides.
            f = near[:200].real.astype(np.float32)
            up = np.nextafter(f, np.float32(np.inf)).astype(np.float64)
            mid = (f.astype(np.float64) + up) / 2
            spaced = np.spacing(mid)
            for v in (mid, mid - spaced, mid + spaced):
                special.append(np.stack([v, near[:200].imag.astype(np.float64)], -1))
            special.append(np.array([[1e300, 0], [-1e300, 0], [1e-300, 1e-320], [3.4028235677973366e38, 0],
                                     [3.4028235677973362e38, 0], [np.nan, 1], [-0.0, 2.0]]))
        with np.errstate(over="ignore"):
            special = np.concatenate(special).astype(dt)
    m = min(n, len(special))
    at = rng.choice(n, m, replace=False)
    x[at] = special[rng.permutation(len(special))[:m]]
    x[: min(n, len(special))] = special[: min(n, len(special))]  # and at the start
    return x


def as_dtype(pairs, dtype):
    """Native (n, 2) components as `dtype`: its byte order, and complex ones joined."""
    d = np.dtype(dtype)
    if d.kind == "c":
        part = np.dtype(f"f{d.itemsize // 2}")
        return np.ascontiguousarray(pairs.astype(part)).view(d.newbyteorder("=")).reshape(-1).astype(d)
    return pairs.astype(d)


# Layouts detect() must read alike: (id, makes the array from (n, 2) components of the dtype).
def strided(a):
    twice = np.zeros((2 * a.shape[0], *a.shape[1:]), a.dtype)
    twice[::2] = a
    return twice[::2]


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, a.size, 1).reshape(a.shape)
    out[...] = a
    return out


def reversed_view(a):
    return np.ascontiguousarray(a[::-1])[::-1]


LAYOUTS = {
    "pairs": lambda a: a,
    "interleaved": lambda a: a.reshape(-1),
    "strided": strided,
    "fortran": lambda a: np.asfortranarray(a) if a.ndim == 2 else a,
    "reversed": reversed_view,
    "unaligned": misaligned,
}

# Odd lengths, below and past the scanner's one-thread limit and the module's 2^18-sample pieces.
LENGTHS = [0, 1, 7, 131071, 262144 + 262143 + 5]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", list(DTYPES))
def test_detect_matches_the_oracle(dtype, n):
    for t in [0.5, 0.999] if parts(dtype).kind in "iu" else [1.0, 0.7]:
        base = make_samples(parts(dtype), n, t)
        stored = as_dtype(base, dtype)
        z = oracle(stored)
        want = reference(z, t)
        # The library's complex64 path, on the converted samples, agrees.
        assert_same(thresh.detect(z, t), want, np.int64)
        assert_same(thresh.detect(stored, t), want, np.int64)
        assert_same(thresh.detect(stored, t, first=-3), (want[0], want[1] - 3), np.int64)
        assert thresh._thresh._convert(stored).tobytes() == z.tobytes()


LAYOUT_DTYPES = ["u1", "i1", ">i2", "<i2", "<u2", ">i4", "<u4", ">f4", "<f8", ">c8", "<c16"]


# A complex dtype has one layout of its components: no interleaved or Fortran form.
LAYOUT_CASES = [(d, lay) for d in LAYOUT_DTYPES for lay in LAYOUTS
                if "c" not in d or lay not in ("interleaved", "fortran")]


@pytest.mark.parametrize("dtype, layout", LAYOUT_CASES, ids=[f"{d}-{lay}" for d, lay in LAYOUT_CASES])
def test_every_layout_reads_alike(dtype, layout):
    t = 0.5
    base = make_samples(parts(dtype), 262144 + 9, t)
    stored = LAYOUTS[layout](as_dtype(base, dtype))
    z = oracle(as_dtype(base, dtype))
    assert_same(thresh.detect(stored, t, first=11), (reference(z, t)[0], reference(z, t)[1] + 11), np.int64)


@pytest.mark.parametrize("dtype", ["u1", "<i2", ">u4", "<c16"])
def test_long_input_in_reserved_memory(dtype):
    """From 32 MiB of cf32 on, detect scans once into reserved memory."""
    n = (4 << 20) + 3
    base = make_samples(parts(dtype), n, 0.5)
    stored = as_dtype(base, dtype)
    z = oracle(stored)
    want = reference(z, 0.25)
    assert_same(thresh.detect(stored, 0.25), want, np.int64)


def test_extremes_convert_as_the_rule_says():
    """The endpoints of each type, by hand: the rule spans [-1, 1] for every integer type."""
    cases = [
        ("u1", [0, 255], [-0.99609375, 0.99609375]),
        ("i1", [-128, 127], [-1.0, 127 / 128]),
        (">i2", [-32768, 32767], [-1.0, 32767 / 32768]),
        ("<u2", [0, 65535], [-(32767.5 / 32768), 32767.5 / 32768]),
        (">i4", [-(2**31), 2**31 - 1], [-1.0, 1.0]),  # 2^31 - 1 rounds up to 2^31
        ("<u4", [0, 2**32 - 1], [-1.0, 1.0]),
        (">f8", [1e300, -3e-300], [np.inf, -0.0]),
    ]
    for dtype, stored, want in cases:
        got = thresh._thresh._convert(np.array(stored, dtype))
        assert got.tolist() == [complex(*want)], dtype


THREADED = r"""
import sys, numpy as np, thresh
sys.path.insert(0, sys.argv[1])
from test_formats import DTYPES, as_dtype, make_samples, parts
out = {}
for dtype in DTYPES:
    base = make_samples(parts(dtype), 300007, 0.5)
    v, i = thresh.detect(as_dtype(base, dtype), 0.5)
    out[dtype + "v"], out[dtype + "i"] = v, i
np.savez(sys.argv[2], **out)
"""


def test_thread_counts_agree(tmp_path):
    """Every dtype gives the same bytes at 1, 2 and 3 threads (the samples come from a fixed seed)."""
    results = []
    for threads in (1, 2, 3):
        path = tmp_path / f"{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
        r = subprocess.run([sys.executable, "-c", THREADED, os.path.dirname(__file__), str(path)],
                           capture_output=True, text=True, env=env, timeout=300)
        assert (r.returncode, r.stderr) == (0, "")
        results.append(np.load(path))
    for key in results[0].files:
        assert results[0][key].tobytes() == results[1][key].tobytes() == results[2][key].tobytes(), key


BAD = [
    # (id, samples, exception, words the message must contain)
    ("int64", np.zeros(4, np.int64), TypeError, "got int64"),
    ("uint64 pairs", np.zeros((2, 2), np.uint64), TypeError, "got uint64"),
    ("float16", np.zeros(4, np.float16), TypeError, "got float16"),
    ("bool", np.zeros(4, bool), TypeError, "got bool"),
    ("clongdouble", np.zeros(2, np.clongdouble), TypeError, "got complex"),
    ("structured", np.zeros(2, [("x", "i2"), ("y", "i2")]), TypeError, "got"),
    ("odd interleaved", np.zeros(7, np.int16), ValueError, "even length, got 7"),
    ("odd interleaved float32", np.zeros(3, np.float32), ValueError, "even length, got 3"),
    ("odd big-endian", np.zeros(5, ">u2"), ValueError, "even length, got 5"),
    ("(n, 3)", np.zeros((4, 3), np.uint8), ValueError, "(n, 2)"),
    ("(2, n)", np.zeros((2, 5), np.int8), ValueError, "(n, 2)"),
    ("3-d", np.zeros((2, 2, 2), np.int16), ValueError, "shape (2, 2, 2)"),
    ("0-d", np.zeros((), np.int32), ValueError, "shape ()"),
    ("complex128 2-d", np.zeros((2, 2), np.complex128), ValueError, "one-dimensional"),
    ("big-endian complex 2-d", np.zeros((3, 1), ">c8"), ValueError, "one-dimensional"),
    ("masked", np.ma.masked_array(np.zeros(4, np.uint8)), TypeError, "masked"),
    # complex64 and float32 in native order are read in place, as before.
    ("strided float32", np.zeros(8, np.float32)[::2], ValueError, "C-contiguous"),
    ("unaligned float32", np.frombuffer(np.zeros(33, np.uint8).data, np.float32, 8, 1), ValueError, "aligned"),
]


@pytest.mark.parametrize("case", BAD, ids=[c[0] for c in BAD])
def test_bad_input(case):
    _, samples, error, words = case
    with pytest.raises(error) as e:
        thresh.detect(samples, 1.0)
    assert words in str(e.value) and "\n" not in str(e.value)
    assert str(e.value).startswith("detect(): ")


def test_library_names_every_dtype():
    """The module's datatype for each dtype is the one the table says, in both orders."""
    for dtype, name in DTYPES.items():
        assert thresh._thresh._datatype(np.dtype(dtype)) == name
    assert sorted(set(DTYPES.values())) == sorted(thresh._thresh._DATATYPES)
