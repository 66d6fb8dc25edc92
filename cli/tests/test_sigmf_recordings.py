"""thresh-detect on SigMF archives, collections, core:offset and captures.

An archive's outputs are compared with those of the same recording as a .sigmf-meta and
.sigmf-data pair, which the other suites check against a numpy reference; the archives are written
by Python's tarfile. Times are checked against Python's datetime and exact fractions."""
import bz2
import datetime
import gzip
import io
import json
import lzma
import os
import pathlib
import subprocess
import sys
import tarfile
from fractions import Fraction

import numpy as np
import pytest

from sigmf_schema import validate_meta

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import kept_mask, runs  # noqa: E402  (the rules every front end's tests share)

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
BLOCK = 1 << 20
T = 1.0


def run(*args):
    return subprocess.run([BIN, *map(str, args)], capture_output=True, timeout=120)


def ok(*args):
    r = run(*args)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    return r.stdout


def bursts(n, spots, dtype="<f4"):
    """n samples of low noise with bursts of 2 + 2j at the (start, length) spots."""
    rng = np.random.default_rng(7)
    s = (rng.standard_normal((n, 2)) * 0.1).astype(np.float32)
    for a, k in spots:
        s[a:a + k] = 2.0
    return s.astype(dtype)


def write_pair(folder, name, meta, samples):
    (folder / f"{name}.sigmf-meta").write_text(json.dumps(meta))
    (folder / f"{name}.sigmf-data").write_bytes(samples.tobytes())
    return folder / f"{name}.sigmf-meta"


