"""thresh.noise_floor and thresh.Detector(pfa=...): the floor against a numpy model of the
library's rule for every dtype detect() takes, the runs against thresh-detect --pfa on the same
recording (scanned in random pieces), and the argument errors.
"""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import thresh

DETECT = os.environ.get("THRESH_DETECT")
needs_detect = pytest.mark.skipif(not DETECT, reason="THRESH_DETECT names no thresh-detect to run")


def model_floor(pairs, first):
    """N0 by the documented rule: the lower median of the finite float32 powers of the samples
    numbered s with s mod 4096 < 256, divided by ln 2 in double, rounded to float32."""
    x, y = pairs[:, 0], pairs[:, 1]
    p = x * x + y * y
    numbers = first + np.arange(len(pairs), dtype=np.uint64)
    v = np.sort(p[(numbers % np.uint64(4096) < np.uint64(256)) & np.isfinite(p)])
    return math.nan if len(v) == 0 else float(np.float32(float(v[(len(v) - 1) // 2]) / math.log(2)))


@pytest.fixture(scope="module")
def stepped():
    """Noise whose power steps by +10 dB at 2^21, with bursts 15 dB above it, some NaN samples."""
    rng = np.random.default_rng(7)
    n = 3 << 20
    power = np.where(np.arange(n) < (1 << 21), 1e-3, 1e-2)
    z = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(power / 2)).astype(np.complex64)
    for start in range(250_000, n - 1000, 500_000):
        z[start:start + 300] = np.complex64(math.sqrt(power[start] * 10 ** 1.5))
    z[rng.choice(n, 50, replace=False)] = np.complex64(complex(math.nan, 0))
    return z


# (dtype, how the stored components come from complex64 pairs): every stored kind detect() takes.
STORED = [
    ("complex64", lambda p: p.view(np.complex64).ravel()),
    ("float32 pairs", lambda p: p),
    ("float64 interleaved", lambda p: p.astype(np.float64).ravel()),
    ("int16", lambda p: np.clip(np.round(p * 32768), -32768, 32767).astype(np.int16)),
    ("uint8", lambda p: np.clip(np.round(p * 128 + 127.5), 0, 255).astype(np.uint8)),
    ("int8", lambda p: np.clip(np.round(p * 128), -128, 127).astype(np.int8)),
    (">i2 byte-swapped", lambda p: np.clip(np.round(p * 32768), -32768, 32767).astype(">i2")),
]


@pytest.mark.parametrize("first", [0, 100, 4095, 2**40 + 17])
@pytest.mark.parametrize("name,store", STORED, ids=[n for n, _ in STORED])
def test_noise_floor_is_the_model(stepped, name, store, first):
    pairs = np.ascontiguousarray(stepped[: 1 << 18].view(np.float32).reshape(-1, 2) * 4)
    stored = store(pairs) if name.startswith(("complex", "float")) else store(np.nan_to_num(pairs))
    floats = thresh._thresh._convert(stored).view(np.float32).reshape(-1, 2)  # the library's one conversion
    assert thresh.noise_floor(stored, first=first) == model_floor(floats, first)


def test_noise_floor_edges():
    assert math.isnan(thresh.noise_floor(np.zeros(100, np.complex64), first=300))  # none measured
    assert math.isnan(thresh.noise_floor(np.full(10, complex(math.nan, 1), np.complex64)))
    assert thresh.noise_floor(np.zeros(10, np.complex64)) == 0.0
    with pytest.raises(ValueError, match="first must be from 0 to 2\\^64 - 1"):
        thresh.noise_floor(np.zeros(4, np.complex64), first=-1)
    with pytest.raises(TypeError):
        thresh.noise_floor(np.zeros(4, np.complex128).astype(object))


def detector_runs(z, pieces, **kw):
    d = thresh.Detector(**kw)
    out, at = [], 0
    for n in pieces:
        out.append(d.scan(z[at:at + n]))
        at += n
    out.append(d.scan(z[at:]))
    out.append(d.close())
    return np.concatenate(out)


@needs_detect
@pytest.mark.parametrize("window,gap", [(None, 0), (65536, 40)])
def test_detector_runs_are_thresh_detects(tmp_path, stepped, window, gap):
    path = tmp_path / "rec.cf32"
    stepped.tofile(path)
    args = [DETECT, "--pfa", "1e-3", "--format", "events", "--gap", str(gap), str(path)]
    kw = {"pfa": 1e-3, "gap": gap}
    if window:
        args[1:1] = ["--floor-window", str(window)]
        kw["floor_window"] = window
    got = subprocess.run(args, capture_output=True, check=True, timeout=300)
    events = [json.loads(line) for line in got.stdout.decode().splitlines()]
    rng = np.random.default_rng(window or 1)
    runs = detector_runs(stepped, rng.integers(1, 300_000, 20), **kw)
    assert len(runs) == len(events) > 2000
    nan = float("nan")
    for field in ("start", "length", "peak_db", "mean_db", "threshold_db", "floor_db"):
        want = np.array([nan if e[field] is None else e[field] for e in events])
        np.testing.assert_array_equal(runs[field], want, err_msg=field)
    # The bursts are all there: each one run before the step; after it, the floor of the
    # default windows is still the old one (it moves three windows on), so they merge with noise.
    for start in range(250_000, len(stepped) - 1000, 500_000):
        covered = (runs["start"] <= start) & (start + 300 <= runs["start"] + runs["length"])
        assert np.any(covered & (runs["length"] == 300) if start < 1 << 21 and gap == 0 else covered), start


@pytest.mark.parametrize("name,store", STORED[1:], ids=[n for n, _ in STORED[1:]])
def test_detector_on_stored_samples_is_their_conversions(stepped, name, store):
    """Stored components give the runs of their complex64 conversion, cut anywhere."""
    pairs = np.nan_to_num(stepped[: 600_000].view(np.float32).reshape(-1, 2) * 4)
    stored = store(pairs)
    converted = thresh._thresh._convert(stored)
    if stored.dtype.kind != "c" and stored.ndim == 1:
        stored = stored.reshape(-1, 2)  # cut between samples, not inside one
    rng = np.random.default_rng(3)
    cuts = rng.integers(1, 100_000, 8)
    got = detector_runs(stored, cuts, pfa=1e-3, floor_window=65536, gap=2)
    want = detector_runs(converted, [len(converted)], pfa=1e-3, floor_window=65536, gap=2)
    assert len(want) > 300
    np.testing.assert_array_equal(got, want)


def test_runs_of_a_threshold_keep_their_fields():
    d = thresh.Detector(0.5)
    assert d.scan(np.ones(3, np.complex64)).dtype.names == ("start", "length", "peak_db", "mean_db")
    assert d.pfa is None and d.floor_window is None and d.threshold == 0.5
    f = thresh.Detector(pfa=1e-6, floor_window=8192, first=5)
    assert f.threshold is None and f.pfa == 1e-6 and f.floor_window == 8192
    assert f.scan(np.ones(3, np.complex64)).dtype.names[:4] == ("start", "length", "peak_db", "mean_db")
    assert repr(f) == "Detector(pfa=1e-06, floor_window=8192, gap=0, first=5), next sample 8"
    assert len(f.close()) == 0 and f.closed  # ones are noise of power 1 by their own floor


# (keyword arguments, exception, message)
ERRORS = [
    ({}, TypeError, "threshold must be a real number, got NoneType"),
    ({"threshold": 0.5, "pfa": 1e-3}, TypeError, "give exactly one of threshold and pfa"),
    ({"pfa": 0}, ValueError, "pfa must be a probability above 0 and below 1, got 0.0"),
    ({"pfa": 1.0}, ValueError, "pfa must be a probability above 0 and below 1, got 1.0"),
    ({"pfa": math.nan}, ValueError, "pfa must be a probability above 0 and below 1"),
    ({"pfa": "1e-3"}, TypeError, "pfa must be a real number, got str"),
    ({"pfa": 1e-3, "floor_window": 1000}, ValueError, "floor_window must be from 4096"),
    ({"pfa": 1e-3, "floor_window": 4097}, ValueError, "floor_window must be a multiple of 4096, got 4097"),
    ({"pfa": 1e-3, "floor_window": 4096.0}, TypeError, "floor_window must be an int"),
    ({"threshold": 0.5, "floor_window": 4096}, TypeError, "floor_window applies with pfa only"),
    ({"pfa": 1e-3, "first": -1}, ValueError, "with pfa, first must be from 0 on, got -1"),
]


@pytest.mark.parametrize("kw,exc,message", ERRORS, ids=[str(k) for k, _, _ in ERRORS])
def test_detector_argument_errors(kw, exc, message):
    with pytest.raises(exc, match="^Detector\\(\\): " + message.replace("^", "\\^").replace("(", "\\(")):
        thresh.Detector(**kw)
