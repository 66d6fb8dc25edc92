"""thresh-detect for live monitoring: events (one JSON line per run), what a pipe's pauses make
it write, what SIGINT and SIGTERM leave behind, and thresholds from the noise floor.
"""
import json
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from test_thresh_detect import BLOCK, T, make_recording

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from oracles import figures, kept_mask, runs  # noqa: E402  (the rules every front end's tests share)

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")


def command(*args):
    return [BIN, *map(str, args)]


def run(args, stdin=None):
    return subprocess.run(command(*args), input=stdin, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    d = tmp_path_factory.mktemp("live")
    s = make_recording(seed=3)
    raw = d / "rec.cf32"
    s.astype("<f4").tofile(raw)
    meta = {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:sample_rate": 2.5e6},
            "captures": [{"core:sample_start": 0}]}
    (d / "rec.sigmf-meta").write_text(json.dumps(meta))
    os.link(raw, d / "rec.sigmf-data")
    return {"samples": s, "raw": raw, "meta": d / "rec.sigmf-meta"}


def reference_events(samples, t, gap, rate=None):
    """Runs with their figures (oracles.figures), as JSON objects: null for a figure not finite."""
    events = []
    for start, length in runs(np.flatnonzero(kept_mask(samples, t)), gap):
        peak, mean = (v if math.isfinite(v) else None for v in figures(samples[start:start + length]))
        e = {"start": start, "length": length, "peak_db": peak, "mean_db": mean}
        if rate:
            e["time"] = start / rate
        events.append(e)
    return events


def parse_events(text):
    lines = text.decode().splitlines()
    assert text.endswith(b"\n") or not text
    return [json.loads(line) for line in lines]


def same_events(got, want):
    assert [(e["start"], e["length"]) for e in got] == [(e["start"], e["length"]) for e in want]
    for g, w in zip(got, want):
        assert list(g) == list(w)
        for key in ("peak_db", "mean_db", "time"):
            if key in w:
                assert (g[key] is None) == (w[key] is None), (g, w)
                if w[key] is not None:
                    assert g[key] == pytest.approx(w[key], rel=1e-12, abs=1e-12), (g, w)


# --- events -------------------------------------------------------------------------------------

@pytest.mark.parametrize("gap,threads", [(0, 1), (0, 2), (3, 2), (100000, 3)])
@pytest.mark.parametrize("source", ["raw", "stdin", "sigmf"])
def test_events_are_the_reference_runs_and_figures(rec, source, gap, threads):
    args = ["-t", T, "-f", "events", "--gap", gap, "-j", threads]
    if source == "stdin":
        r = run(args + ["-"], stdin=rec["raw"].read_bytes())
    else:
        r = run(args + [rec["raw" if source == "raw" else "meta"]])
    assert r.returncode == 0, r.stderr
    same_events(parse_events(r.stdout), reference_events(rec["samples"], T, gap, 2.5e6 if source == "sigmf" else None))


@pytest.mark.parametrize("rate", ["1000", "2.5e6", "44100.5"])
def test_rate_gives_each_event_its_time_and_wins_over_the_recording(rec, rate):
    r = run(["-t", 1.5, "-f", "events", "--rate", rate, rec["meta"]])
    assert r.returncode == 0, r.stderr
    same_events(parse_events(r.stdout), reference_events(rec["samples"], 1.5, 0, float(rate)))


def test_events_of_nothing_kept_is_empty(rec):
    r = run(["-t", 1e30, "-f", "events", rec["raw"]])
    assert r.returncode == 0 and r.stdout == b""


SPECIAL_EVENTS = [
    # (samples by position, gap, expected runs as (start, length, peak_db, mean_db))
    ({3: (np.inf, 0), 6: (np.nan, 1), 7: (1, 1)}, 10, [(3, 5, None, None)]),
    ({3: (np.inf, 0), 7: (1, 1)}, 10, [(3, 5, None, None)]),
    ({2: (1, 1), 3: (np.nan, 0), 4: (1, 1)}, 1, [(2, 3, 10 * math.log10(2), None)]),
    ({2: (1, 1), 4: (1, 1)}, 1, [(2, 3, 10 * math.log10(2), 10 * math.log10(4 / 3))]),
    ({2: (1, 1), 4: (1, 1)}, 0, [(2, 1, 10 * math.log10(2), 10 * math.log10(2))] * 1
     + [(4, 1, 10 * math.log10(2), 10 * math.log10(2))]),
]


@pytest.mark.parametrize("spots,gap,want", SPECIAL_EVENTS)
def test_events_of_special_values(tmp_path, spots, gap, want):
    s = np.zeros((10, 2), np.float32)
    for pos, v in spots.items():
        s[pos] = v
    r = run(["-t", 0, "-f", "events", "--gap", gap, "-"], stdin=s.astype("<f4").tobytes())
    assert r.returncode == 0, r.stderr
    same_events(parse_events(r.stdout),
                [{"start": a, "length": n, "peak_db": p, "mean_db": m} for a, n, p, m in want])


# --- a live pipe ----------------------------------------------------------------------------------

def burst_stream(n=100000, start=40000, length=300):
    s = np.zeros((n, 2), np.float32)
    s[start:start + length] = (0.5, 0.5)
    return s.astype("<f4").tobytes()


def read_until(stream, needle, timeout):
    """What `stream` gives until `needle` is among it, or None when `timeout` seconds pass first."""
    import select
    got = b""
    deadline = time.monotonic() + timeout
    while needle not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1 << 16)
        if not chunk:
            return None
        got += chunk
    return got


