"""thresh-detect --extract: each run written as its own SigMF recording.

The oracle: runs found here with numpy (the library's test on the converted samples, merged by the
gap), their snippets the input's own bytes sliced with the padding clipped at the data's ends, and
the figures the events output gives for the same input.
"""
import calendar
import json
import os
import random
import signal
import subprocess
import threading
import time
from fractions import Fraction

import numpy as np
import pytest

from sigmf_schema import validate_meta
from test_datatypes import DATATYPES, component_dtype, convert, kept_mask

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
T = 0.75


def run(args, stdin=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=120)


def reference_runs(kept, gap, first=0, max_length=None):
    """(start, length) of each run the mask's kept samples make: b - a - 1 <= gap merges a and b."""
    runs = []
    for i in np.flatnonzero(kept):
        i = int(i)
        if runs and i - runs[-1][1] - 1 <= gap and (max_length is None or i - runs[-1][0] < max_length):
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return [(first + a, b - a + 1) for a, b in runs]


def stem(start):
    return f"run-{start:020d}"


def snippets(out_dir):
    """The directory's files: every one a snippet's, each metadata file beside its data file."""
    names = sorted(os.listdir(out_dir))
    metas = [n for n in names if n.endswith(".sigmf-meta")]
    assert names == sorted(metas + [m[:-len("meta")] + "data" for m in metas]), names  # no temporaries, no orphans
    return [n[: -len(".sigmf-meta")] for n in metas]


def random_stored(datatype, n, rng):
    """n samples stored as `datatype`: random components over the type's range, so that some pass
    T and most do not, and the first and last sample loud so the padding meets both ends."""
    d = component_dtype(datatype)
    if d.kind == "f":
        comps = (rng.standard_normal(2 * n) * 0.4).astype(d)
        comps[:2] = comps[-2:] = 0.9
    else:
        info = np.iinfo(d)
        comps = rng.integers(info.min, info.max, 2 * n, endpoint=True, dtype=np.int64)
        mid = (int(info.min) + int(info.max)) // 2
        quiet = rng.random(2 * n) < 0.7  # mostly near zero, so that runs are short
        comps[quiet] = mid
        comps[:2] = comps[-2:] = info.max
        comps = comps.astype(d)
    return comps


def check_snippets(out_dir, stored_bytes, sample_bytes, runs, pad, first, n, events, threshold=T):
    """Each run's snippet: the stored bytes from start - pad to end + pad clipped, its metadata's
    offset, capture and annotation, the figures those of the events output."""
    assert snippets(out_dir) == [stem(s) for s, _ in runs]
    for (start, length), event in zip(runs, events):
        a = max(start - pad, first)
        b = min(start + length + pad, first + n)
        base = os.path.join(out_dir, stem(start))
        with open(base + ".sigmf-data", "rb") as f:
            assert f.read() == stored_bytes[(a - first) * sample_bytes:(b - first) * sample_bytes], start
        with open(base + ".sigmf-meta") as f:
            meta = json.load(f)
        validate_meta(meta)
        assert meta["global"]["core:offset"] == a
        assert {"name": "thresh", "version": meta["global"]["core:extensions"][-1]["version"],
                "optional": True} in meta["global"]["core:extensions"]
        (ann,) = meta["annotations"]
        assert (ann["core:sample_start"], ann["core:sample_count"]) == (start, length)
        assert (event["start"], event["length"]) == (start, length)
        assert (ann["thresh:peak_db"], ann["thresh:mean_db"]) == (event["peak_db"], event["mean_db"])
        assert ann["thresh:threshold"] == threshold
        yield meta


