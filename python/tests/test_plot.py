"""python3 -m thresh plot: the blockwise envelope against a direct one, the picture it writes,
and its failures (exit status, one line, nothing left behind)."""

import os
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest

import thresh
from recordings import write_raw, write_sigmf
from thresh import plot
from thresh.__main__ import main, parse_threshold


def direct(z, first, count, threshold, columns):
    """The overview computed column by column, reading everything at once."""
    columns = min(columns, count)
    edges = first + (np.arange(columns + 1) * count) // columns
    with np.errstate(over="ignore"):
        mag = np.abs(z)
    peak = [np.fmax.reduce(mag[a:b], initial=0) for a, b in zip(edges[:-1], edges[1:])]  # NaN alone: 0
    mean = [np.where(np.isnan(mag[a:b]), 0, mag[a:b]).astype(np.float64).mean() for a, b in zip(edges[:-1], edges[1:])]
    _, idx = thresh.detect(np.ascontiguousarray(z[first:first + count]), threshold)
    kept = np.zeros(columns, bool)
    kept[np.searchsorted(edges, idx + first, "right") - 1] = True
    return edges, np.float32(peak), np.array(mean), kept, thresh.runs(idx)[0].size


@pytest.mark.filterwarnings("error")  # nothing printed for NaN or overflowing samples
@pytest.mark.parametrize("first, count, columns, read", [
    (0, 5000, 7, 64),        # wide columns spanning many reads
    (13, 4000, 997, 97),     # columns and reads off each other's grid
    (4990, 10, 100, 3),      # fewer samples than columns: one sample each
    (0, 5000, 5000, 5000),   # one read
])
def test_scan_matches_direct(tmp_path, first, count, columns, read):
    rng = np.random.default_rng(read)
    z = ((rng.standard_normal(5000) + 1j * rng.standard_normal(5000)) * 0.1).astype(np.complex64)
    z[[100, 2500, 4999]] = [3, np.nan, 1j]      # lone spikes must survive the decimation
    z[96:1004] = 2                              # a run across many reads
    z[1500] = complex(np.nan, 5)
    z[[3000, 3500]] = [complex(np.inf, 0), complex(3.4e38, -3.4e38)]  # |z| infinite, or past float32
    path = write_raw(tmp_path / "x.cf32", z)
    got = plot.scan(path, first, count, 0.5, columns, read=read)
    edges, peak, mean, kept, runs = direct(z, first, count, 0.5, columns)
    assert np.array_equal(got.edges, edges)
    assert np.array_equal(got.peak, peak)
    assert np.allclose(got.mean, mean, rtol=1e-12)
    assert np.array_equal(got.kept, kept) and got.runs == runs


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("name, datatype", [("x.cu8", None), ("x.bin", "cu8"), ("x.cs16", None),
                                            ("x.raw", "ci32_be"), ("x.cfile", "cf64_be")])
def test_scan_reads_stored_samples(tmp_path, name, datatype):
    """The envelope and the kept columns of stored samples are those of the samples converted
    by the rule (numpy's conversion, test_formats.oracle): the extension or --datatype decides."""
    from test_formats import as_dtype, make_samples, oracle, parts
    dtype = {"x.cu8": "u1", "x.bin": "u1", "x.cs16": "<i2", "x.raw": ">i4", "x.cfile": ">c16"}[name]
    stored = as_dtype(make_samples(parts(dtype), 5001, 0.5), dtype)
    stored.tofile(tmp_path / name)
    rec = thresh.recording.open_recording(tmp_path / name, datatype)
    assert rec.samples == 5001 and rec.datatype == thresh._thresh._datatype(stored.dtype)
    with np.errstate(over="ignore"):
        z = oracle(stored)
    got = plot.scan(rec.data_path, 3, 4990, 0.5, 333, read=1000, datatype=rec.datatype)
    edges, peak, mean, kept, runs = direct(z, 3, 4990, 0.5, 333)
    assert np.array_equal(got.edges, edges) and np.array_equal(got.peak, peak)
    assert np.allclose(got.mean, mean, rtol=1e-12)
    assert np.array_equal(got.kept, kept) and got.runs == runs


