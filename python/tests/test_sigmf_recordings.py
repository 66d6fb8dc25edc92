"""SigMF archives and core:offset in the Python package: thresh.dask.from_recording and
python3 -m thresh plot read an archive's data where it lies in the tar (archives written by
Python's tarfile) and number samples as SigMF does, from core:offset on; what is not one
recording is refused in the line thresh-detect prints."""

import bz2
import gzip
import io
import json
import os
import subprocess
import tarfile

import dask
import numpy as np
import pytest

import thresh
import thresh.dask
from thresh import plot
from thresh.__main__ import main
from thresh.recording import open_recording

DETECT = os.environ.get("THRESH_DETECT")
OFFSET = 1_000_000
N = 70_000
SPOTS = [(0, 3), (24_000, 100), (69_990, 10)]


def samples():
    rng = np.random.default_rng(3)
    z = ((rng.standard_normal(N) + 1j * rng.standard_normal(N)) * 0.05).astype(np.complex64)
    for a, k in SPOTS:
        z[a:a + k] = 1.5
    return z


def meta_doc(offset=OFFSET):
    return {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:offset": offset,
                       "core:sample_rate": 1e6},
            "captures": [{"core:sample_start": offset, "core:frequency": 1e8}],
            "annotations": [{"core:sample_start": offset + 24_000, "core:sample_count": 100, "core:label": "burst"}]}


