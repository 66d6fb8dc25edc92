"""python3 -m thresh plot --spectrogram: the blockwise spectra against numpy on the whole array,
the frames on runs, the boxes, the axes' units, every datatype, and the edge cases."""

import io
import re

import numpy as np
import pytest

import thresh
from recordings import write_raw, write_sigmf
from test_formats import COMPONENTS, DTYPES, as_dtype, make_samples, oracle, parts
from thresh import spectrogram as sp
from thresh.__main__ import main
from thresh.progress import Progress
from thresh.recording import open_recording


def direct(z, starts, cols, columns, width, bins):
    """The peak-hold spectra of frames [s, s + width) of `z` (numbered from 0) in columns
    `cols`, in float64 from the whole array at once: (bins, columns), DC in row bins // 2."""
    w = np.hanning(width + 2)[1:-1] if width > 1 else np.ones(1)
    w = w / w.sum()
    out = np.zeros((columns, bins))
    for s, c in zip(starts, cols):
        x = np.fft.fftshift(np.fft.fft(z[s:s + width].astype(np.complex128) * w, n=bins))
        out[c] = np.fmax(out[c], np.abs(x) ** 2)
    return out.T


def noise(n, seed=1, scale=0.05):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, 2), np.float32) * scale).view(np.complex64)[:, 0].copy()


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("first, count, columns, read", [
    (0, 60000, 7, 4096),      # wide columns: FRAMES_PER_COLUMN evenly spaced frames each, many reads
    (13, 50000, 97, 999),     # columns and reads off each other's grid
    (1000, 6000, 900, 250),   # a zoom: a frame per column, overlapping, reads shorter than the tail
    (0, 100, 10, 7),          # fewer samples than a frame: one zero-padded frame
])
def test_scan_matches_direct(tmp_path, first, count, columns, read):
    """With nothing kept only the evenly spaced frames count, and the blockwise spectra are
    numpy's on the whole array, whatever the reads."""
    z = noise(70000)
    z[20000:20100] = np.exp(2j * np.pi * 0.25 * np.arange(100))
    path = write_raw(tmp_path / "x.cf32", z)
    got = sp.scan(path, first, count, np.inf, columns, read=read)
    cols = min(columns, count)
    edges = first + (np.arange(cols + 1) * count) // cols
    width = min(sp.FFT_BINS, count)
    starts, fcols = sp.frame_plan(edges, width, sp.FRAMES_PER_COLUMN)
    assert np.array_equal(got.edges, edges) and got.runs == 0 and got.boxes == []
    assert np.array_equal(got.frames, np.bincount(fcols, minlength=cols))
    assert np.allclose(got.power, direct(z, starts, fcols, cols, width, sp.FFT_BINS), rtol=1e-4, atol=1e-12)