@pytest.mark.parametrize("datatype", DATATYPES)
@pytest.mark.parametrize("pad,gap", [(0, 0), (3, 2)])
def test_each_run_is_its_input_bytes_in_every_datatype(tmp_path, datatype, pad, gap):
    rng = np.random.default_rng(DATATYPES.index(datatype))
    n = 400
    comps = random_stored(datatype, n, rng)
    raw = tmp_path / "in.raw"
    comps.tofile(raw)
    runs = reference_runs(kept_mask(convert(comps).reshape(-1, 2), T), gap)
    assert runs[0][0] == 0 and sum(runs[-1]) == n and len(runs) > 3, runs
    out = tmp_path / "out"
    r = run(["-q", "-t", T, "--datatype", datatype, "--gap", gap, "--pad", pad, "--extract", out, raw])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines() == [str(out / (stem(s) + ".sigmf-meta")) for s, _ in runs]
    ev = run(["-q", "-t", T, "--datatype", datatype, "--gap", gap, "-f", "events", raw])
    events = [json.loads(line) for line in ev.stdout.decode().splitlines()]
    sample_bytes = 2 * comps.dtype.itemsize
    for meta in check_snippets(out, raw.read_bytes(), sample_bytes, runs, pad, 0, n, events):
        # A raw input gets the minimal global: its datatype, SigMF's version, the extension.
        assert meta["global"]["core:datatype"] == datatype and meta["global"]["core:version"] == "1.0.0"
        assert meta["captures"] == [{"core:sample_start": meta["global"]["core:offset"]}]


RATE = 3e6  # 1000/3 ns a sample: times that only exact arithmetic gets right
BASE = "2027-01-04T20:21:00Z"
BASE_NS = calendar.timegm((2027, 1, 4, 20, 21, 0)) * 10**9


def ns_of(text):
    """Nanoseconds since 1970 of an RFC 3339 UTC time with nine fraction digits."""
    whole, frac = text.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) * 10**9 + int(frac)


def datetime_text(ns):
    s, frac = divmod(ns, 10**9)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{frac:09d}Z"


def test_sigmf_snippets_carry_the_global_and_the_captures_moved(tmp_path):
    offset, n = 1000, 2000
    z = np.zeros(n, np.complex64)
    for a, b in [(100, 110), (495, 505), (1990, 2000)]:
        z[a:b] = 1
    data = tmp_path / "rec.sigmf-data"
    z.tofile(data)
    global_ = {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:sample_rate": RATE,
               "core:hw": "a test bench", "core:author": "thresh", "core:offset": offset,
               "core:sha512": "0" * 128}
    captures = [{"core:sample_start": offset, "core:datetime": BASE, "core:frequency": 1e9},
                {"core:sample_start": offset + 500, "core:datetime": "2027-01-04T21:00:00Z", "core:frequency": 2e9}]
    meta = tmp_path / "rec.sigmf-meta"
    meta.write_text(json.dumps({"global": global_, "captures": captures, "annotations": []}))
    out = tmp_path / "out"
    pad = 7
    r = run(["-q", "-t", 0.5, "--pad", pad, "--extract", out, meta])
    assert r.returncode == 0, r.stderr
    # The capture's start cuts the run at 495..505 in two, as every output does.
    runs = [(offset + 100, 10), (offset + 495, 5), (offset + 500, 5), (offset + 1990, 10)]
    events = [json.loads(line) for line in run(["-q", "-t", 0.5, "-f", "events", meta]).stdout.decode().splitlines()]
    starts_ns = [BASE_NS, BASE_NS + 39 * 60 * 10**9]
    metas = check_snippets(out, data.read_bytes(), 8, runs, pad, offset, n, events, threshold=0.5)
    for (start, length), m in zip(runs, metas, strict=True):
        g = m["global"]
        assert [k for k in g if k != "core:extensions"] == [k for k in global_ if k != "core:sha512"]
        assert {k: g[k] for k in ("core:hw", "core:author", "core:sample_rate")} == \
            {k: global_[k] for k in ("core:hw", "core:author", "core:sample_rate")}
        first, end = g["core:offset"], min(start + length + pad, offset + n)
        cap = 0 if first < captures[1]["core:sample_start"] else 1
        since = first - captures[cap]["core:sample_start"]
        # floor(since * 10^9 / rate) ns after the capture's time, in exact fractions
        moved = dict(captures[cap], **{"core:sample_start": first,
                                       "core:datetime": datetime_text(starts_ns[cap] + int(Fraction(since * 10**9) / Fraction(RATE)))})
        expected = [moved]
        if first < captures[1]["core:sample_start"] < end:
            expected.append(captures[1])  # the second capture starts inside the snippet, as it was
        assert m["captures"] == expected, start
        # Read back, the snippet numbers and times its run as the input does (times to the
        # nanosecond the moved core:datetime was floored to).
        back = run(["-q", "-t", 0.5, "-f", "events", out / (stem(start) + ".sigmf-meta")]).stdout.decode()
        (ev,) = [json.loads(line) for line in back.splitlines() if json.loads(line)["start"] == start]
        (want,) = [e for e in events if e["start"] == start]
        assert {k: v for k, v in ev.items() if k != "datetime"} == {k: v for k, v in want.items() if k != "datetime"}
        assert 0 <= ns_of(want["datetime"]) - ns_of(ev["datetime"]) <= 1, (ev, want)


