"""End-to-end tests of thresh-detect on small generated recordings.

The reference is numpy float32 arithmetic (tests/oracles.py): two rounded products, one rounded
sum and a strict comparison, exactly the test the tool must apply. Recordings are 2.5 blocks long,
so block boundaries and a short last block are always crossed.
"""
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import kept_mask, runs  # noqa: E402  (the rules every front end's tests share)

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
BLOCK = 1 << 20
N = BLOCK * 5 // 2
T = np.float32(0.75)


def run(args, stdin=None, cwd=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, cwd=cwd, timeout=120)


def make_recording(seed=1):
    rng = np.random.default_rng(seed)
    s = (rng.standard_normal((N, 2)) * 0.25).astype(np.float32)
    # Bursts of consecutive kept samples, one across each block boundary and one at the very end.
    for start, length in [(1000, 50), (BLOCK - 20, 40), (2 * BLOCK - 1, 2), (N - 30, 30)]:
        s[start:start + length] = np.float32(2.0)
    # Pairs whose squared magnitude sits within an ulp or two of T*T, both sides.
    near = rng.choice(N, 20000, replace=False)
    x = (rng.random(near.size) * float(T)).astype(np.float32)
    y = np.sqrt(np.float64(T) ** 2 - np.float64(x) ** 2).astype(np.float32)
    for k, step in enumerate((-2, -1, 0, 1, 2)):
        sel = slice(k, None, 5)
        yy = y[sel]
        for _ in range(abs(step)):
            yy = np.nextafter(yy, np.float32(np.inf if step > 0 else 0))
        s[near[sel], 0], s[near[sel], 1] = x[sel], yy
    # Special values, several of them on the samples next to the block boundaries.
    inf, nan = np.float32(np.inf), np.float32(np.nan)
    tiny = np.float32(1e-45)
    special = [(T, 0), (-T, -0.0), (0.0, np.nextafter(T, inf)), (-0.0, -np.nextafter(T, inf)),
               (nan, 5), (5, nan), (inf, nan), (inf, 0), (-inf, -inf), (0, 0), (-0.0, -0.0),
               (tiny, tiny), (3e38, 3e38), (np.float32(1.17e-38), 7), (-7, np.float32(2e-40))]
    spots = [0, 1, BLOCK - 2, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK - 3, 2 * BLOCK + 1, N - 40,
             N - 39, N - 38, N - 37, N - 36, N - 35, N - 34]
    for pos, (a, b) in zip(spots, special):
        s[pos] = (a, b)
    return s


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    d = tmp_path_factory.mktemp("rec")
    s = make_recording()
    raw = d / "noise.cf32"
    s.astype("<f4").tofile(raw)
    meta = {
        "global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:sample_rate": 2.5e6,
                   "core:author": "tests \u00e9"},
        "captures": [{"core:sample_start": 0, "core:frequency": 433.92e6},
                     {"core:sample_start": BLOCK, "core:frequency": 868e6}],
        "annotations": [{"core:sample_start": BLOCK - 20, "core:sample_count": 40, "core:label": "mine"}],
    }
    (d / "noise.sigmf-meta").write_text(json.dumps(meta))
    os.link(raw, d / "noise.sigmf-data")
    return {"dir": d, "samples": s, "raw": raw, "meta": d / "noise.sigmf-meta", "metadoc": meta}


def parse_csv(text):
    lines = text.decode().splitlines()
    assert lines[0] == "sample,x,y"
    rows = [line.split(",") for line in lines[1:]]
    idx = np.array([int(r[0]) for r in rows], dtype=np.int64)
    vals = np.array([[float(r[1]), float(r[2])] for r in rows], dtype=np.float64).astype(np.float32)
    return idx, vals.reshape(-1, 2), rows


def check_kept(out, samples, t):
    idx, vals, rows = parse_csv(out)
    want = np.flatnonzero(kept_mask(samples, t))
    np.testing.assert_array_equal(idx, want)
    np.testing.assert_array_equal(vals.view(np.uint32), samples[want].view(np.uint32))
    return idx, rows


def nearest_float32(text):
    """The float32 nearest to the decimal `text`, exactly (no detour through double)."""
    d = Fraction(text) if text.lstrip("-") != "inf" else None
    f = np.float32(float(text))
    if d is None or not np.isfinite(f):
        return f
    cands = [np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))]
    return min((c for c in cands if np.isfinite(c)), key=lambda c: abs(Fraction(float(c)) - d))