@pytest.mark.parametrize("first, count, columns", [(0, 60000, 7), (13, 50000, 97), (1000, 6000, 900), (5, 3, 10)])
def test_frame_plan(first, count, columns):
    """Up to FRAMES_PER_COLUMN frames per column, fewer when it holds fewer whole frames (one
    at least), each inside the samples drawn and centred in its column where it fits."""
    columns = min(columns, count)
    edges = first + (np.arange(columns + 1) * count) // columns
    width = min(sp.FFT_BINS, count)
    starts, cols = sp.frame_plan(edges, width, sp.FRAMES_PER_COLUMN)
    span = np.diff(edges)
    assert np.array_equal(np.bincount(cols, minlength=columns), np.clip(span // width, 1, sp.FRAMES_PER_COLUMN))
    assert np.all(np.diff(starts) >= 0) and starts.min() >= first and (starts + width).max() <= first + count
    fits = (starts > first) & (starts + width < first + count)  # not moved at an edge
    centre = starts + width // 2
    assert np.all((centre[fits] >= edges[cols[fits]]) & (centre[fits] < edges[cols[fits] + 1]))


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("read, first", [(65536, 0), (1000, 0), (300, 0), (1000, 1000)])
def test_runs_get_frames_and_boxes(tmp_path, read, first):
    """A tone shorter than the spacing of the even frames still shows its spectrum, from a
    frame on its run, in its column; runs are counted exactly and boxed, joined when closer
    than a column."""
    z = noise(200000)
    tone = 0.25  # cycles per sample: row bins // 2 + bins / 4
    for s in (50321, 50400, 150007):  # two runs 39 samples apart, one far off
        z[s:s + 40] = np.exp(2j * np.pi * tone * np.arange(s, s + 40))
    path = write_raw(tmp_path / "x.cf32", z)
    columns = 10  # 20,000 samples a column: 16 frames of 256 leave gaps of 1,000 samples
    got = sp.scan(path, first, z.size - first, 0.5, columns, read=read)  # boxes numbered as in the file
    _, idx = thresh.detect(z, 0.5)
    starts, lengths = thresh.runs(idx)
    assert got.runs == starts.size == 3
    assert got.boxes == [(50321, 50440), (150007, 150047)]
    peak_rows = got.power.argmax(axis=0)
    assert peak_rows[2] == peak_rows[7] == sp.FFT_BINS // 2 + sp.FFT_BINS // 4
    assert 10 * np.log10(got.power[:, 2].max()) > -12  # a unit tone, 40 of the frame's 256 samples
    assert list(got.frames) == [16, 16, 18, 16, 16, 16, 16, 17, 16, 16]
    # Without the run frames the even ones miss the tones.
    plain = sp.scan(path, first, z.size - first, np.inf, columns, read=read)
    assert 10 * np.log10(plain.power[:, 2].max()) < -20


def test_run_frames_are_capped_per_column(tmp_path):
    z = noise(20000)
    z[1000:19000:100] = 1  # 180 runs of one sample in one column
    got = sp.scan(write_raw(tmp_path / "x.cf32", z), 0, z.size, 0.5, 1)
    assert got.runs == 180 and got.boxes == [(1000, 18901)]
    assert list(got.frames) == [sp.FRAMES_PER_COLUMN + sp.RUN_FRAMES_PER_COLUMN]


@pytest.mark.parametrize("starts, stops, within, want", [
    ([], [], 5, []),
    ([0, 10], [3, 12], 7, [(0, 3), (10, 12)]),   # 7 samples between: apart
    ([0, 10], [3, 12], 8, [(0, 12)]),            # fewer than 8 between: one box
    ([0, 2, 40], [30, 5, 41], 10, [(0, 30), (40, 41)]),  # the second inside the first's reach
])
def test_merge_runs(starts, stops, within, want):
    s, e = sp.merge_runs(np.array(starts, np.int64), np.array(stops, np.int64), within)
    assert list(zip(s.tolist(), e.tolist())) == want


def test_merge_boxes():
    """Boxes of one band (to the pixel row) join when closer than `within`; other bands stay
    apart; the first one's label names the join."""
    boxes = [(0, 10, -0.5, 0.5, "a"), (15, 20, -0.5, 0.5, "b"), (40, 50, -0.5, 0.5, "c"),
             (12, 14, 0.1, 0.2, "d"), (16, 30, 0.1001, 0.2, "e"), (5, 8, 0.1, 0.3, "f")]
    assert sp.merge_boxes(boxes, 6, 400) == [(0, 20, -0.5, 0.5, "a"), (5, 8, 0.1, 0.3, "f"),
                                             (12, 30, 0.1, 0.2, "d"), (40, 50, -0.5, 0.5, "c")]
    assert sp.merge_boxes(boxes, 6, 1e6) == sorted([(0, 20, -0.5, 0.5, "a"), (40, 50, -0.5, 0.5, "c"),
                                                    (12, 14, 0.1, 0.2, "d"), (16, 30, 0.1001, 0.2, "e"),
                                                    (5, 8, 0.1, 0.3, "f")], key=lambda b: b[0])
    assert sp.merge_boxes([], 6, 400) == []


RATE, CENTRE = 1e6, 100e6
NOTES = [
    {"core:sample_start": 10, "core:sample_count": 100, "core:label": "band",
     "core:freq_lower_edge": CENTRE - 250e3, "core:freq_upper_edge": CENTRE + 100e3},
    {"core:sample_start": 500, "core:label": "no count"},
    {"core:sample_start": 900, "core:sample_count": 300, "core:freq_lower_edge": CENTRE + 400e3,
     "core:freq_upper_edge": CENTRE + 900e3},             # past the band's top: clipped
    {"core:sample_start": 950, "core:sample_count": 10, "core:freq_lower_edge": CENTRE},  # one edge only
    {"core:sample_start": 5000, "core:sample_count": 10},  # past the range
]


@pytest.mark.parametrize("rate, centre, want", [
    (RATE, CENTRE, [(10, 110, -0.25, 0.1, "band"), (500, 520, -0.5, 0.5, "no count"),
                    (900, 1000, 0.4, 0.5, ""), (950, 970, -0.5, 0.5, "")]),
    # No sample rate: Hz mean nothing here, so every box spans the band.
    (None, CENTRE, [(10, 110, -0.5, 0.5, "band"), (500, 520, -0.5, 0.5, "no count"),
                    (900, 1000, -0.5, 0.5, ""), (950, 970, -0.5, 0.5, "")]),
    # No centre frequency: edges are read around 0 Hz, so these fall above the band.
    (RATE, None, [(10, 110, 0.5, 0.5, "band"), (500, 520, -0.5, 0.5, "no count"),
                  (900, 1000, 0.5, 0.5, ""), (950, 970, -0.5, 0.5, "")]),
])
def test_annotation_boxes(rate, centre, want):
    """Boxes of samples [0, 1000), at least 20 samples wide, moved inside the range."""
    assert sp.annotation_boxes(NOTES, 0, 1000, 20, rate, centre) == pytest.approx(want)


@pytest.mark.parametrize("captures, first, last, want", [
    ([{"core:sample_start": 0, "core:frequency": 433.92e6}], 0, 100, 433.92e6),
    ([{"core:sample_start": 0}], 0, 100, None),
    ([{"core:sample_start": 0, "core:frequency": 1e9}, {"core:sample_start": 50, "core:frequency": 2e9}], 0, 100, None),
    ([{"core:sample_start": 0, "core:frequency": 1e9}, {"core:sample_start": 50, "core:frequency": 2e9}], 60, 100, 2e9),
    ([{"core:sample_start": 0, "core:frequency": 1e9}, {"core:sample_start": 50, "core:frequency": 2e9}], 0, 50, 1e9),
])
def test_capture_frequency(tmp_path, captures, first, last, want):
    meta = write_sigmf(tmp_path, np.zeros(100, np.complex64), doc={"captures": captures})
    assert sp.capture_frequency(open_recording(meta), first, last) == want


@pytest.mark.parametrize("captures, message", [
    ([{"core:sample_start": 0, "core:frequency": 1e9}, {"core:sample_start": 0, "core:frequency": 1e9}],
     "does not come after the one before it"),
    ([{"core:sample_start": 0, "core:frequency": "1e9"}], "core:frequency is not a number"),
])
def test_capture_frequency_of_captures_the_recording_layer_refuses(tmp_path, captures, message):
    """Two captures at one start, or a frequency that is not a number: refused on opening now."""
    meta = write_sigmf(tmp_path, np.zeros(100, np.complex64), doc={"captures": captures})
    with pytest.raises(ValueError, match=message):
        open_recording(meta)


def test_capture_frequency_of_a_raw_file(tmp_path):
    assert sp.capture_frequency(open_recording(write_raw(tmp_path / "x.cf32", np.zeros(9, np.complex64))), 0, 9) is None


@pytest.mark.parametrize("rate, centre, want", [
    (None, None, ("sample", None, "frequency (cycles/sample)", None, 1.0, 0.0)),
    (None, 1e9, ("sample", None, "frequency (cycles/sample)", None, 1.0, 0.0)),
    (2e6, None, ("time", "s", "frequency offset", "Hz", 2e6, 0.0)),
    (2e6, 1e9, ("time", "s", "frequency", "Hz", 2e6, 1e9)),
])
def test_axes_units(rate, centre, want):
    u = sp.axes_units(rate, centre)
    assert (u.time_label, u.time_unit, u.freq_label, u.freq_unit, u.freq_scale, u.freq_offset) == want
    assert u.time_scale == (1 / rate if rate else 1.0)


@pytest.fixture
def figures(monkeypatch):
    """The figures the spectrogram draws in this process, as they are saved."""
    drawn, save = [], sp._save
    monkeypatch.setattr(sp, "_save", lambda fig, output: (drawn.append(fig), save(fig, output)))
    return drawn


@pytest.mark.parametrize("fields, captures, xlabel, ylabel, xlim", [
    ({}, [{"core:sample_start": 0}], "sample", "frequency (cycles/sample)", (0, 4000)),
    ({"core:sample_rate": 1e6}, [{"core:sample_start": 0}], "time", "frequency offset", (0, 4e-3)),
    ({"core:sample_rate": 1e6}, [{"core:sample_start": 0, "core:frequency": 1e8}], "time", "frequency", (0, 4e-3)),
])
def test_picture_axes_follow_the_metadata(tmp_path, capsys, figures, fields, captures, xlabel, ylabel, xlim):
    """The drawn axes count samples and cycles per sample, or seconds and Hz; the annotation
    and the run are both boxed, the run over the full band."""
    pytest.importorskip("matplotlib")
    z = noise(4000)
    z[1000:1100] = 1
    notes = [{"core:sample_start": 990, "core:sample_count": 120, "core:label": "burst"}]
    meta = write_sigmf(tmp_path, z, annotations=notes, fields=fields, doc={"captures": captures})
    assert main(["plot", meta, "-t", "0.5", "-o", str(tmp_path / "s.png"), "--spectrogram"]) == 0
    assert capsys.readouterr().err == ""
    ax = figures[0].axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == (xlabel, ylabel)
    pad = sp.EDGE_PIXELS * 4000 / (len(ax.images[0].get_array()[0]))  # columns: one per pixel
    assert ax.get_xlim() == pytest.approx((xlim[0] - pad * xlim[1] / 4000, xlim[1] + pad * xlim[1] / 4000))
    edges = (-0.5 - 0.5 / sp.FFT_BINS, 0.5 - 0.5 / sp.FFT_BINS)  # the rows of bins -0.5 to 0.5 - 1/bins
    assert ax.get_ylim() == pytest.approx(edges if ylabel.endswith("sample)") else
                                          tuple(v * 1e6 + (1e8 if ylabel == "frequency" else 0) for v in edges))
    (boxes,) = ax.collections
    assert len(boxes.get_paths()) == 2  # the run, the annotation
    texts = [t.get_text() for t in ax.texts]
    assert " burst" in texts
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["kept (1 run, threshold 0.5)",
                                                                  "SigMF annotations (1)"]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("dtype", COMPONENTS)
def test_every_datatype(tmp_path, capsys, dtype):
    """Stored samples give the spectra and runs of the same samples converted by the rule,
    and a picture."""
    name = DTYPES[dtype]
    stored = as_dtype(make_samples(parts(dtype), 3001, 0.5), dtype)
    stored.tofile(tmp_path / "x.raw")
    with np.errstate(over="ignore"):
        z = oracle(stored)
    ref = sp.scan(write_raw(tmp_path / "z.cf32", z), 1, 3000, 0.5, 50, read=700)
    rec = open_recording(tmp_path / "x.raw", name)
    got = sp.scan(rec.data_path, 1, 3000, 0.5, 50, read=700, datatype=rec.datatype)
    assert np.array_equal(got.power, ref.power, equal_nan=True)
    assert (got.runs, got.boxes) == (ref.runs, ref.boxes)
    assert got.runs == thresh.runs(thresh.detect(z[1:], 0.5)[1])[0].size
    pytest.importorskip("matplotlib")
    out = tmp_path / "s.png"
    assert main(["plot", str(tmp_path / "x.raw"), "--datatype", name, "-t", "0.5", "-o", str(out),
                 "--spectrogram"]) == 0
    assert capsys.readouterr().err == "" and out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_one_sample(tmp_path, capsys):
    """One sample makes one zero-padded frame: its power in every bin; and a picture."""
    path = write_raw(tmp_path / "one.cf32", [0.6 + 0.8j])
    got = sp.scan(path, 0, 1, 0.5, 900)
    assert got.power.shape == (sp.FFT_BINS, 1) and got.runs == 1 and got.boxes == [(0, 1)]
    assert np.allclose(got.power, 1.0)
    pytest.importorskip("matplotlib")
    assert main(["plot", path, "-t", "0.5", "-o", str(tmp_path / "one.png"), "--spectrogram"]) == 0
    assert capsys.readouterr().err == "" and (tmp_path / "one.png").stat().st_size > 0


@pytest.mark.parametrize("name, args, status, line", [
    ("empty.cf32", [], 1, "thresh plot: {dir}/empty.cf32: the recording holds no samples\n"),
    ("rec.cf32", ["--start", "500"], 2, "thresh plot: --start 500 is past the end of {dir}/rec.cf32 (samples 0 to 499)\n"),
    ("rec.cf32", ["--start", "499", "--count", "0"], 2, "thresh plot: --count 0 draws nothing; give at least 1\n"),
])
def test_nothing_to_draw(tmp_path, capsys, name, args, status, line):
    """As the overview: an empty recording, a window past the end; nothing is written."""
    (tmp_path / "empty.cf32").write_bytes(b"")
    write_raw(tmp_path / "rec.cf32", np.ones(500, np.complex64))
    assert main(["plot", str(tmp_path / name), "-t", "1", "-o", str(tmp_path / "s.png"), "--spectrogram", *args]) == status
    assert capsys.readouterr().err == line.format(dir=tmp_path)
    assert not (tmp_path / "s.png").exists()


def test_count_past_the_end_draws_to_the_end(tmp_path, figures):
    pytest.importorskip("matplotlib")
    path = write_raw(tmp_path / "rec.cf32", noise(500))
    assert main(["plot", path, "-t", "1", "-o", str(tmp_path / "s.png"), "--spectrogram",
                 "--start", "400", "--count", "1000"]) == 0
    assert figures[0].texts[-1].get_text().endswith("samples 400 to 499, threshold 1")


def test_shrunk_recording(tmp_path):
    path = write_raw(tmp_path / "x.cf32", np.ones(1000, np.complex64))
    with pytest.raises(ValueError, match=f"^{path} shrank while being read$"):
        sp.scan(path, 0, 2000, 0.5, 10, samples=2000)


def test_colour_range():
    db = np.concatenate([np.linspace(-60, -40, 10000), [-np.inf, np.nan, 0.0]])
    assert sp.colour_range(db) == (np.percentile(db[np.isfinite(db)], sp.LOW_PERCENTILE), 0.0)
    assert sp.colour_range(np.full(5, -30.0)) == (-30.0 - sp.MIN_RANGE_DB, -30.0)
    assert sp.colour_range(np.array([-300.0] * 100 + [0.0])) == (-sp.MAX_RANGE_DB, 0.0)
    assert sp.colour_range(np.array([np.nan, -np.inf])) == (-sp.MIN_RANGE_DB, 0.0)


def test_progress_line():
    """As thresh-detect draws it: a bar, the fraction, GiB, GB/s; erased at the end; nothing
    when off (standard error not a terminal)."""
    out = io.StringIO()
    with Progress(1 << 30, on=True, stream=out) as p:
        p.update(1 << 29, final=True)
        p.update(1 << 29)  # within the interval: not drawn
    assert re.fullmatch(r"\r\[#{15}\.{15}\]  50\.0%  0\.50 GiB  \d+\.\d\d GB/s\r\x1b\[K", out.getvalue())
    quiet = io.StringIO()
    with Progress(100, stream=quiet) as p:  # a StringIO is no terminal
        p.update(100, final=True)
    assert quiet.getvalue() == ""


def test_progress_reaches_the_stored_bytes(tmp_path):
    u = np.full((3000, 2), 128, np.uint8)
    u.tofile(tmp_path / "x.cu8")
    out = io.StringIO()
    p = Progress(6000, on=True, stream=out)
    sp.scan(str(tmp_path / "x.cu8"), 0, 3000, 0.5, 10, read=1000, datatype="cu8", progress=p)
    assert out.getvalue().rsplit("\r", 1)[1].startswith("[" + "#" * 30 + "] 100.0%  0.00 GiB")


def test_matplotlib_loads_only_for_a_picture():
    from test_plot import run_module
    r = run_module("-c", "import sys, thresh.spectrogram\nassert 'matplotlib' not in sys.modules")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_on_a_terminal(tmp_path, quiet):
    """Standard error a terminal: the progress line shows, reaches the stored bytes and is
    erased; -q leaves it out."""
    pytest.importorskip("matplotlib")
    import os
    import pty
    import subprocess
    import sys
    u = np.full((5000, 2), 128, np.uint8)
    u.tofile(tmp_path / "x.cu8")
    leader, follower = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    args = [sys.executable, "-m", "thresh", "plot", str(tmp_path / "x.cu8"), "-t", "1", "-o", str(tmp_path / "s.png"),
            "--spectrogram"] + (["-q"] if quiet else [])
    r = subprocess.run(args, stderr=follower, stdout=subprocess.PIPE, env=env, timeout=120)
    os.close(follower)
    err = b""
    while True:
        try:
            got = os.read(leader, 1 << 16)
        except OSError:  # the terminal closed once its last writer is gone
            break
        if not got:
            break
        err += got
    os.close(leader)
    assert r.returncode == 0
    if quiet:
        assert err == b""
    else:
        assert re.fullmatch(rb"(\r\[[#.]{30}\] +\d+\.\d%  \d\.\d\d GiB  \d+\.\d\d GB/s)*"
                            rb"\r\[#{30}\] 100\.0%  0\.00 GiB  \d+\.\d\d GB/s\r\x1b\[K", err), err


@pytest.mark.parametrize("lo, hi", [(41.666668, 41.666792), (0, 1.5), (999.99, 1000.01), (433.9e6, 433.94e6)])
def test_tick_labels_differ(lo, hi):
    """Ticks microseconds apart 41 s into a recording are labelled apart; others as by default."""
    matplotlib = pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    ax = Figure(figsize=(12, 5.5)).add_axes(sp.AXES_RECT)
    ax.set_xlim(lo, hi)
    ax.xaxis.set_major_formatter(matplotlib.ticker.EngFormatter(unit="s", places=sp._places(ax.xaxis)))
    ax.figure.canvas.draw()
    labels = [t.get_text() for t in ax.get_xticklabels() if t.get_visible()]
    assert len(labels) > 2 and len(set(labels)) == len(labels), labels


def test_numbers_from_core_offset_and_in_an_archive(tmp_path):
    """A recording numbered from core:offset draws its run at its SigMF number, from a pair and
    from a .sigmf archive (its data read where it lies in the tar) alike."""
    import tarfile

    offset = 1_000_000
    z = np.zeros(4096, np.complex64)
    z[1000:1100] = 1
    meta = write_sigmf(tmp_path, z, fields={"core:offset": offset},
                       doc={"captures": [{"core:sample_start": offset}]})
    archive = tmp_path / "rec.sigmf"
    with tarfile.open(archive, "w") as t:
        t.add(meta, "rec/rec.sigmf-meta")
        t.add(str(meta).replace("-meta", "-data"), "rec/rec.sigmf-data")
    for path in (meta, archive):
        rec = open_recording(path)
        sg = sp.scan(rec.data_path, offset, rec.samples, 0.5, 64, samples=rec.samples, datatype=rec.datatype,
                     offset=rec.data_offset, number0=rec.core_offset)
        assert sg.runs == 1 and sg.edges[0] == offset and sg.edges[-1] == offset + 4096
        (start, stop), = sg.boxes
        assert offset + 1000 - 64 <= start <= offset + 1000 and offset + 1100 <= stop <= offset + 1100 + 64
