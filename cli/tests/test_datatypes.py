"""thresh-detect on recordings stored in every complex SigMF datatype.

The oracle: convert the whole recording to cf32 here by the conversion rule (in float64, exact for
every integer type, then rounded once to float32 by numpy) and run thresh-detect on that cf32 file.
The stored recording must give the same bytes, whatever the output format, the source (raw file,
SigMF recording, standard input cut mid-sample) and the threshold option.
"""
import json
import os
import pathlib
import pty
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import convert, kept_mask  # noqa: E402  (the rules every front end's tests share)

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
SPAN_BYTES = 16 << 20  # what the tool reads and scans in one call, whatever the datatype
T = np.float32(0.75)
DATATYPES = ["cf64_le", "cf64_be", "cf32_le", "cf32_be", "ci32_le", "ci32_be", "ci16_le", "ci16_be", "ci8",
             "cu32_le", "cu32_be", "cu16_le", "cu16_be", "cu8"]
NAMES = ", ".join(DATATYPES)


def run(args, stdin=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=120)


def component_dtype(datatype):
    """The numpy dtype of one component of `datatype`, such as '>i2' for ci16_be."""
    kind, _, order = datatype.partition("_")
    return np.dtype(kind[1] + str(int(kind[2:]) // 8)).newbyteorder(">" if order == "be" else "<")


def extremes(dtype):
    """Stored components at and next to each end of the type, and around its zero."""
    if dtype.kind == "f":
        f = np.float32 if dtype.itemsize == 4 else np.float64
        tiny = np.finfo(f).smallest_subnormal
        v = [0.0, -0.0, np.inf, -np.inf, np.nan, tiny, -tiny, np.finfo(f).max, -np.finfo(f).max, 1.0, -1.0]
        if dtype.itemsize == 8:  # doubles that round to a float32 edge, or past it, or on a tie
            fmax = float(np.finfo(np.float32).max)
            v += [fmax, fmax * (1 + 2.0 ** -25), fmax * (1 + 2.0 ** -24), 1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24,
                  1e-46, 7e-46, 1e300, -1e-300, 0.1]
        return np.array(v, dtype)
    info = np.iinfo(dtype)
    mid = (int(info.max) + 1 + int(info.min)) // 2  # 0 signed, 2^(bits-1) unsigned
    v = {int(info.min), int(info.min) + 1, int(info.max) - 1, int(info.max), mid - 1, mid, mid + 1}
    if dtype.itemsize == 4:  # halfway between two float32s once scaled: ties to even
        v |= {mid + 2 ** 24 + 1, mid + 2 ** 24 + 3, mid - 2 ** 30 - 64, mid + 2 ** 30 + 192}
    return np.array(sorted(v), dtype)


def boundary_pairs(dtype, rng):
    """Samples one stored unit (one ulp for floats) either side of the threshold T: for several
    y, the smallest x >= the type's zero that is kept and the one below it, in each quadrant."""
    pairs = []
    if dtype.kind == "f":
        f = np.float32 if dtype.itemsize == 4 else np.float64
        for y in convert(rng.uniform(-0.7, 0.7, 12).astype(dtype)):
            x = np.sqrt(np.float32(T) ** 2 - np.float64(y) ** 2).astype(np.float32)
            while kept_mask(np.array([[x, y]]), T)[0]:
                x = np.nextafter(x, np.float32(0))
            while not kept_mask(np.array([[x, y]]), T)[0]:
                x = np.nextafter(x, np.float32(1))
            below = np.nextafter(x, np.float32(0))
            xs = [below, x]
            if f is np.float64:  # doubles just either side of the midpoint of the two floats
                m = (np.float64(below) + np.float64(x)) / 2
                xs += [np.nextafter(m, -1.0), np.nextafter(m, 2.0)]
            pairs += [(sx * v, sy * y) for v in xs for sx in (1, -1) for sy in (1, -1)]
        return np.array(pairs, dtype)
    info = np.iinfo(dtype)
    bits = 8 * dtype.itemsize
    zero = 0 if dtype.kind == "i" else 2 ** (bits - 1)  # the smallest stored value at or above 0.0
    ys = [zero] + [int(v) for v in rng.integers(zero - 2 ** (bits - 2), zero + 2 ** (bits - 2), 9)]
    for y in ys:
        yf = convert(np.array([y], dtype))[0]
        lo, hi = zero, int(info.max)  # kept(hi) holds: full scale is past 0.75
        while hi - lo > 1:
            m = (lo + hi) // 2
            if kept_mask(np.array([[convert(np.array([m], dtype))[0], yf]]), T)[0]:
                hi = m
            else:
                lo = m
        mirror = lambda v: 2 * zero - 1 - v if dtype.kind == "u" else -v  # the same magnitude, negated
        for x in (lo, hi):
            pairs += [(x, y), (mirror(x), y), (y, mirror(x)), (mirror(y), x)]
    return np.array(pairs, dtype)


def make_stored(datatype, seed):
    """(n, 2) stored components, n an odd count past one span: noise that keeps about 0.1%, the
    whole range at random, the type's extremes and the threshold's neighbours, some of them at the
    ends and at the span boundary."""
    dtype = component_dtype(datatype)
    span = SPAN_BYTES // (2 * dtype.itemsize)
    n = span + 4099
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, 2)) * 0.2
    if dtype.kind == "f":
        s = g.astype(dtype)
        spread = rng.integers(0, 2 ** (8 * dtype.itemsize), (20000, 2), dtype=np.uint64,
                              endpoint=False).astype(f"u{dtype.itemsize}").view(dtype.newbyteorder("="))
        s[rng.choice(n, 20000, replace=False)] = spread.astype(dtype)
    else:
        info = np.iinfo(dtype)
        bits = 8 * dtype.itemsize
        offset = 0 if dtype.kind == "i" else 2 ** (bits - 1)
        s = np.clip(np.round(g * 2.0 ** (bits - 1)) + offset, int(info.min), int(info.max)).astype(dtype)
        s[rng.choice(n, 20000, replace=False)] = rng.integers(int(info.min), int(info.max), (20000, 2),
                                                              endpoint=True, dtype=np.int64)
    ext = extremes(dtype)
    grid = np.stack(np.meshgrid(ext, ext), axis=-1).reshape(-1, 2)
    a = len(grid) // 2
    b = len(grid) // 4
    c = len(grid) - a - b
    spots = np.concatenate([np.arange(a), span - b // 2 + np.arange(b), n - c + np.arange(c)])
    s[spots] = grid
    pairs = boundary_pairs(dtype, rng)
    s[rng.choice(np.setdiff1d(np.arange(n), spots), len(pairs), replace=False)] = pairs
    return s


@pytest.fixture(scope="module", params=DATATYPES)
def rec(request, tmp_path_factory):
    """A recording stored as the datatype (no telling extension) and its cf32 conversion."""
    datatype = request.param
    d = tmp_path_factory.mktemp(datatype)
    stored = make_stored(datatype, DATATYPES.index(datatype))
    floats = convert(stored)
    raw = d / "rec.bin"
    raw.write_bytes(stored.tobytes())
    oracle = d / "oracle.cf32"
    oracle.write_bytes(floats.astype("<f4").tobytes())
    (d / "rec.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": datatype, "core:version": "1.0.0", "core:sample_rate": 1e6},
        "captures": [{"core:sample_start": 0}]}))
    os.link(raw, d / "rec.sigmf-data")
    yield {"datatype": datatype, "raw": raw, "oracle": oracle, "floats": floats, "meta": d / "rec.sigmf-meta",
           "n": len(stored), "oracle runs": {}}
    for p in d.iterdir():
        p.unlink()