@pytest.mark.parametrize("source,method,threads", [
    ("raw", "two-pass", 1),
    ("raw", "staged", 2),
    ("stdin", "two-pass", 2),
    ("stdin", "staged", 3),
    ("sigmf", "staged", 1),
    ("sigmf-data", "two-pass", 2),
])
def test_csv_rows_are_the_reference_kept_samples(rec, source, method, threads):
    args = ["--threshold", T, "--method", method, "--threads", threads, "--quiet"]
    stdin = None
    if source == "stdin":
        args.append("-")
        stdin = rec["raw"].read_bytes()
    else:
        args.append({"raw": rec["raw"], "sigmf": rec["meta"],
                     "sigmf-data": rec["dir"] / "noise.sigmf-data"}[source])
    r = run(args, stdin=stdin)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    idx, rows = check_kept(r.stdout, rec["samples"], T)
    assert idx.size > 20000 and idx[-1] == N - 1


def test_csv_text_is_the_nearest_decimal_of_few_digits(rec):
    r = run(["-t", T, "-q", rec["raw"]])
    _, rows = check_kept(r.stdout, rec["samples"], T)
    # The unusual values, plus a spread of ordinary ones, checked exactly.
    picks = [row for row in rows if any(v in ("inf", "-inf", "-0", "0") or "e" in v for v in row[1:])]
    picks += rows[::997]
    assert any("e-4" in v for row in picks for v in row[1:]), "subnormals missing from the fixture"
    for row in picks:
        for v in row[1:]:
            assert len(re.sub(r"e.*|[-.]", "", v).lstrip("0")) <= 9, v
            assert nearest_float32(v).view(np.uint32) == np.float32(float(v)).view(np.uint32), v


@pytest.mark.parametrize("length", [0, 1, 4095, BLOCK, BLOCK + 1, 2 * BLOCK - 1])
def test_short_and_exact_lengths_never_report_padding(tmp_path, length):
    # Every real sample is kept; the zeros padding the last block must never appear.
    f = tmp_path / "ones.cf32"
    np.full((length, 2), 1.0, dtype="<f4").tofile(f)
    for method in ("two-pass", "staged"):
        r = run(["-t", 0, "-m", method, f])
        assert r.returncode == 0, r.stderr
        assert r.stdout.count(b"\n") == length + 1
        lines = r.stdout.splitlines()
        if length:
            assert lines[1] == b"0,1,1" and lines[-1] == f"{length - 1},1,1".encode()


@pytest.mark.parametrize("gap", [0, 1, 7, 100000])
def test_sigmf_output_keeps_the_recording_and_annotates_runs(rec, tmp_path, gap):
    out = tmp_path / "found.sigmf-meta"
    r = run(["-t", T, "--format", "sigmf", "--gap", gap, "-o", out, "-j", 2, rec["meta"]])
    assert r.returncode == 0, r.stderr
    doc = json.loads(out.read_text())
    assert list(doc) == ["global", "captures", "annotations"]
    # The input's global, and the extension the annotations' thresh:frequency keys belong to.
    ext = doc["global"].pop("core:extensions")
    assert ext == [{"name": "thresh", "version": ext[0]["version"], "optional": True}]
    assert doc["global"] == rec["metadoc"]["global"] and list(doc["global"]) == list(rec["metadoc"]["global"])
    assert doc["captures"] == rec["metadoc"]["captures"]
    starts = [a["core:sample_start"] for a in doc["annotations"]]
    assert starts == sorted(starts)
    mine = [a for a in doc["annotations"] if a.get("core:label") == "mine"]
    assert mine == rec["metadoc"]["annotations"]
    found = [a for a in doc["annotations"] if a.get("core:label") != "mine"]
    for a in found:
        assert {"core:sample_start", "core:sample_count", "core:label", "core:generator"} <= a.keys()
    got = [(a["core:sample_start"], a["core:sample_count"]) for a in found]
    # The burst across BLOCK, where the second capture starts, is two runs.
    assert got == runs(np.flatnonzero(kept_mask(rec["samples"], T)), gap, [BLOCK])
    assert [a["thresh:frequency"] for a in found] == [433.92e6 if a["core:sample_start"] < BLOCK else 868e6
                                                      for a in found]


def test_sigmf_output_of_raw_input_has_a_minimal_global(rec):
    r = run(["-t", 1.5, "-f", "sigmf", "-"], stdin=rec["raw"].read_bytes())
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["global"]["core:datatype"] == "cf32_le" and "core:version" in doc["global"]
    assert doc["captures"] == [{"core:sample_start": 0}]
    got = [(a["core:sample_start"], a["core:sample_count"]) for a in doc["annotations"]]
    assert got == runs(np.flatnonzero(kept_mask(rec["samples"], 1.5)), 0)