def test_plot_draws_a_cu8_file(tmp_path, capsys):
    """An rtl_sdr recording by its extension, and the same bytes named by --datatype."""
    pytest.importorskip("matplotlib")
    u = np.full((20000, 2), 128, np.uint8)
    u[5000:5003] = 255  # (0.996, 0.996): kept at 1.0
    u.tofile(tmp_path / "rec.cu8")
    u.tofile(tmp_path / "rec.dat")
    for path, extra in (("rec.cu8", []), ("rec.dat", ["--datatype", "cu8"])):
        out = tmp_path / (path + ".png")
        assert main(["plot", str(tmp_path / path), "-t", "1", "-o", str(out), *extra]) == 0
        assert capsys.readouterr().err == ""
        assert orange_columns(out, 0.85).size > 0
    # Read as cf32 by default, the same bytes keep nothing: 0x80808080 is a tiny negative float.
    out = tmp_path / "as_cf32.png"
    assert main(["plot", str(tmp_path / "rec.dat"), "-t", "1", "-o", str(out)]) == 0
    assert orange_columns(out, 0.85).size == 0


# Runs `plot` on a raw file of `samples` samples that is cut to `keep` bytes by the scan's
# first thresh.detect() call, after the read that it checks: a mapped read would find its
# pages gone (SIGBUS) there.
SHRINK_DURING_SCAN = """
import os, sys
import thresh
from thresh.__main__ import main
path, keep, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
detect = thresh.detect
def cutting(z, t, start=0):
    if os.path.getsize(path) > keep:
        os.truncate(path, keep)
    return detect(z, t, start=start)
thresh.detect = cutting
sys.exit(main(["plot", path, "-t", "1", "-o", out] + sys.argv[4:]))
"""


def test_plot_refuses_a_fifo_recording(tmp_path):
    """A recording is read from a regular file; a FIFO is refused at once, not waited on."""
    fifo = tmp_path / "x.cf32"
    os.mkfifo(fifo)
    r = run_module("-m", "thresh", "plot", str(fifo), "-t", "1", "-o", str(tmp_path / "o.png"), timeout=30)
    assert (r.returncode, r.stderr) == (1, f"thresh plot: {fifo}: not a regular file; recordings are read from "
                                           "regular files\n")


@pytest.mark.parametrize("keep, window", [
    (4096, []),                           # most of the samples in the read gone
    (8 * 150_000 - 2, []),                # the last sample cut short
    (8 * 150_000 - 8, ["--count", "10"]), # one sample gone past the samples drawn
])
def test_plot_refuses_a_shrinking_recording(tmp_path, keep, window):
    path = write_raw(tmp_path / "x.cf32", np.ones(150_000, np.complex64))
    out = tmp_path / "overview.png"
    r = run_module("-c", SHRINK_DURING_SCAN, path, str(keep), str(out), *window)
    assert (r.returncode, r.stderr) == (1, f"thresh plot: {path} shrank while being read\n")
    assert sorted(os.listdir(tmp_path)) == ["x.cf32"]


@pytest.mark.parametrize("cut_at", [1, 2, 3])
def test_scan_checks_every_read_and_the_end(tmp_path, monkeypatch, cut_at):
    """A file cut after the first, second or last of three reads: the next read, or the
    check at the end, says so."""
    path = write_raw(tmp_path / "x.cf32", np.ones(300, np.complex64))
    calls = []

    def cutting(z, t, start=0):
        calls.append(start)
        if len(calls) == cut_at:
            os.truncate(path, 8 * 299)
        return detect(z, t, start=start)

    detect = thresh.detect
    monkeypatch.setattr(thresh, "detect", cutting)
    with pytest.raises(ValueError, match=f"^{path} shrank while being read$"):
        plot.scan(path, 0, 300, 0.5, 10, read=100)
    assert len(calls) == cut_at


def test_threshold_is_read_as_float():
    # Just above the midpoint of 1 and the next float: as a double it rounds to the midpoint,
    # which then rounds to even (1.0); read straight to float it rounds up, as thresh-detect does.
    text = "1.0000000596046447753906250001"
    assert np.float32(float(text)) == 1.0
    assert parse_threshold(text) == np.float32(1 + 2**-23)
    assert parse_threshold("0x1p-3") == 0.125 and parse_threshold("-inf") == -np.inf