def same_as_oracle(rec, args, source="raw"):
    """Runs the stored recording from `source` and the cf32 oracle with `args`; returns both
    results. The oracle runs with the default method and threads, each once per recording."""
    oracle_args = [a for k, a in enumerate(args) if a not in ("-m", "-j") and args[k - 1] not in ("-m", "-j")]
    if source == "raw":
        got = run([*args, "--datatype", rec["datatype"], rec["raw"]])
    elif source == "sigmf":
        got = run([*args, rec["meta"]])
        if "events" in args:  # the recording's rate gives each event its time
            oracle_args += ["--rate", "1e6"]
    else:
        got = run([*args, "--datatype", rec["datatype"], "-"], stdin=rec["raw"].read_bytes())
    # Through standard input too, where --snr-db measures the first samples.
    key = (source == "stdin", *map(str, oracle_args))
    if key not in rec["oracle runs"]:
        rec["oracle runs"][key] = (run([*oracle_args, "-"], stdin=rec["oracle"].read_bytes()) if key[0]
                                   else run([*oracle_args, rec["oracle"]]))
    want = rec["oracle runs"][key]
    assert got.returncode == 0 and want.returncode == 0, (got.stderr, want.stderr)
    return got, want


# (source, options): each datatype runs every row, methods and thread counts spread across them.
CASES = [
    ("raw", ["-t", T, "-m", "staged", "-j", 2]),
    ("raw", ["-t", T, "-m", "two-pass", "-j", 1]),
    ("sigmf", ["-t", T, "-j", 3]),
    ("stdin", ["-t", T, "-m", "two-pass", "-j", 2]),
    ("raw", ["-t", T, "-f", "events", "--gap", 3]),
    ("stdin", ["-t", T, "-f", "events", "-m", "two-pass"]),
    ("raw", ["--snr-db", 9]),
    ("stdin", ["--snr-db", 9, "-f", "events"]),
    ("raw", ["--threshold-db", -2.5, "-j", 1]),
    ("raw", ["--pfa", 1e-3, "--floor-window", 65536]),
    ("stdin", ["--pfa", 1e-3, "-f", "events", "--floor-window", 8192]),
]