def test_demo_bursts_are_found(tmp_path):
    r = run(["demo", tmp_path / "demo"])
    assert r.returncode == 0, r.stderr
    cmd = r.stdout.decode().splitlines()[-1].split()
    assert cmd[0] == BIN
    r = run(cmd[1:])
    assert r.returncode == 0, r.stderr
    notes = json.loads(r.stdout)["annotations"]
    truth = [(a["core:sample_start"], a["core:sample_count"]) for a in notes if a["core:label"] == "burst"]
    found = [(a["core:sample_start"], a["core:sample_count"]) for a in notes if a["core:label"] != "burst"]
    assert len(truth) == 4 and found == truth
    assert any(a < BLOCK < a + n for a, n in truth)


def write_meta(d, name, doc, data=b"\0" * 16):
    (d / f"{name}.sigmf-meta").write_text(doc if isinstance(doc, str) else json.dumps(doc))
    if data is not None:
        (d / f"{name}.sigmf-data").write_bytes(data)
    return d / f"{name}.sigmf-meta"


GOOD_GLOBAL = {"core:datatype": "cf32_le", "core:version": "1.0.0"}

# (name, arguments after the file setup, stdin, exit status, part of the message)
ERRORS = [
    ("missing file", ["-t", 1, "{d}/nope.cf32"], None, 1, "cannot open"),
    ("directory", ["-t", 1, "{d}"], None, 1, "directory"),
    ("threshold not a number", ["-t", "abc", "{d}/ok.cf32"], None, 2, "not a number"),
    ("threshold with junk", ["-t", "1.5x", "{d}/ok.cf32"], None, 2, "not a number"),
    ("threshold NaN", ["-t", "nan", "{d}/ok.cf32"], None, 2, "NaN"),
    ("threshold past float", ["-t", "1e39", "{d}/ok.cf32"], None, 2, "float's range"),
    ("threshold past float, negative", ["-t", "-1e39", "{d}/ok.cf32"], None, 2, "float's range"),
    ("threshold past float, hex", ["-t", "0x1p128", "{d}/ok.cf32"], None, 2, "float's range"),
    ("threshold missing", ["{d}/ok.cf32"], None, 2, "--threshold"),
    ("input missing", ["-t", 1], None, 2, "INPUT"),
    ("trailing bytes in a file", ["-t", 1, "{d}/odd.cf32"], None, 1, "last 3 bytes"),
    ("trailing bytes on stdin", ["-t", 1, "-"], b"\0" * (8 * BLOCK + 8 * 5 + 7), 1, "last 7 bytes"),
    ("invalid JSON", ["-t", 1, "{d}/badjson.sigmf-meta"], None, 1, "not valid JSON"),
    ("not an object", ["-t", 1, "{d}/list.sigmf-meta"], None, 1, "not a JSON object"),
    ("no global", ["-t", 1, "{d}/noglobal.sigmf-meta"], None, 1, "global"),
    ("no datatype", ["-t", 1, "{d}/nodtype.sigmf-meta"], None, 1, "core:datatype"),
    ("real datatype", ["-t", 1, "{d}/rf32.sigmf-meta"], None, 1, "only complex recordings are read"),
    ("no captures", ["-t", 1, "{d}/nocapt.sigmf-meta"], None, 1, "captures"),
    ("bad annotation", ["-t", 1, "{d}/badnote.sigmf-meta"], None, 1, "core:sample_start"),
    ("two channels", ["-t", 1, "{d}/twoch.sigmf-meta"], None, 1, "num_channels"),
    ("data file missing", ["-t", 1, "{d}/nodata.sigmf-meta"], None, 1, "nodata.sigmf-data"),
    ("trailing bytes in SigMF data", ["-t", 1, "{d}/odddata.sigmf-meta"], None, 1, "last 4 bytes"),
    ("SigMF archive", ["-t", 1, "{d}/rec.sigmf"], None, 1, "archive"),
    ("threads zero", ["-t", 1, "-j", 0, "{d}/ok.cf32"], None, 2, "threads"),
    ("threads not a number", ["-t", 1, "-j", "two", "{d}/ok.cf32"], None, 2, "threads"),
    ("unknown method", ["-t", 1, "-m", "fast", "{d}/ok.cf32"], None, 2, "method"),
    ("unknown format", ["-t", 1, "-f", "xml", "{d}/ok.cf32"], None, 2, "format"),
    ("gap with csv", ["-t", 1, "--gap", 3, "{d}/ok.cf32"], None, 2, "--gap"),
    ("rate zero", ["-t", 1, "-f", "events", "--rate", 0, "{d}/ok.cf32"], None, 2, "--rate"),
    ("rate negative", ["-t", 1, "-f", "events", "--rate=-2e6", "{d}/ok.cf32"], None, 2, "--rate"),
    ("rate not a number", ["-t", 1, "-f", "events", "--rate", "fast", "{d}/ok.cf32"], None, 2, "not a number"),
    ("rate NaN", ["-t", 1, "-f", "events", "--rate", "nan", "{d}/ok.cf32"], None, 2, "--rate"),
    ("rate infinite", ["-t", 1, "-f", "events", "--rate", "inf", "{d}/ok.cf32"], None, 2, "--rate"),
    ("snr not a number", ["--snr-db", "loud", "{d}/ok.cf32"], None, 2, "--snr-db"),
    ("snr NaN", ["--snr-db", "nan", "{d}/ok.cf32"], None, 2, "--snr-db"),
    ("snr and threshold", ["--snr-db", 3, "-t", 1, "{d}/ok.cf32"], None, 2, "--snr-db"),
    ("rate with csv", ["-t", 1, "--rate", 1000, "{d}/ok.cf32"], None, 2, "--rate"),
    ("gap negative", ["-t", 1, "-f", "sigmf", "--gap=-1", "{d}/ok.cf32"], None, 2, "negative"),
    ("gap negative, own argument", ["-t", 1, "-f", "sigmf", "--gap", "-5", "{d}/ok.cf32"], None, 2, "negative"),
    ("gap past 64 bits", ["-t", 1, "-f", "sigmf", "--gap", "18446744073709551616", "{d}/ok.cf32"], None, 2,
     "18446744073709551615"),
    ("gap not whole", ["-t", 1, "-f", "sigmf", "--gap", "1.5", "{d}/ok.cf32"], None, 2, "--gap"),
    ("gap in hex", ["-t", 1, "-f", "sigmf", "--gap", "0x10", "{d}/ok.cf32"], None, 2, "--gap"),
    ("metadata is a directory", ["-t", 1, "{d}/dir.sigmf-meta"], None, 1, "dir.sigmf-meta: not a regular file"),
    ("metadata nested 100000 deep", ["-t", 1, "{d}/deep.sigmf-meta"], None, 1, "nesting deeper than 64 levels"),
    ("unknown option", ["-t", 1, "--fast", "{d}/ok.cf32"], None, 2, "--fast"),
]