LIVE_NEEDLES = {"csv": b"40299,0.5,0.5\n", "events": b'{"start":40000,"length":300,',
                "sigmf": b'{"core:sample_start":40000,"core:sample_count":300,'}


@pytest.mark.parametrize("fmt", sorted(LIVE_NEEDLES))
@pytest.mark.parametrize("source", ["stdin", "fifo"])
def test_what_a_pipe_delivers_is_written_while_it_stays_open(tmp_path, fmt, source):
    # The writer sends a burst, then keeps the pipe open and idle: its run must be written long
    # before the pipe closes (the bound is generous; the latency itself is a benchmark's).
    args = ["-t", 0.5, "-f", fmt]
    if source == "stdin":
        p = subprocess.Popen(command(*args, "-"), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feed = p.stdin
    else:
        fifo = tmp_path / "in.fifo"
        os.mkfifo(fifo)
        p = subprocess.Popen(command(*args, fifo), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feed = open(fifo, "wb")
    try:
        feed.write(burst_stream())
        feed.flush()
        got = read_until(p.stdout, LIVE_NEEDLES[fmt], timeout=20)
        assert got is not None, f"{fmt}: the run was not written while the pipe stayed open"
        assert p.poll() is None
    finally:
        feed.close()
        rest = p.stdout.read()
        p.stdout.close()
        err = p.stderr.read()
        p.stderr.close()
        assert p.wait(timeout=60) == 0, err
    if fmt == "sigmf":
        json.loads(got + rest)


# --- SIGINT and SIGTERM -----------------------------------------------------------------------

def start_on_fifo(tmp_path, args):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command(*args, fifo), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p, open(fifo, "wb")


def written_so_far(p, out_dir):
    """What the run has written: its standard output, or its temporary -o file."""
    if out_dir is None:  # what standard output gives within 0.2 s
        import select
        return os.read(p.stdout.fileno(), 1 << 16) if select.select([p.stdout], [], [], 0.2)[0] else b""
    return b"".join(f.read_bytes() for f in out_dir.iterdir() if ".partial-" in f.name)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("to_file", [False, True])
@pytest.mark.parametrize("fmt", sorted(LIVE_NEEDLES))
def test_stop_signal_completes_the_output_of_what_was_read(tmp_path, fmt, to_file, sig):
    # A closed run, then a run still open when the signal comes: the output is complete and holds
    # the runs of exactly the samples the tool says it read, the open one ended at the last.
    s = np.zeros((100000, 2), np.float32)
    s[40000:40300] = (0.5, 0.5)
    s[-200:] = (1, 1)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / f"found.{fmt}"
    args = ["-t", 0.5, "-f", fmt, "--gap", 2] if fmt != "csv" else ["-t", 0.5]
    p, feed = start_on_fifo(tmp_path, args + (["-o", out] if to_file else []))
    try:
        feed.write(s.astype("<f4").tobytes())
        feed.flush()
        seen = b""
        deadline = time.monotonic() + 30
        while LIVE_NEEDLES[fmt] not in seen and time.monotonic() < deadline:
            if to_file:
                seen = written_so_far(p, out_dir)
                time.sleep(0.05)
            else:
                seen += written_so_far(p, None)
        assert LIVE_NEEDLES[fmt] in seen, "the first run was never written"
        p.send_signal(sig)
        rest, err = p.communicate(timeout=60)
    finally:
        feed.close()
        p.kill()
    assert p.returncode == 0, err
    m = re.search(rb"^thresh-detect: interrupted by (SIG\w+) after (\d+) samples", err, re.M)
    assert m and m.group(1) == signal.Signals(sig).name.encode(), err
    n = int(m.group(2))
    assert 40300 <= n <= len(s)
    text = out.read_bytes() if to_file else seen + rest
    if to_file:
        assert sorted(f.name for f in out_dir.iterdir()) == [out.name]
    assert text.endswith(b"\n")
    mask = kept_mask(s[:n], 0.5)
    if fmt == "csv":
        rows = text.decode().splitlines()
        assert rows[0] == "sample,x,y" and [int(r.split(",")[0]) for r in rows[1:]] == list(np.flatnonzero(mask))
    elif fmt == "events":
        same_events(parse_events(text), reference_events(s[:n], 0.5, 2))
    else:
        doc = json.loads(text)
        got = [(a["core:sample_start"], a["core:sample_count"]) for a in doc["annotations"]]
        assert got == runs(np.flatnonzero(mask), 2)


@pytest.mark.parametrize("fmt", sorted(LIVE_NEEDLES))
def test_second_signal_ends_at_once_leaving_no_output(tmp_path, fmt):
    # Two signals pending together (the tool held stopped while they are sent) are handled one
    # after the other: the first asks for a stop, the second ends it before it completes.
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    p, feed = start_on_fifo(tmp_path, ["-t", 0.5, "-f", fmt, "-o", out_dir / "found"])
    try:
        feed.write(burst_stream())
        feed.flush()
        deadline = time.monotonic() + 30
        while LIVE_NEEDLES[fmt] not in written_so_far(p, out_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        p.send_signal(signal.SIGSTOP)
        p.send_signal(signal.SIGINT)
        p.send_signal(signal.SIGTERM)
        p.send_signal(signal.SIGCONT)
        p.communicate(timeout=60)
    finally:
        feed.close()
        p.kill()
    assert p.returncode in (-signal.SIGINT, -signal.SIGTERM)
    assert list(out_dir.iterdir()) == []


# --- --snr-db -------------------------------------------------------------------------------------

FLOOR_LINE = re.compile(rb"^thresh-detect: noise floor (\S+) \((\S+) dB\) from (\d+) samples; threshold (\S+), (\S+) dB above it$", re.M)


@pytest.mark.parametrize("n,source", [(1000, "file"), (3 << 20, "file"), (3 << 19, "stdin"), (5000, "stdin")])
@pytest.mark.parametrize("fmt", ["csv", "sigmf"])
def test_snr_threshold_from_the_noise_floor(tmp_path, n, source, fmt):
    # Complex Gaussian noise of known power, with a few bursts well above it: the floor is found
    # within 0.5 dB, and the output is the one of -t at the threshold it reports, so the samples
    # measured on a stream are scanned too.
    rng = np.random.default_rng(n)
    sigma = 0.03
    s = (rng.standard_normal((n, 2)) * sigma).astype(np.float32)
    s[n // 3:n // 3 + 20] = (0.3, 0.3)
    s[-7:] = (0.4, 0)
    f = tmp_path / "noise.cf32"
    s.astype("<f4").tofile(f)
    args = ["--snr-db", 10, "-f", fmt]
    r = run(args + ["-"], stdin=f.read_bytes()) if source == "stdin" else run(args + [f])
    assert r.returncode == 0, r.stderr
    m = FLOOR_LINE.search(r.stderr)
    assert m, r.stderr
    n0, t = float(m.group(1)), float(m.group(4))
    assert int(m.group(3)) == min(n, 1 << 20)
    assert abs(10 * math.log10(n0 / (2 * sigma ** 2))) < 0.5
    assert np.float32(t) == np.float32(math.sqrt(n0 * 10)), (t, n0)
    by_t = run(["-t", m.group(4).decode(), "-f", fmt, f])
    if fmt == "csv":
        assert r.stdout == by_t.stdout
    else:
        doc, plain = json.loads(r.stdout), json.loads(by_t.stdout)
        assert doc["annotations"] == plain["annotations"]
        g = doc["global"]
        assert g["thresh:noise_floor"] == n0 and g["thresh:threshold"] == np.float32(t) and g["thresh:snr_db"] == 10
        assert {"name": "thresh", "version": g["core:extensions"][0]["version"], "optional": True} in g["core:extensions"]


def test_snr_floor_of_nothing_is_an_input_error(tmp_path):
    for data in (b"", np.full(8, np.nan, "<f4").tobytes()):
        r = run(["--snr-db", 3, "-"], stdin=data)
        assert r.returncode == 1 and r.stdout == b"" and b"noise floor" in r.stderr, r.stderr


def test_reader_closing_the_pipe_ends_events_quietly(tmp_path):
    s = np.zeros((1 << 21, 2), np.float32)
    s[::1000] = 1
    f = tmp_path / "many.cf32"
    s.astype("<f4").tofile(f)
    p = subprocess.Popen(command("-t", 0.5, "-f", "events", f), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline().startswith(b'{"start":0,')
    p.stdout.close()
    assert p.wait(timeout=60) == -signal.SIGPIPE
    assert p.stderr.read() == b""
    p.stderr.close()