@pytest.mark.parametrize("source,args", CASES, ids=[f"{s}{' '.join(map(str, a))}" for s, a in CASES])
def test_same_bytes_as_the_converted_recording(rec, source, args):
    got, want = same_as_oracle(rec, args, source)
    assert got.stdout == want.stdout
    assert got.stderr == want.stderr  # --snr-db's floor and threshold line
    assert len(got.stdout) > 1000


def test_csv_is_the_reference_mask(rec):
    """The oracle itself, checked against numpy: the kept numbers and their converted values."""
    got = run(["-t", T, "--datatype", rec["datatype"], rec["raw"]])
    assert got.returncode == 0, got.stderr
    rows = [line.split(",") for line in got.stdout.decode().splitlines()[1:]]
    want = np.flatnonzero(kept_mask(rec["floats"], T))
    assert 1000 < want.size < rec["n"] // 50
    np.testing.assert_array_equal(np.array([int(r[0]) for r in rows]), want)
    values = np.array([[float(r[1]), float(r[2])] for r in rows]).astype(np.float32)
    np.testing.assert_array_equal(values.view(np.uint32), rec["floats"][want].view(np.uint32))


def test_sigmf_output_names_the_stored_datatype(rec):
    for source in ("raw", "sigmf"):
        got, want = same_as_oracle(rec, ["-t", T, "-f", "sigmf", "--gap", 10], source)
        g, w = json.loads(got.stdout), json.loads(want.stdout)
        assert g["global"]["core:datatype"] == rec["datatype"]  # the annotations count stored samples
        assert g["annotations"] == w["annotations"] and len(g["annotations"]) > 100