def tar_of(members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def recording_members(base="rec/rec", offset=OFFSET):
    return [(base + ".sigmf-meta", json.dumps(meta_doc(offset)).encode()),
            (base + ".sigmf-data", samples().astype("<c8").tobytes())]


LONG = "l" * 120 + "/" + "m" * 150
ARCHIVES = [
    ("pax", "rec.sigmf", "rec/rec", tarfile.PAX_FORMAT),
    ("upper case", "ARCH.SIGMF", "REC/REC", tarfile.PAX_FORMAT),
    ("GNU long names", "long.Sigmf", LONG, tarfile.GNU_FORMAT),
    ("pax long names", "long.sigmf", LONG, tarfile.PAX_FORMAT),
]


@pytest.mark.parametrize("case, name, base, fmt", ARCHIVES, ids=[c[0] for c in ARCHIVES])
@pytest.mark.parametrize("chunk", [4096, 10_007])
def test_from_recording_reads_an_archive_in_place_numbered_from_core_offset(tmp_path, case, name, base, fmt, chunk):
    path = tmp_path / name
    path.write_bytes(tar_of(recording_members(base), fmt))
    rec = open_recording(path)
    assert (rec.kind, rec.core_offset, rec.samples, rec.data_path) == ("archive", OFFSET, N, str(path))
    with tarfile.open(path) as t:  # the independent reader's view of where the data lies
        assert rec.data_offset == t.getmember(base + ".sigmf-data").offset_data
    x = thresh.dask.from_recording(path, chunk)
    z = samples()
    assert np.array_equal(x.compute(), z)
    values, indices = dask.compute(*thresh.dask.detect(x, 1.0))
    want_values, want = thresh.detect(z, 1.0, first=OFFSET)
    assert np.array_equal(indices, want) and np.array_equal(values, want_values)
    assert indices[0] == OFFSET and OFFSET + 24_000 in indices  # where the recording's annotation is


def test_detect_numbers_other_arrays_from_first_or_zero(tmp_path):
    path = tmp_path / "r.sigmf"
    path.write_bytes(tar_of(recording_members()))
    x = thresh.dask.from_recording(path, 5000)
    _, own = dask.compute(*thresh.dask.detect(x, 1.0))
    _, sliced = dask.compute(*thresh.dask.detect(x[24_000:], 1.0))  # an array of its own: from 0
    _, given = dask.compute(*thresh.dask.detect(x[24_000:], 1.0, first=OFFSET + 24_000))
    assert sliced[0] == 0 and np.array_equal(given, own[own >= OFFSET + 24_000])
    for bad in (-1, 1.5, True, 2**63 - 10):
        with pytest.raises(ValueError, match="first"):
            thresh.dask.detect(x, 1.0, first=bad)


def collection(names):
    return json.dumps({"collection": {"core:version": "1.2.0",
                                      "core:streams": [{"name": n, "hash": "0"} for n in names]}}).encode()


# (case, file name, its bytes, the message after the path, or the whole message with {f})
REFUSED = [
    ("compressed by name", "r.sigmf.gz", gzip.compress(tar_of(recording_members())),
     "{f}: compressed SigMF files are not read; decompress it first"),
    ("compressed by magic", "r.sigmf", bz2.compress(tar_of(recording_members())),
     "{f}: the SigMF archive is compressed (bzip2), which is not read; decompress it first"),
    ("two recordings", "two.sigmf", tar_of(recording_members("a/a") + recording_members("b/b")),
     "SigMF archive {f}: it holds 2 recordings (a/a.sigmf-meta, b/b.sigmf-meta); only an archive of one "
     "recording is read"),
    ("none", "none.sigmf", tar_of([("x.txt", b"x")]), "SigMF archive {f}: it holds no recording (no member named "
     "*.sigmf-meta)"),
    ("cut short", "cut.sigmf", tar_of(recording_members())[:5000],
     "SigMF archive {f}: it is cut short: a member at byte 1024 needs 560000 bytes, 3464 are left"),
    ("collection", "c.sigmf-collection", collection(["a", "b"]),
     "{f}: a SigMF collection is not read as one recording; give its recordings' metadata one at a time: "
     "{d}/a.sigmf-meta {d}/b.sigmf-meta"),
    ("capture before core:offset", "early.sigmf",
     tar_of([("e/e.sigmf-meta", json.dumps({**meta_doc(), "captures": [{"core:sample_start": 5}]}).encode()),
             ("e/e.sigmf-data", b"")]),
     "SigMF metadata {f}:e/e.sigmf-meta: the capture at sample 5 starts before core:offset 1000000 (SigMF "
     "numbers samples from core:offset on)"),
]


@pytest.mark.parametrize("case, name, contents, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_is_not_one_recording_is_refused_as_thresh_detect_refuses_it(tmp_path, case, name, contents, message):
    path = tmp_path / name
    path.write_bytes(contents)
    want = message.format(f=path, d=tmp_path)
    with pytest.raises(ValueError) as e:
        thresh.dask.from_recording(path)
    assert str(e.value) == want
    assert main(["plot", str(path), "-t", "1", "-o", str(tmp_path / "p.png")]) == 1
    assert not (tmp_path / "p.png").exists()
    if DETECT:
        r = subprocess.run([DETECT, "-t", "1", str(path)], capture_output=True, timeout=60)
        assert (r.returncode, r.stderr.decode()) == (1, f"thresh-detect: {want}\n")


def test_plot_scans_an_archive_in_sigmf_numbers(tmp_path):
    path = tmp_path / "ARCH.SIGMF"
    path.write_bytes(tar_of(recording_members()))
    rec = open_recording(path)
    ov = plot.scan(rec.data_path, 20_000, 10_000, 1.0, 50, read=3000, samples=rec.samples, datatype=rec.datatype,
                   offset=rec.data_offset, number=rec.core_offset)
    assert ov.edges[0] == OFFSET + 20_000 and ov.edges[-1] == OFFSET + 30_000 and ov.runs == 1
    # The kept column is the one holding sample 1024000, where the recording's own annotation is.
    assert np.flatnonzero(ov.kept).tolist() == [int(np.searchsorted(ov.edges, OFFSET + 24_000, "right")) - 1]
    raw = tmp_path / "same.cf32"
    raw.write_bytes(samples().astype("<c8").tobytes())
    flat = plot.scan(str(raw), 20_000, 10_000, 1.0, 50, read=3000)
    assert np.array_equal(flat.peak, ov.peak) and np.array_equal(flat.edges + OFFSET, ov.edges)


# (arguments after the archive, exit status, a part of the one line on stderr)
PLOT_STARTS = [
    ([], 0, ""),
    (["--start", str(OFFSET + 24_000), "--count", "500"], 0, ""),
    (["--start", str(OFFSET - 1)], 2, f"--start {OFFSET - 1} is before the first sample of {{f}}, numbered {OFFSET}"),
    (["--start", str(OFFSET + N)], 2, f"--start {OFFSET + N} is past the end of {{f}} (samples {OFFSET} to "
                                      f"{OFFSET + N - 1})"),
]


@pytest.mark.parametrize("args, status, words", PLOT_STARTS)
def test_plot_start_counts_from_core_offset(tmp_path, capsys, args, status, words):
    path = tmp_path / "rec.sigmf"
    path.write_bytes(tar_of(recording_members()))
    out = tmp_path / "p.png"
    assert main(["plot", str(path), "-t", "1", "-o", str(out), *args]) == status
    assert out.exists() == (status == 0)
    assert words.format(f=path) in capsys.readouterr().err


@pytest.mark.parametrize("read", [1000, 24_050, 24_000])  # the capture's start inside a read, or at its edge
def test_plot_counts_a_run_across_a_capture_start_as_two(tmp_path, read):
    doc = meta_doc()
    doc["captures"].append({"core:sample_start": OFFSET + 24_050, "core:frequency": 2e8})
    path = tmp_path / "two.sigmf"
    path.write_bytes(tar_of([("t/t.sigmf-meta", json.dumps(doc).encode()),
                             ("t/t.sigmf-data", samples().astype("<c8").tobytes())]))
    rec = open_recording(path)
    starts = [c.sample_start for c in rec.captures]
    ov = plot.scan(rec.data_path, 0, N, 1.0, 70, read=read, samples=rec.samples, datatype=rec.datatype,
                   offset=rec.data_offset, number=rec.core_offset, boundaries=starts)
    assert ov.runs == len(SPOTS) + 1
    if DETECT:  # the runs thresh-detect reports of the same archive
        r = subprocess.run([DETECT, "-t", "1", "-f", "events", str(path)], capture_output=True, timeout=60)
        assert len(r.stdout.splitlines()) == ov.runs