@pytest.fixture(scope="module")
def bad_inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    np.ones(64, dtype="<f4").tofile(d / "ok.cf32")
    (d / "odd.cf32").write_bytes(b"\0" * 83)
    (d / "rec.sigmf").write_bytes(b"\0" * 1024)
    write_meta(d, "badjson", '{"global": {"core:datatype": "cf32_le",')
    write_meta(d, "list", "[]")
    write_meta(d, "noglobal", {"captures": [], "annotations": []})
    write_meta(d, "nodtype", {"global": {"core:version": "1.0.0"}, "captures": []})
    write_meta(d, "rf32", {"global": {**GOOD_GLOBAL, "core:datatype": "rf32_le"}, "captures": []})
    write_meta(d, "nocapt", {"global": GOOD_GLOBAL, "annotations": []})
    write_meta(d, "badnote", {"global": GOOD_GLOBAL, "captures": [], "annotations": [{"core:sample_start": -1}]})
    write_meta(d, "twoch", {"global": {**GOOD_GLOBAL, "core:num_channels": 2}, "captures": []})
    write_meta(d, "nodata", {"global": GOOD_GLOBAL, "captures": []}, data=None)
    write_meta(d, "odddata", {"global": GOOD_GLOBAL, "captures": []}, data=b"\0" * 20)
    (d / "dir.sigmf-meta").mkdir()
    (d / "dir.sigmf-data").write_bytes(b"\0" * 16)
    write_meta(d, "deep", deep_meta(100000))
    return d


def deep_meta(levels):
    """Metadata text whose deepest value sits `levels` down (the document itself is level 1),
    inside a global field the tool copies into its SigMF output."""
    arrays = levels - 2
    return ('{"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "test:deep": '
            + "[" * arrays + "]" * arrays + '}, "captures": []}')