def test_a_run_longer_than_max_length_is_written_in_pieces(tmp_path):
    z = np.zeros(300, np.complex64)
    z[10:110] = 1
    raw = tmp_path / "in.cf32"
    z.tofile(raw)
    out = tmp_path / "out"
    r = run(["-q", "-t", 0.5, "--max-length", 30, "--pad", 2, "--extract", out, raw])
    assert r.returncode == 0, r.stderr
    runs = reference_runs(np.abs(z) > 0.5, 0, max_length=30)
    assert runs == [(10, 30), (40, 30), (70, 30), (100, 10)]
    events = [{"start": s, "length": n, "peak_db": 0.0, "mean_db": 0.0} for s, n in runs]
    list(check_snippets(out, raw.read_bytes(), 8, runs, 2, 0, 300, events, threshold=0.5))


def pulses(n, every, width=4):
    z = np.zeros(n, np.complex64)
    for a in range(every // 2, n - width, every):
        z[a:a + width] = 1
    return z


def test_a_flood_stops_at_max_runs(tmp_path):
    raw = tmp_path / "in.cf32"
    pulses(2000, 50).tofile(raw)
    out = tmp_path / "out"
    r = run(["-q", "-t", 0.5, "--max-runs", 5, "--extract", out, raw])
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.count("\n") == 1 and err.startswith("thresh-detect: --max-runs 5 reached: wrote 5 snippets to "), err
    assert len(snippets(out)) == 5 and len(r.stdout.decode().splitlines()) == 5
    # As many runs as the limit is no flood.
    r = run(["-q", "-t", 0.5, "--max-runs", 40, "--extract", tmp_path / "all", raw])
    assert r.returncode == 0 and len(snippets(tmp_path / "all")) == 40, r.stderr


def feed_in_pieces(p, data, rng, pause=0.0):
    try:
        at = 0
        while at < len(data):
            k = int(rng.integers(1, 40000))
            p.stdin.write(data[at:at + k])
            p.stdin.flush()
            at += k
            if pause:
                time.sleep(pause)
        p.stdin.close()
    except BrokenPipeError:
        pass


@pytest.mark.parametrize("datatype", ["cf32_le", "ci16_be", "cu8"])
def test_standard_input_in_random_pieces_gives_the_file_s_snippets(tmp_path, datatype):
    rng = np.random.default_rng(7)
    comps = random_stored(datatype, 150_000, rng).reshape(-1, 2)
    # Quiet but for 150 windows of random samples: runs spread over every piece of the stream.
    windows = np.zeros(len(comps), bool)
    for a in rng.choice(len(comps) // 1000, 150, replace=False) * 1000:
        windows[a:a + 30] = True
    d = comps.dtype
    comps[~windows] = 0 if d.kind == "f" else (int(np.iinfo(d).min) + int(np.iinfo(d).max)) // 2  # near zero
    raw = tmp_path / "in.raw"
    comps.tofile(raw)
    args = ["-q", "-t", T, "--datatype", datatype, "--gap", 3, "--pad", 100, "--max-runs", 10**6, "--extract"]
    r = run([*args, tmp_path / "file", raw])
    assert r.returncode == 0, r.stderr
    with open(tmp_path / "listed", "wb") as listed, open(tmp_path / "err", "wb") as err:
        p = subprocess.Popen([BIN, *map(str, args), tmp_path / "pipe", "-"], stdin=subprocess.PIPE,
                             stdout=listed, stderr=err)
        feed_in_pieces(p, raw.read_bytes(), rng)
        assert p.wait(timeout=120) == 0, (tmp_path / "err").read_text()
    names = snippets(tmp_path / "file")
    assert names == snippets(tmp_path / "pipe") and len(names) > 150
    for name in names:
        for suffix in (".sigmf-data", ".sigmf-meta"):
            assert (tmp_path / "file" / (name + suffix)).read_bytes() == \
                (tmp_path / "pipe" / (name + suffix)).read_bytes(), name


def test_a_live_snippet_appears_when_its_run_ends(tmp_path):
    out = tmp_path / "out"
    p = subprocess.Popen([BIN, "-q", "-t", "0.5", "--pad", "10", "--extract", out, "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        z = np.zeros(100, np.complex64)
        z[40:50] = 1
        p.stdin.write(z.tobytes())  # the run and its padding after: the snippet is complete
        p.stdin.flush()
        meta = out / (stem(40) + ".sigmf-meta")
        deadline = time.monotonic() + 30
        while not meta.exists():
            assert time.monotonic() < deadline, "no snippet while the stream goes on"
            time.sleep(0.01)
        assert p.poll() is None
        assert len((out / (stem(40) + ".sigmf-data")).read_bytes()) == 30 * 8
        p.stdin.close()
        assert p.wait(timeout=30) == 0
    finally:
        p.kill()


@pytest.mark.parametrize("stops", [1, 2])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_mid_extraction_leaves_whole_snippets_only(tmp_path, sig, stops):
    z = pulses(400_000, 100, width=3)
    out = tmp_path / "out"
    p = subprocess.Popen([BIN, "-q", "-t", "0.5", "--pad", "20", "--max-runs", str(10**6), "--extract", out, "-"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=feed_in_pieces, args=(p, z.tobytes(), np.random.default_rng(1), 0.001),
                              daemon=True)
    feeder.start()
    try:
        deadline = time.monotonic() + 60
        while not (out.exists() and len(os.listdir(out)) > 20):
            assert time.monotonic() < deadline, "no snippets"
            time.sleep(0.005)
        for _ in range(stops):
            p.send_signal(sig)
        # A second stop kills the tool at once, unless the first has ended it already.
        assert p.wait(timeout=30) in ((0, -sig) if stops == 2 else (0,))
        feeder.join(timeout=30)
        err = p.stderr.read()
    finally:
        p.kill()
    if p.returncode == 0:
        assert f"interrupted by {signal.Signals(sig).name}".encode() in err, err
    names = snippets(out)  # every metadata file has its data, and nothing else is there
    assert 0 < len(names) < 4000
    stored = z.tobytes()
    for name in names:
        meta = json.loads((out / (name + ".sigmf-meta")).read_text())
        first = meta["global"]["core:offset"]
        data = (out / (name + ".sigmf-data")).read_bytes()
        # The last may end where the stop ended the stream; every one is the input's bytes.
        assert first == int(name[4:]) - 20 and len(data) > 20 * 8 and data == stored[8 * first:8 * first + len(data)]


def test_the_directory_is_made_or_refused_in_one_line(tmp_path):
    raw = tmp_path / "in.cf32"
    pulses(200, 50).tofile(raw)
    made = tmp_path / "new"
    assert run(["-q", "-t", 0.5, "--extract", made, raw]).returncode == 0 and len(snippets(made)) == 4
    a_file = tmp_path / "file"
    a_file.write_text("x")
    for target, why in [(a_file, "not a directory"), (tmp_path / "no" / "such", "No such file or directory")]:
        r = run(["-q", "-t", 0.5, "--extract", target, raw])
        err = r.stderr.decode()
        assert r.returncode == 1 and err == f"thresh-detect: cannot extract to {target}: {why}\n", err
    assert a_file.read_text() == "x"


@pytest.mark.parametrize("args,message", [
    (["--pad", 3], "--pad, --max-runs and --max-length apply to --extract only"),
    (["--extract", "d", "--pad", "-1"], "--pad: -1 is negative"),
    (["--extract", "d", "--max-length", 0], "--max-length must be at least 1"),
    (["--extract", "d", "-o", "x"], "-o does not apply"),
    (["--extract", "d", "-f", "events"], "-f does not apply"),
])
def test_extraction_options_are_checked(tmp_path, args, message):
    r = run(["-t", 0.5, *args, tmp_path / "in.cf32"])
    assert r.returncode == 2 and message in r.stderr.decode(), r.stderr