def test_stdin_cut_mid_sample_carries_the_rest(rec):
    """Pieces that end inside a sample, each handed over after a pause: the cut sample's bytes
    wait for the rest."""
    data = rec["raw"].read_bytes()
    size = len(data) // rec["n"]
    cuts = sorted({0, size * 1000 + 1, size * 5000 - 1, SPAN_BYTES - size // 2, len(data)})
    p = subprocess.Popen([BIN, "-t", str(T), "--datatype", rec["datatype"], "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = []
    drain = threading.Thread(target=lambda: out.append(p.stdout.read()))  # the output never blocks the tool
    drain.start()
    for a, b in zip(cuts, cuts[1:]):
        p.stdin.write(data[a:b])
        p.stdin.flush()
        time.sleep(0.1)  # longer than the tool's pause, so what arrived is scanned
    p.stdin.close()
    drain.join(timeout=60)
    assert p.wait(timeout=60) == 0, p.stderr.read()
    assert out[0] == run(["-t", T, rec["oracle"]]).stdout


@pytest.mark.parametrize("args", [["-t", 0.5], ["-t", 0.5, "-f", "sigmf", "--gap", 3]], ids=["csv", "sigmf"])
def test_more_kept_than_the_output_holds_at_once(tmp_path, args):
    """A cu8 span keeping more samples than the tool's output arrays hold (two blocks' worth):
    the scan resumes after the last one handed on, and runs straddling that point stay whole."""
    n = SPAN_BYTES // 2 + 3
    kept = np.zeros(n, bool)
    kept[::4] = True
    kept[3_000_001:3_500_000] = True
    assert kept[: SPAN_BYTES // 2].sum() > 2 << 20
    stored = np.where(kept[:, None], np.uint8(255), np.array([127, 128], np.uint8)).astype(np.uint8)
    (tmp_path / "many.cu8").write_bytes(stored.tobytes())
    convert(stored).astype("<f4").tofile(tmp_path / "many.cf32")
    got, want = run([*args, tmp_path / "many.cu8"]), run([*args, tmp_path / "many.cf32"])
    assert got.returncode == 0 and want.returncode == 0, (got.stderr, want.stderr)
    if "sigmf" in args:
        got, want = json.loads(got.stdout)["annotations"], json.loads(want.stdout)["annotations"]
        assert [(a["core:sample_start"], a["core:sample_count"]) for a in got] == [(0, np.flatnonzero(kept)[-1] + 1)]
    else:
        assert got.stdout.count(b"\n") == kept.sum() + 1
        got, want = got.stdout, want.stdout
    assert got == want


def test_progress_counts_stored_bytes(rec):
    """The progress line on a terminal reaches the file's size in stored bytes."""
    master, slave = pty.openpty()
    p = subprocess.Popen([BIN, "-t", str(T), "-o", "/dev/null", "--datatype", rec["datatype"], str(rec["raw"])],
                         stderr=slave)
    os.close(slave)
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    assert p.wait(timeout=60) == 0
    draws = re.findall(rb"\] +([0-9.]+)%  ([0-9.]+) GiB", text)
    assert draws and draws[-1] == (b"100.0", f"{rec['raw'].stat().st_size / 2 ** 30:.2f}".encode())


# File names and what each reads as without --datatype.
EXTENSIONS = [("a.cu8", "cu8"), ("A.CU8", "cu8"), ("a.cs8", "ci8"), ("a.cs16", "ci16_le"), ("a.cf32", "cf32_le"),
              ("a.cfile", "cf32_le"), ("a.bin", "cf32_le"), ("a", "cf32_le"), ("a.cu8.raw", "cf32_le"),
              ("a.cs16x", "cf32_le")]


@pytest.mark.parametrize("name,datatype", EXTENSIONS, ids=[e[0] for e in EXTENSIONS])
def test_the_extension_picks_the_datatype(tmp_path, name, datatype):
    # Random bytes read differently by every datatype, 64 samples of the largest one.
    data = np.random.default_rng(len(name)).integers(0, 256, 1024, dtype=np.uint8).tobytes()
    f = tmp_path / name
    f.write_bytes(data)
    (tmp_path / "same").write_bytes(data)
    got = run(["-t", 0.5, f])
    assert got.returncode == 0, got.stderr
    assert got.stdout == run(["-t", 0.5, "--datatype", datatype, tmp_path / "same"]).stdout
    assert got.stdout.count(b"\n") > 50
    # --datatype wins over the extension.
    other = "ci16_be" if datatype != "ci16_be" else "cu8"
    assert run(["-t", 0.5, "--datatype", other, f]).stdout == run(["-t", 0.5, "--datatype", other,
                                                                    tmp_path / "same"]).stdout


def test_standard_input_is_cf32_without_datatype(tmp_path):
    data = np.array([[0.4, 0.4], [0.9, 0.0]], "<f4").tobytes()
    assert run(["-t", 0.6, "-"], stdin=data).stdout == b"sample,x,y\n1,0.9,0\n"
    (tmp_path / "same.cu8").write_bytes(data)
    assert run(["-t", 0.6, "--datatype", "cu8", "-"], stdin=data).stdout == run(["-t", 0.6, tmp_path / "same.cu8"]).stdout


@pytest.mark.parametrize("db", ["0", "-6.0206", "-2.5", "13", "-120", "-1000", "770", "0x1p-3", "-0"])
def test_threshold_db_is_ten_to_the_db_over_twenty(tmp_path, db):
    v = np.array([0, 1e-45, 1e-40, 1e-30, 1e-6, 0.1, 0.25, 0.5, 0.5011872, 0.75, 0.9, 1, 1.0000001, 4.466836,
                  4.4668365, 10, 1e38, 3.1622776e38, 3.1622778e38, 3.4e38, np.inf], np.float32)
    samples = np.stack(np.meshgrid(v, -v), axis=-1).reshape(-1, 2)
    f = tmp_path / "grid.cf32"
    samples.astype("<f4").tofile(f)
    d = float.fromhex(db) if "0x" in db else float(db)
    t = np.float32(10.0 ** (d / 20))
    got = run(["--threshold-db", db, f])
    assert got.returncode == 0, got.stderr
    assert got.stdout == run(["-t", float(t).hex(), f]).stdout
    assert got.stdout.count(b"\n") - 1 == np.count_nonzero(kept_mask(samples, t))


def write_sigmf(d, name, datatype, data):
    (d / f"{name}.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": datatype, "core:version": "1.0.0"}, "captures": []}))
    (d / f"{name}.sigmf-data").write_bytes(data)
    return d / f"{name}.sigmf-meta"


# (name, arguments with {d} for the folder, standard input, exit status, the whole message)
ERRORS = [
    ("unknown datatype", ["-t", 1, "--datatype", "cf32", "{d}/ok.cu8"], None, 2,
     f'--datatype: datatype "cf32" is not read (datatypes read: {NAMES})'),
    ("datatype in capitals", ["-t", 1, "--datatype", "CU8", "{d}/ok.cu8"], None, 2,
     f'--datatype: datatype "CU8" is not read (datatypes read: {NAMES})'),
    ("empty datatype", ["-t", 1, "--datatype", "", "-"], b"", 2, f'--datatype: datatype "" is not read (datatypes read: {NAMES})'),
    ("real datatype", ["-t", 1, "--datatype", "rf32_le", "{d}/ok.cu8"], None, 2,
     '--datatype: datatype "rf32_le" is real (only complex recordings are read)'),
    ("real 8-bit datatype", ["-t", 1, "--datatype", "ru8", "-"], b"", 2,
     '--datatype: datatype "ru8" is real (only complex recordings are read)'),
    ("datatype contradicts the recording", ["-t", 1, "--datatype", "ci16_le", "{d}/cu8.sigmf-meta"], None, 2,
     '--datatype: datatype "ci16_le" contradicts the core:datatype "cu8" of {d}/cu8.sigmf-meta'),
    ("datatype contradicts, by its data", ["-t", 1, "--datatype", "cf32_le", "{d}/cu8.sigmf-data"], None, 2,
     '--datatype: datatype "cf32_le" contradicts the core:datatype "cu8" of {d}/cu8.sigmf-meta'),
    ("datatype holding a NUL", ["-t", 1, "{d}/nul.sigmf-meta"], None, 1,
     f'SigMF metadata {{d}}/nul.sigmf-meta: core:datatype "cu8\\u0000" is not read (datatypes read: {NAMES})'),
    ("partial cu8 file", ["-t", 1, "{d}/odd.cu8"], None, 1,
     "input {d}/odd.cu8: the last byte is not a whole cu8 sample (2 bytes)"),
    ("partial ci16 file", ["-t", 1, "{d}/odd.cs16"], None, 1,
     "input {d}/odd.cs16: the last 3 bytes are not a whole ci16_le sample (4 bytes)"),
    ("partial cf64 file", ["-t", 1, "--datatype", "cf64_be", "{d}/odd.cs16"], None, 1,
     "input {d}/odd.cs16: the last 11 bytes are not a whole cf64_be sample (16 bytes)"),
    ("partial cu32 on stdin", ["-t", 1, "--datatype", "cu32_be", "-"], b"\0" * (SPAN_BYTES + 8 * 3 + 5), 1,
     "standard input: the last 5 bytes are not a whole cu32_be sample (8 bytes)"),
    ("partial cu8 on stdin", ["-t", 1, "--datatype", "cu8", "-"], b"\0" * 7, 1,
     "standard input: the last byte is not a whole cu8 sample (2 bytes)"),
    ("partial ci16_be in SigMF", ["-t", 1, "{d}/short.sigmf-meta"], None, 1,
     "input {d}/short.sigmf-data: the last 2 bytes are not a whole ci16_be sample (4 bytes)"),
    ("threshold-db not a number", ["--threshold-db", "loud", "{d}/ok.cu8"], None, 2,
     '--threshold-db: "loud" is not a number of dB'),
    ("threshold-db NaN", ["--threshold-db", "nan", "{d}/ok.cu8"], None, 2, '--threshold-db: "nan" is not a number of dB'),
    ("threshold-db infinite", ["--threshold-db", "inf", "{d}/ok.cu8"], None, 2,
     '--threshold-db: "inf" is not a number of dB'),
    ("threshold-db with a unit", ["--threshold-db", "-3dB", "{d}/ok.cu8"], None, 2,
     '--threshold-db: "-3dB" is not a number of dB'),
    ("threshold-db past float", ["--threshold-db", "771", "{d}/ok.cu8"], None, 2,
     "--threshold-db: 771 dB gives a threshold outside float's range (largest 3.4028235e+38)"),
    ("threshold-db past double", ["--threshold-db", "1e10", "{d}/ok.cu8"], None, 2,
     "--threshold-db: 1e10 dB gives a threshold outside float's range (largest 3.4028235e+38)"),
    ("threshold-db and threshold", ["--threshold-db", -3, "-t", 1, "{d}/ok.cu8"], None, 2,
     "--threshold excludes --threshold-db (see --help)"),
    ("threshold-db and snr-db", ["--threshold-db", -3, "--snr-db", 3, "{d}/ok.cu8"], None, 2,
     "--threshold-db excludes --snr-db (see --help)"),
    ("no threshold at all", ["{d}/ok.cu8"], None, 2, "--threshold, --threshold-db, --snr-db, --pfa or --false-alarms is required (see --help)"),
]


@pytest.mark.parametrize("name,args,stdin,status,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_are_one_exact_line(tmp_path, name, args, stdin, status, message):
    d = tmp_path / "in"
    d.mkdir()
    (d / "ok.cu8").write_bytes(b"\0" * 64)
    (d / "odd.cu8").write_bytes(b"\0" * 65)
    (d / "odd.cs16").write_bytes(b"\0" * 27)
    write_sigmf(d, "cu8", "cu8", b"\0" * 64)
    write_sigmf(d, "short", "ci16_be", b"\0" * 26)
    write_sigmf(d, "nul", "cu8\0", b"\0" * 64)
    out = tmp_path / "out.csv"
    r = run([str(a).format(d=d) for a in args] + ["-o", out], stdin=stdin)
    assert (r.returncode, r.stderr.decode()) == (status, f"thresh-detect: {message.format(d=d)}\n")
    assert not out.exists() and r.stdout == b""


def test_datatype_agreeing_with_the_recording_is_taken(tmp_path):
    meta = write_sigmf(tmp_path, "rec", "cu8", bytes([255, 0, 128, 128]))
    for args in ([], ["--datatype", "cu8"]):
        r = run(["-t", 0.5, *args, meta])
        assert (r.returncode, r.stdout) == (0, b"sample,x,y\n0,0.99609375,-0.99609375\n")


def test_help_states_the_conversion_and_the_extensions():
    text = " ".join(run(["--help"]).stdout.decode().split())
    for words in ["(v - offset) * 2^-(bits-1)", "2^(bits-1) - 1/2", "byte-swapped", "cf64 is rounded",
                  ".cu8 cu8, .cs8 ci8, .cs16 ci16_le, .cf32 and .cfile cf32_le", "--threshold-db", NAMES]:
        assert words in text, words