@pytest.mark.parametrize("name,args,stdin,status,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_input_fails_with_one_line_and_no_output(bad_inputs, tmp_path, name, args, stdin, status, message):
    out = tmp_path / "out.csv"
    before = sorted(p.name for p in bad_inputs.iterdir())
    r = run([str(a).format(d=bad_inputs) for a in args] + ["-o", out], stdin=stdin)
    assert r.returncode == status, r.stderr
    err = r.stderr.decode()
    assert err.count("\n") == 1 and err.startswith("thresh-detect: "), err
    assert message in err
    assert list(tmp_path.iterdir()) == []
    assert sorted(p.name for p in bad_inputs.iterdir()) == before


def test_failed_run_leaves_an_existing_output_untouched(rec, tmp_path):
    out = tmp_path / "old.csv"
    out.write_text("precious\n")
    stdin = rec["raw"].read_bytes() + b"\1\2\3"
    r = run(["-t", T, "-o", out, "-"], stdin=stdin)
    assert r.returncode == 1 and b"last 3 bytes" in r.stderr
    assert out.read_text() == "precious\n" and [p.name for p in tmp_path.iterdir()] == ["old.csv"]
    r = run(["-t", T, "-o", out, "-"], stdin=rec["raw"].read_bytes())
    assert r.returncode == 0
    check_kept(out.read_bytes(), rec["samples"], T)
    assert stat.S_IMODE(out.stat().st_mode) == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("target", ["meta", "data"])
def test_never_writes_over_the_input(rec, target):
    victim = rec["meta"] if target == "meta" else rec["dir"] / "noise.sigmf-data"
    before = victim.read_bytes()
    r = run(["-t", T, "-f", "sigmf", "-o", victim, rec["meta"]])
    assert r.returncode == 2 and b"never writes over" in r.stderr
    assert victim.read_bytes() == before


def test_device_outputs_are_written_not_replaced(rec):
    r = run(["-t", T, "-o", "/dev/null", rec["raw"]])
    assert r.returncode == 0, r.stderr
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    if os.path.exists("/dev/full"):
        r = run(["-t", T, "-o", "/dev/full", rec["raw"]])
        assert r.returncode == 1 and b"/dev/full" in r.stderr


def test_help_and_version():
    r = run(["--help"])
    assert r.returncode == 0 and b"padded with zeros" in r.stdout
    r = run(["--version"])
    assert r.returncode == 0 and r.stdout.startswith(b"thresh-detect ")


@pytest.mark.parametrize("levels,ok", [(64, True), (65, False)])
def test_metadata_nesting_limit(tmp_path, levels, ok):
    meta = write_meta(tmp_path, "nest", deep_meta(levels))
    r = run(["-t", 1, "-f", "sigmf", meta])
    if ok:
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["global"] == json.loads(deep_meta(levels))["global"]
    else:
        assert r.returncode == 1
        assert r.stderr.decode() == f"thresh-detect: SigMF metadata {meta}: nesting deeper than 64 levels\n"


@pytest.mark.parametrize("text", ["1e-50", "-1e-50", "1e-46", "1e-45", "3e-39", "2e-23", "3.4028235e38",
                                  "3.40282356e38", "inf"])
def test_threshold_rounds_to_the_nearest_float(tmp_path, text):
    # Tiny decimals round to a subnormal or zero like any other; only a finite decimal past
    # float's range is refused, and an explicit infinity keeps nothing.
    v = np.array([0, 1e-45, 3e-45, 1e-40, 1.1754944e-38, 1e-30, 1e-23, 2e-23, 4e-23, 1e-22, 1, 3e38, np.inf],
                 dtype=np.float32)
    v = np.concatenate([v, -v])
    samples = np.stack(np.meshgrid(v, v), axis=-1).reshape(-1, 2)
    f = tmp_path / "tiny.cf32"
    samples.astype("<f4").tofile(f)
    r = run(["-t", text, "-q", f])
    assert r.returncode == 0, r.stderr
    with np.errstate(over="ignore"):
        check_kept(r.stdout, samples, nearest_float32(text))


def test_gap_takes_any_64_bit_count(rec):
    r = run(["-t", T, "-f", "sigmf", "--gap", "18446744073709551615", rec["raw"]])
    assert r.returncode == 0, r.stderr
    got = [(a["core:sample_start"], a["core:sample_count"]) for a in json.loads(r.stdout)["annotations"]]
    assert got == runs(np.flatnonzero(kept_mask(rec["samples"], T)), 2 ** 64 - 1)
    assert len(got) == 1