def write_archive(path, members, fmt=tarfile.PAX_FORMAT):
    """A tar at `path` of `members`, (name, bytes) pairs, in that order, by tarfile."""
    with tarfile.open(path, "w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return path


META = {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:sample_rate": 2e6},
        "captures": [{"core:sample_start": 0, "core:frequency": 433.92e6}],
        "annotations": [{"core:sample_start": 5000, "core:sample_count": 10, "core:label": "mine"}]}
# Past a span (16 MiB), so the archive's data is mapped at several offsets none of which is a page's.
N = 2 * BLOCK + 777
SPOTS = [(5000, 10), (BLOCK - 3, 6), (2 * BLOCK + 700, 77)]


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("pair")
    s = bursts(N, SPOTS)
    return {"dir": d, "meta": write_pair(d, "rec", META, s), "samples": s}


LONG = "x" * 130 + "/" + "y" * 140
ARCHIVES = [
    # (case, archive name, member base name, tar format)
    ("plain", "rec.sigmf", "rec/rec", tarfile.PAX_FORMAT),
    ("upper-case name", "ARCH.SIGMF", "rec/rec", tarfile.PAX_FORMAT),
    ("upper-case members", "Rec.Sigmf", "REC/REC", tarfile.GNU_FORMAT),
    ("long member names, pax", "long.sigmf", LONG, tarfile.PAX_FORMAT),
    ("long member names, GNU", "long.sigmf", LONG, tarfile.GNU_FORMAT),
    ("ustar", "u.sigmf", "rec/rec", tarfile.USTAR_FORMAT),
    ("non-ASCII members", "n.sigmf", "récord/é", tarfile.PAX_FORMAT),
]


@pytest.mark.parametrize("case,name,base,fmt", ARCHIVES, ids=[c[0] for c in ARCHIVES])
def test_an_archive_reads_as_its_recording_does(pair, tmp_path, case, name, base, fmt):
    meta = (pair["dir"] / "rec.sigmf-meta").read_bytes()
    data = (pair["dir"] / "rec.sigmf-data").read_bytes()
    arch = write_archive(tmp_path / name, [(base + ".sigmf-meta", meta), (base + ".sigmf-data", data)], fmt)
    # --snr-db measures the floor from samples spread over the data, read at their offsets in the tar.
    for args in (["-t", T, "-f", "csv"], ["-t", T, "-f", "events"], ["-t", T, "-f", "sigmf"],
                 ["--snr-db", "20", "-f", "events"]):
        r_arch, r_pair = run("-q", *args, arch), run("-q", *args, pair["meta"])
        assert r_arch.returncode == 0, r_arch.stderr
        assert r_arch.stdout == r_pair.stdout, args
        assert r_arch.stderr == r_pair.stderr
    rows = ok("-t", T, "-q", arch).decode().splitlines()[1:]
    s = pair["samples"]
    want = np.flatnonzero(kept_mask(s, T))
    assert [int(r.split(",")[0]) for r in rows] == want.tolist()


def test_output_onto_the_archive_is_refused(tmp_path):
    arch = write_archive(tmp_path / "a.sigmf", [("a/a.sigmf-meta", json.dumps(META).encode()),
                                                ("a/a.sigmf-data", bursts(100, []).tobytes())])
    before = arch.read_bytes()
    r = run("-t", T, "-o", arch, arch)
    assert r.returncode == 2 and b"one of the input's files" in r.stderr
    assert arch.read_bytes() == before


def good_members(n=64):
    return [("r/r.sigmf-meta", json.dumps(META).encode()), ("r/r.sigmf-data", bursts(n, []).tobytes())]


def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def collection(streams):
    return json.dumps({"collection": {"core:version": "1.2.0", "core:streams": streams}}).encode()


# (case, file name, its bytes, exit status, the whole message after "thresh-detect: ", {f}: the path)
REFUSED = [
    ("gzip by name", "r.sigmf.gz", gzip.compress(tar_bytes(good_members())), 1,
     "{f}: compressed SigMF files are not read; decompress it first"),
    ("xz by name, upper case", "R.SIGMF.XZ", lzma.compress(tar_bytes(good_members())), 1,
     "{f}: compressed SigMF files are not read; decompress it first"),
    ("gzip by magic", "r.sigmf", gzip.compress(tar_bytes(good_members())), 1,
     "{f}: the SigMF archive is compressed (gzip), which is not read; decompress it first"),
    ("bzip2 by magic", "r.SIGMF", bz2.compress(tar_bytes(good_members())), 1,
     "{f}: the SigMF archive is compressed (bzip2), which is not read; decompress it first"),
    ("xz by magic", "r.sigmf", lzma.compress(tar_bytes(good_members())), 1,
     "{f}: the SigMF archive is compressed (xz), which is not read; decompress it first"),
    ("two recordings", "two.sigmf", tar_bytes(good_members() + [("s/s.sigmf-meta", b"{}"), ("s/s.sigmf-data", b"")]), 1,
     "SigMF archive {f}: it holds 2 recordings (r/r.sigmf-meta, s/s.sigmf-meta); only an archive of one recording "
     "is read"),
    ("no recording", "none.sigmf", tar_bytes([("r/readme.txt", b"hello")]), 1,
     "SigMF archive {f}: it holds no recording (no member named *.sigmf-meta)"),
    ("empty tar", "empty.sigmf", tar_bytes([]), 1,
     "SigMF archive {f}: it holds no recording (no member named *.sigmf-meta)"),
    ("no data member", "nodata.sigmf", tar_bytes(good_members()[:1]), 1,
     "SigMF archive {f}: it holds r/r.sigmf-meta but no r/r.sigmf-data"),
    # The metadata's header at 0, its data at 512, the data member's header at 1024, its data at 1536.
    ("cut in the data", "cut.sigmf", tar_bytes(good_members())[:1536 + 100], 1,
     "SigMF archive {f}: it is cut short: a member at byte 1024 needs 512 bytes, 100 are left"),
    ("cut in a header", "cuthead.sigmf", tar_bytes(good_members())[:1024 + 100], 1,
     "SigMF archive {f}: it is cut short: its last 100 bytes are part of a header"),
    ("not a tar", "junk.sigmf", b"\x01" * 2000, 1, "SigMF archive {f}: the block at byte 0 is not a tar header"),
    ("bad metadata", "badmeta.sigmf", tar_bytes([("r/r.sigmf-meta", b"{"), ("r/r.sigmf-data", b"")]), 1,
     "SigMF metadata {f}:r/r.sigmf-meta: not valid JSON"),
    ("partial sample", "odd.sigmf", tar_bytes([good_members()[0], ("r/r.sigmf-data", b"\0" * 13)]), 1,
     "input {f}: the last 5 bytes are not a whole cf32_le sample (8 bytes)"),
    ("collection", "c.sigmf-collection", collection([{"name": "a", "hash": "0"}, {"name": "sub/b", "hash": "1"}]), 1,
     "{f}: a SigMF collection is not read as one recording; give its recordings' metadata one at a time: "
     "{d}/a.sigmf-meta {d}/sub/b.sigmf-meta"),
    ("collection, upper case", "C.SIGMF-COLLECTION", collection([{"name": "a", "hash": "0"}]), 1,
     "{f}: a SigMF collection is not read as one recording; give its recordings' metadata one at a time: "
     "{d}/a.sigmf-meta"),
    ("collection listing none", "none.sigmf-collection", collection([]), 1,
     "{f}: a SigMF collection is not read as one recording, and it lists no recordings in core:streams"),
    ("collection not JSON", "bad.sigmf-collection", b"[", 1,
     "{f}: a SigMF collection is not read as one recording (and this one is not valid JSON); give one of its "
     "recordings' .sigmf-meta instead"),
]


@pytest.mark.parametrize("case,name,contents,status,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_is_not_a_recording_is_refused_in_one_line(tmp_path, case, name, contents, status, message):
    f = tmp_path / name
    f.write_bytes(contents)
    for fmt in ("csv", "events", "sigmf"):
        r = run("-t", T, "-f", fmt, "-o", tmp_path / "out", f)
        assert r.returncode == status
        assert r.stdout == b"" and not (tmp_path / "out").exists()
        assert r.stderr.decode() == f"thresh-detect: {message.format(f=f, d=tmp_path)}\n"


def test_a_datatype_contradicting_an_archive_is_a_usage_error(tmp_path):
    f = write_archive(tmp_path / "a.sigmf", good_members())
    r = run("-t", T, "--datatype", "cu8", f)
    assert r.returncode == 2 and b"contradicts" in r.stderr and str(f).encode() in r.stderr


# --- core:offset and captures --------------------------------------------------------------------

OFFSET = 1_000_000
RATE = 2_048_000.0
START = datetime.datetime(2027, 1, 4, 20, 0, 0, 123456, tzinfo=datetime.timezone.utc)


def utc_text(t0, samples, rate):
    """t0 plus samples / rate, floored to the nanosecond, as thresh-detect writes it: by exact
    fractions and datetime, apart from the tool's integer arithmetic."""
    ns = (Fraction(samples) * 10**9 / Fraction(rate)).__floor__()
    whole = t0 + datetime.timedelta(microseconds=ns // 1000)
    frac_ns = whole.microsecond * 1000 + ns % 1000
    return whole.strftime("%Y-%m-%dT%H:%M:%S") + f".{frac_ns:09d}Z"


def test_sample_numbers_count_from_core_offset(tmp_path):
    # The burst at file sample 24000 is sample 1024000, where the recording's own annotation says.
    meta = {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:offset": OFFSET,
                       "core:sample_rate": RATE},
            "captures": [{"core:sample_start": OFFSET}],
            "annotations": [{"core:sample_start": OFFSET + 24000, "core:sample_count": 100, "core:label": "burst"}]}
    path = write_pair(tmp_path, "off", meta, bursts(50000, [(24000, 100)]))
    rows = ok("-t", T, path).decode().splitlines()
    assert rows[1].startswith(f"{OFFSET + 24000},") and rows[-1].startswith(f"{OFFSET + 24099},")
    events = [json.loads(line) for line in ok("-t", T, "-f", "events", path).splitlines()]
    assert [(e["start"], e["length"]) for e in events] == [(OFFSET + 24000, 100)]
    assert events[0]["time"] == (OFFSET + 24000) / RATE
    doc = json.loads(ok("-t", T, "-f", "sigmf", path))
    validate_meta(doc)
    assert doc["global"]["core:offset"] == OFFSET and doc["captures"] == meta["captures"]
    found = [a for a in doc["annotations"] if a["core:label"] != "burst"]
    assert [(a["core:sample_start"], a["core:sample_count"]) for a in found] == [(OFFSET + 24000, 100)]
    # The same numbers through an archive, and for a raw file of the same samples from 0.
    arch = write_archive(tmp_path / "off.sigmf", [("o/o.sigmf-meta", path.read_bytes()),
                                                   ("o/o.sigmf-data", (tmp_path / "off.sigmf-data").read_bytes())])
    assert ok("-t", T, arch) == ok("-t", T, path)
    assert ok("-t", T, tmp_path / "off.sigmf-data") == ok("-t", T, path)
    raw = tmp_path / "off.cf32"
    raw.write_bytes((tmp_path / "off.sigmf-data").read_bytes())
    assert ok("-t", T, raw).decode().splitlines()[1].startswith("24000,")


# Three captures: a burst across the first boundary, where the frequency changes, and one across the
# second, where only the time restarts; the first capture starts past core:offset.
CAPTURES = [
    {"core:sample_start": OFFSET + 10, "core:datetime": START.strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
     "core:frequency": 433.92e6},
    {"core:sample_start": OFFSET + 40000, "core:frequency": 868.3e6},
    {"core:sample_start": OFFSET + 70000, "core:datetime": "2027-01-04T21:00:00Z", "core:frequency": 868.3e6},
]
CAPTURE_SPOTS = [(0, 5), (20001, 30), (39990, 20), (69999, 2), (99000, 1000)]


@pytest.fixture(scope="module")
def captured(tmp_path_factory):
    d = tmp_path_factory.mktemp("captures")
    meta = {"global": {"core:datatype": "ci16_le", "core:version": "1.0.0", "core:offset": OFFSET,
                       "core:sample_rate": RATE},
            "captures": CAPTURES, "annotations": []}
    s = (bursts(100000, CAPTURE_SPOTS) * 8192).astype("<i2")
    return write_pair(d, "cap", meta, s), meta


def expected_runs(gap):
    """The runs of CAPTURE_SPOTS merged by `gap`, split at every capture's start, with the
    capture's datetime and frequency: (start, length, datetime or None, frequency or None)."""
    kept = sorted({OFFSET + a + i for a, k in CAPTURE_SPOTS for i in range(k)})
    starts = [c["core:sample_start"] for c in CAPTURES]
    out = []
    for a, length in runs(kept, gap, starts):
        cap = sum(1 for s in starts if s <= a) - 1  # -1: before the first capture
        c = CAPTURES[cap] if cap >= 0 else {}
        t0 = c.get("core:datetime")
        dt = None
        if t0:
            t0 = datetime.datetime.strptime(t0, "%Y-%m-%dT%H:%M:%S.%fZ" if "." in t0 else "%Y-%m-%dT%H:%M:%SZ")
            dt = utc_text(t0.replace(tzinfo=datetime.timezone.utc), a - c["core:sample_start"], RATE)
        out.append((a, length, dt, c.get("core:frequency")))
    return out


@pytest.mark.parametrize("gap", [0, 3, 100000])
def test_runs_end_at_capture_boundaries_and_carry_their_capture(captured, gap):
    path, meta = captured
    want = expected_runs(gap)
    # The burst at 39990 is cut where the second capture starts, however large the gap.
    assert any(a + n == OFFSET + 40000 for a, n, *_ in want) and OFFSET + 40000 in [r[0] for r in want]
    # ci16 bursts of 16384 + 16384j: |z| about 0.707 of full scale.
    events = [json.loads(line) for line in ok("-t", 0.5, "-f", "events", "--gap", gap, path).splitlines()]
    assert [(e["start"], e["length"], e.get("datetime"), e.get("frequency")) for e in events] == want
    doc = json.loads(ok("-t", 0.5, "-f", "sigmf", "--gap", gap, path))
    validate_meta(doc)
    assert doc["global"]["core:offset"] == OFFSET and doc["captures"] == meta["captures"]
    assert {"name": "thresh", "version": doc["global"]["core:extensions"][0]["version"], "optional": True} \
        in doc["global"]["core:extensions"]
    got = [(a["core:sample_start"], a["core:sample_count"], a.get("thresh:datetime"), a.get("thresh:frequency"))
           for a in doc["annotations"]]
    assert got == want


def test_a_time_many_samples_in_stays_exact(tmp_path):
    # 2^33 samples at a rate a double holds inexactly: float seconds would drift by microseconds.
    rate = 1e9 / 3
    meta = {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:offset": 2**33,
                       "core:sample_rate": rate},
            "captures": [{"core:sample_start": 2**33, "core:datetime": "2027-01-04T00:00:00.5Z"},
                         {"core:sample_start": 2**33 + 3}], "annotations": []}
    path = write_pair(tmp_path, "far", meta, bursts(9, [(1, 1), (2, 1), (5, 2)]))
    events = [json.loads(line) for line in ok("-t", T, "-f", "events", path).splitlines()]
    t0 = datetime.datetime(2027, 1, 4, 0, 0, 0, 500000, tzinfo=datetime.timezone.utc)
    assert [(e["start"], e["length"], e.get("datetime")) for e in events] == [
        (2**33 + 1, 2, utc_text(t0, 1, rate)), (2**33 + 5, 2, None)]


def meta_with(**changes):
    g = {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:offset": 100}
    g.update(changes.pop("glob", {}))
    return {"global": g, "captures": changes.pop("captures", [{"core:sample_start": 100}]), "annotations": []}


# (case, metadata, the message after "SigMF metadata PATH: ")
BAD_CAPTURES = [
    ("core:offset negative", meta_with(glob={"core:offset": -1}), "core:offset is not an unsigned 64-bit integer"),
    ("core:offset a fraction", meta_with(glob={"core:offset": 1.5}), "core:offset is not an unsigned 64-bit integer"),
    ("capture before core:offset", meta_with(captures=[{"core:sample_start": 0}]),
     "the capture at sample 0 starts before core:offset 100 (SigMF numbers samples from core:offset on)"),
    ("captures out of order", meta_with(captures=[{"core:sample_start": 200}, {"core:sample_start": 150}]),
     "the capture at sample 150 does not come after the one before it (captures are sorted by core:sample_start)"),
    ("capture without a start", meta_with(captures=[{"core:frequency": 1e6}]),
     "a capture has no core:sample_start that is an unsigned 64-bit integer"),
    ("datetime with an offset", meta_with(captures=[{"core:sample_start": 100, "core:datetime": "2027-01-04T20:00:00+01:00"}]),
     "the capture at sample 100: core:datetime \"2027-01-04T20:00:00+01:00\" is not a UTC time "
     "YYYY-MM-DDTHH:MM:SS[.fraction]Z of the years 1678 to 2261"),
    ("frequency a string", meta_with(captures=[{"core:sample_start": 100, "core:frequency": "433.92 MHz"}]),
     "the capture at sample 100: core:frequency is not a number"),
]


@pytest.mark.parametrize("case,meta,message", BAD_CAPTURES, ids=[c[0] for c in BAD_CAPTURES])
def test_captures_sigmf_forbids_are_refused(tmp_path, case, meta, message):
    path = write_pair(tmp_path, "bad", meta, bursts(10, []))
    r = run("-t", T, path)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode() == f"thresh-detect: SigMF metadata {path}: {message}\n"


def test_numbers_past_2_64_are_refused(tmp_path):
    meta = meta_with(glob={"core:offset": 2**64 - 5}, captures=[])
    path = write_pair(tmp_path, "wrap", meta, bursts(10, []))
    r = run("-t", T, path)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode() == (f"thresh-detect: input {tmp_path}/wrap.sigmf-data: its 10 samples numbered from "
                                 f"core:offset {2**64 - 5} on pass 2^64 - 1\n")
    # Numbers may end at 2^64 - 1, a capture starting there too.
    edge = meta_with(glob={"core:offset": 2**64 - 10}, captures=[{"core:sample_start": 2**64 - 10},
                                                                 {"core:sample_start": 2**64 - 1}])
    path = write_pair(tmp_path, "edge", edge, bursts(10, [(6, 4)]))
    rows = ok("-t", T, path).decode().splitlines()[1:]
    assert [int(r.split(",")[0]) for r in rows] == [2**64 - 4, 2**64 - 3, 2**64 - 2, 2**64 - 1]
    events = [json.loads(line) for line in ok("-t", T, "-f", "events", path).splitlines()]
    assert [(e["start"], e["length"]) for e in events] == [(2**64 - 4, 3), (2**64 - 1, 1)]