def png_size(path):
    """(width, height) of a PNG file, after checking its signature and header chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def run_module(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=timeout)


@pytest.fixture
def recording(tmp_path):
    z = np.full(20000, 0.01, np.complex64)
    z[5000:5003] = 2
    z[15000] = -3j
    notes = [{"core:sample_start": 4990, "core:sample_count": 30, "core:label": "burst"},
             {"core:sample_start": 15000, "core:label": "click"}]
    return write_sigmf(tmp_path, z, annotations=notes, fields={"core:sample_rate": 2e6})


def test_plot_writes_png(recording, tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "overview.png"
    r = run_module("-m", "thresh", "plot", recording, "--threshold", "0.5", "-o", str(out))
    assert (r.returncode, r.stderr) == (0, "")
    assert png_size(out) == (plot.WIDTH_IN * plot.DPI, plot.HEIGHT_IN * plot.DPI)
    # A window of a raw file, in process; only the pictures are added to the folder.
    raw = str(tmp_path / "rec.sigmf-data")
    assert main(["plot", raw, "-t", "1", "-o", str(tmp_path / "part.png"), "--start", "4000", "--count", "99999"]) == 0
    png_size(tmp_path / "part.png")
    assert sorted(os.listdir(tmp_path)) == ["overview.png", "part.png", "rec.sigmf-data", "rec.sigmf-meta"]


def test_matplotlib_loads_only_for_plot():
    r = run_module("-c", "import sys, thresh, thresh.plot, thresh.__main__\n"
                         "import importlib.util\n"
                         "if importlib.util.find_spec('dask'): import thresh.dask\n"
                         "assert 'matplotlib' not in sys.modules")
    assert r.returncode == 0, r.stderr


BAD_PLOTS = [
    # (id, arguments after RECORDING (or replacing it), exit status, words on the line)
    ("no threshold", ["-o", "{out}"], 2, "--threshold"),
    ("no output", ["-t", "1"], 2, "--output"),
    ("threshold text", ["-t", "abc", "-o", "{out}"], 2, '"abc" is not a number'),
    ("threshold space", ["-t", " 1", "-o", "{out}"], 2, "not a number"),
    ("threshold NaN", ["-t", "nan", "-o", "{out}"], 2, "NaN"),
    ("negative start", ["-t", "1", "-o", "{out}", "--start", "-1"], 2, "--start"),
    ("zero count", ["-t", "1", "-o", "{out}", "--count", "0"], 2, "--count 0"),
    ("start past end", ["-t", "1", "-o", "{out}", "--start", "20000"], 2, "past the end"),
    ("unknown format", ["-t", "1", "-o", "{dir}/overview.jpg"], 2, ".png"),
    ("over its input", ["-t", "1", "-o", "{dir}/rec.sigmf-meta"], 2, "one of the input's files"),
    ("no such folder", ["-t", "1", "-o", "{dir}/none/overview.png"], 1,
     "cannot create a temporary file beside {dir}/none/overview.png: No such file"),
    ("link loop", ["-t", "1", "-o", "{dir}/loop.png"], 1, "cannot write {dir}/loop.png: Too many levels of symbolic"),
    ("folder output", ["-t", "1", "-o", "{dir}/folder.png"], 1, "cannot write {dir}/folder.png: it is a directory"),
    ("missing input", ["{dir}/missing.cf32", "-t", "1", "-o", "{out}"], 1, "cannot read"),
    ("truncated", ["{dir}/odd.cf32", "-t", "1", "-o", "{out}"], 1,
     "{dir}/odd.cf32: the last 4 bytes are not a whole cf32_le sample (8 bytes)"),
    ("truncated cu8", ["{dir}/odd.cu8", "-t", "1", "-o", "{out}"], 1,
     "{dir}/odd.cu8: the last byte is not a whole cu8 sample (2 bytes)"),
    ("truncated by --datatype", ["{dir}/odd.cu8", "-t", "1", "-o", "{out}", "--datatype", "ci16_be"], 1,
     "the last 3 bytes are not a whole ci16_be sample (4 bytes)"),
    ("unknown --datatype", ["{dir}/odd.cf32", "-t", "1", "-o", "{out}", "--datatype", "cs8"], 2,
     '--datatype: datatype "cs8" is not read (datatypes read: cf64_le, cf64_be, cf32_le, cf32_be, ci32_le, '
     "ci32_be, ci16_le, ci16_be, ci8, cu32_le, cu32_be, cu16_le, cu16_be, cu8)"),
    ("real --datatype", ["{dir}/odd.cf32", "-t", "1", "-o", "{out}", "--datatype", "ri8"], 2,
     '--datatype: datatype "ri8" is real (only complex recordings are read)'),
    ("contradicting --datatype", ["--datatype", "cu8", "-t", "1", "-o", "{out}"], 2,
     '--datatype: datatype "cu8" contradicts the core:datatype "cf32_le" of'),
    ("empty", ["{dir}/empty.cf32", "-t", "1", "-o", "{out}"], 1, "holds no samples"),
    ("real datatype", ["{dir}/real.sigmf-meta", "-t", "1", "-o", "{out}"], 1,
     'core:datatype "rf32_le" is real (only complex recordings are read)'),
]


@pytest.mark.parametrize("case", BAD_PLOTS, ids=[c[0] for c in BAD_PLOTS])
def test_plot_fails_cleanly(recording, tmp_path, capsys, case):
    _, args, status, words = case
    (tmp_path / "odd.cf32").write_bytes(b"\0" * 12)
    (tmp_path / "odd.cu8").write_bytes(b"\0" * 7)
    (tmp_path / "empty.cf32").write_bytes(b"")
    write_sigmf(tmp_path, [], name="real", fields={"core:datatype": "rf32_le"})
    os.symlink("loop.png", tmp_path / "loop.png")
    os.mkdir(tmp_path / "folder.png")
    before = sorted(os.listdir(tmp_path))
    args = [a.format(dir=tmp_path, out=tmp_path / "overview.png") for a in args]
    words = words.format(dir=tmp_path)
    if not args[0].startswith(str(tmp_path)):
        args.insert(0, recording)
    if status == 1 and args[-1].endswith(("none/overview.png", "loop.png", "folder.png")):
        pytest.importorskip("matplotlib")
    assert main(["plot", *args]) == status
    err = capsys.readouterr().err
    assert err.startswith("thresh plot: ") and err.count("\n") == 1 and words in err, err
    assert sorted(os.listdir(tmp_path)) == before


@pytest.fixture
def figures(monkeypatch):
    """The figures `plot` draws in this process, as they are saved."""
    drawn, save = [], plot._save
    monkeypatch.setattr(plot, "_save", lambda fig, output: (drawn.append(fig), save(fig, output)))
    return drawn


def test_plot_draws_text_as_text(tmp_path, capsys, figures):
    """Labels and file names are drawn as written: neither mathtext nor TeX."""
    matplotlib = pytest.importorskip("matplotlib")
    labels = ["gain $\\foo$", "cost $5 and $", "$x^$"]
    notes = [{"core:sample_start": 100 * k, "core:sample_count": 10, "core:label": label}
             for k, label in enumerate(labels)]
    meta = write_sigmf(tmp_path, np.ones(1000, np.complex64), name="rec_$x^$", annotations=notes)
    assert main(["plot", meta, "-t", "0.5", "-o", str(tmp_path / "o.png")]) == 0
    assert capsys.readouterr().err == ""
    texts = [t for t in figures[0].findobj(matplotlib.text.Text) if "$" in t.get_text()]
    assert sorted(t.get_text() for t in texts) == sorted(
        [f" {label}" for label in labels] + ["rec_$x^$.sigmf-meta: samples 0 to 999, threshold 0.5"])
    assert not any(t.get_parse_math() or t.get_usetex() for t in texts)


def orange_columns(png, height_fraction):
    """The pixel columns of a picture that show the kept colour at a height of the axes."""
    image = pytest.importorskip("matplotlib.image").imread(png)[:, :, :3]
    rows = image.shape[0]
    bottom, height = plot.AXES_RECT[1], plot.AXES_RECT[3]
    row = image[int(round(rows * (1 - bottom - height * height_fraction)))]
    return np.flatnonzero((row[:, 0] > 0.85) & (row[:, 1] < 0.85) & (row[:, 2] < 0.7))


def test_plot_shows_bursts_in_the_edge_columns(tmp_path):
    pytest.importorskip("matplotlib")
    z = np.full(5000, 0.01, np.complex64)
    z[[0, -1]] = 2  # one kept sample in the first column and one in the last
    out = str(tmp_path / "o.png")
    assert main(["plot", write_raw(tmp_path / "x.cf32", z), "-t", "1", "-o", out]) == 0
    width = plot.WIDTH_IN * plot.DPI
    left, right = plot.AXES_RECT[0] * width, (plot.AXES_RECT[0] + plot.AXES_RECT[2]) * width
    seen = orange_columns(out, 0.85)  # above the envelope, drawn at 2 of 2.6
    assert seen.size == 2 and left < seen[0] < left + 2 * plot.EDGE_PIXELS and \
        right - 2 * plot.EDGE_PIXELS < seen[1] < right, seen


BANDS = [
    # (id, (start, count) of each annotation, view first and last, min width, bands)
    ("apart", [(10, 5), (30, 5)], 0, 100, 1, [(10, 5), (30, 5)]),
    ("overlapping merged", [(10, 15), (20, 10), (22, 2)], 0, 100, 1, [(10, 20)]),
    ("touching apart", [(10, 10), (20, 10)], 0, 100, 1, [(10, 10), (20, 10)]),
    ("widened to min width, then merged", [(10, 0), (12, 1), (40, 1)], 0, 100, 5, [(10, 7), (40, 5)]),
    ("clipped to the view", [(0, 50), (90, 50)], 20, 100, 1, [(20, 30), (90, 10)]),
    ("at the right edge, widened leftwards", [(99, 1)], 0, 100, 5, [(95, 5)]),
    ("outside the view", [(0, 10), (5, 0), (100, 5)], 10, 100, 1, []),
    ("bad counts drawn as points", [(10, -3), (20, "x"), (30, True)], 0, 100, 2, [(10, 2), (20, 2), (30, 2)]),
    ("starts past 2^63", [(2**64 - 1, 1)], 0, 100, 1, []),
]


@pytest.mark.parametrize("case", BANDS, ids=[c[0] for c in BANDS])
def test_annotation_bands(case):
    _, notes, first, last, min_width, want = case
    notes = [{"core:sample_start": s, "core:sample_count": n, "core:label": f"a{k}"}
             for k, (s, n) in enumerate(notes)]
    marks, bands = plot._annotation_bands(notes, first, last, min_width)
    assert [(float(s), float(w)) for s, w in bands] == want
    assert len(marks) == sum(1 for a in notes if a["core:sample_start"] < last and
                             a["core:sample_start"] + max(plot_count(a), 1) > first)


def plot_count(a):
    n = a["core:sample_count"]
    return n if type(n) is int and n > 0 else 0


def test_plot_draws_many_annotations_in_few_bands(tmp_path, figures):
    """200,000 annotations in view: drawn as at most one band per pixel column, in seconds.
    The bound is loose on purpose; drawing each one took minutes."""
    pytest.importorskip("matplotlib")
    notes = [{"core:sample_start": k // 10, "core:sample_count": 5, "core:label": "x"} for k in range(200_000)]
    meta = write_sigmf(tmp_path, np.full(30_000, 0.01, np.complex64), annotations=notes)
    r = run_module("-m", "thresh", "plot", meta, "-t", "1", "-o", str(tmp_path / "o.png"), timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert main(["plot", meta, "-t", "1", "-o", str(tmp_path / "o.png")]) == 0
    band = next(c for c in figures[0].axes[0].collections if c.get_label().startswith("SigMF annotations"))
    assert band.get_label() == "SigMF annotations (200000)"
    assert len(band.get_paths()) <= plot.WIDTH_IN * plot.DPI


def picture_of(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("length", [200, 238, 239, 241, 255])
def test_plot_writes_names_up_to_name_max(tmp_path, length):
    """The temporary file beside the output fits NAME_MAX whenever the output's name does."""
    pytest.importorskip("matplotlib")
    # Two bytes a letter after the first: at 255 bytes the temporary name cuts one in half.
    name = "a" + "é" * ((length - 5) // 2) + "a" * ((length - 5) % 2) + ".png"
    assert len(os.fsencode(name)) == length
    raw = write_raw(tmp_path / "x.cf32", np.ones(100, np.complex64))
    assert main(["plot", raw, "-t", "1", "-o", str(tmp_path / name)]) == 0
    assert sorted(os.listdir(tmp_path)) == sorted([name, "x.cf32"]) and picture_of(tmp_path / name)


def test_plot_replaces_a_link_target_keeping_its_mode(tmp_path):
    """A symlink (or a chain of them) is followed: the file it leads to is replaced whole, with
    its mode, and the links stay; a dangling link makes its target."""
    pytest.importorskip("matplotlib")
    raw = write_raw(tmp_path / "x.cf32", np.ones(100, np.complex64))
    (tmp_path / "real.png").write_bytes(b"old")
    os.chmod(tmp_path / "real.png", 0o600)
    os.symlink("real.png", tmp_path / "link.png")
    os.symlink(str(tmp_path / "link.png"), tmp_path / "chain.png")
    os.mkdir(tmp_path / "sub")
    os.symlink("sub/made.png", tmp_path / "dangling.png")
    for out in ("link.png", "chain.png", "dangling.png"):
        assert main(["plot", raw, "-t", "1", "-o", str(tmp_path / out)]) == 0
    assert os.readlink(tmp_path / "link.png") == "real.png" and os.path.islink(tmp_path / "chain.png")
    assert os.readlink(tmp_path / "dangling.png") == "sub/made.png"
    mask = os.umask(0)
    os.umask(mask)
    for made, mode in [("real.png", 0o600), ("sub/made.png", 0o666 & ~mask)]:
        assert picture_of(tmp_path / made) and os.stat(tmp_path / made).st_mode & 0o7777 == mode
    assert sorted(os.listdir(tmp_path)) == ["chain.png", "dangling.png", "link.png", "real.png", "sub", "x.cf32"]
    assert os.listdir(tmp_path / "sub") == ["made.png"]


def test_plot_keeps_the_mode_of_a_file_it_replaces(tmp_path):
    pytest.importorskip("matplotlib")
    raw = write_raw(tmp_path / "x.cf32", np.ones(100, np.complex64))
    out = tmp_path / "o.png"
    out.write_bytes(b"old")
    os.chmod(out, 0o640)
    assert main(["plot", raw, "-t", "1", "-o", str(out)]) == 0
    assert picture_of(out) and os.stat(out).st_mode & 0o7777 == 0o640


def test_plot_writes_into_a_fifo(tmp_path):
    """A FIFO is written in place, never replaced: a reader waiting on it gets the picture."""
    pytest.importorskip("matplotlib")
    raw = write_raw(tmp_path / "x.cf32", np.ones(100, np.complex64))
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        assert main(["plot", raw, "-t", "1", "-o", str(fifo)]) == 0
        got, _ = reader.communicate(timeout=30)
    finally:
        reader.kill()
        reader.wait()
    assert got.startswith(b"\x89PNG\r\n\x1a\n")
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["pipe.png", "x.cf32"]


def test_plot_writes_through_descriptors_and_devices(tmp_path):
    """A link to a process's descriptor or to a device is written through, never replaced:
    the descriptor's file gets the picture, the device stays a device."""
    pytest.importorskip("matplotlib")
    raw = write_raw(tmp_path / "x.cf32", np.ones(100, np.complex64))
    held = tmp_path / "held"
    fd = os.open(held, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.symlink(f"/dev/fd/{fd}", tmp_path / "fd.png")
        os.symlink("/dev/null", tmp_path / "null.png")
        for out in ("fd.png", "null.png"):
            assert main(["plot", raw, "-t", "1", "-o", str(tmp_path / out)]) == 0
        assert os.fstat(fd).st_size > 0 and os.path.samestat(os.fstat(fd), os.stat(held))
    finally:
        os.close(fd)
    assert picture_of(held)
    assert os.readlink(tmp_path / "fd.png") == f"/dev/fd/{fd}" and os.readlink(tmp_path / "null.png") == "/dev/null"
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["fd.png", "held", "null.png", "x.cf32"]
