"""Output formatted by the thread team and written in sample order: every team size, and a stream
fed in small pieces (few rows at a time, formatted on one thread), give the same bytes, for each
output format and datatype, from nothing kept to everything kept, across captures and the
recording's own annotations.
"""
import json
import os
import subprocess
import time

import numpy as np
import pytest

from test_thresh_detect import check_kept

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
N = 60000  # samples: tens of thousands of rows or runs, so several shares of the team at once


def run(args, stdin=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=120)


def noise(seed=5):
    """Samples in [-0.9, 0.9] (every datatype holds them), with one sample far above the rest."""
    rng = np.random.default_rng(seed)
    s = np.clip(rng.standard_normal((N, 2)) * 0.2, -0.9, 0.9).astype(np.float32)
    s[N // 3] = (0.99, 0.99)
    return s


STORED = {
    "cf32_le": lambda s: s.astype("<f4"),
    "ci16_le": lambda s: np.round(s * 32767).astype("<i2"),
    "cu8": lambda s: np.clip(np.round(s * 128 + 127.5), 0, 255).astype(np.uint8),
}
# Thresholds: nothing kept, the one far sample, about 10%, every sample.
THRESHOLDS = {"none": 5, "one": 1.3, "tenth": 0.43, "all": 0}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    d = tmp_path_factory.mktemp("parallel")
    s = noise()
    out = {}
    for name, store in STORED.items():
        data = store(s).tobytes()
        (d / f"{name}.sigmf-data").write_bytes(data)
        # A second capture splits runs at its start; annotations of our own, to merge with the runs.
        meta = {"global": {"core:datatype": name, "core:version": "1.0.0", "core:sample_rate": 1e6},
                "captures": [{"core:sample_start": 0, "core:frequency": 1e8,
                              "core:datetime": "2026-01-02T03:04:05.5Z"},
                             {"core:sample_start": N // 2 + 7, "core:frequency": 2.5e8}],
                "annotations": [{"core:sample_start": k, "core:sample_count": 3, "core:label": "mine"}
                                for k in (0, 101, N // 4, N // 2 + 7, N - 1)]}
        (d / f"{name}.sigmf-meta").write_text(json.dumps(meta))
        out[name] = {"meta": d / f"{name}.sigmf-meta", "data": data}
    out["samples"] = s
    return out


def detect(rec, fmt, threshold, *extra, stdin=None):
    r = run(["-q", "-t", threshold, "-f", fmt, *extra, rec["meta"] if stdin is None else "-"], stdin=stdin)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("datatype", list(STORED))
@pytest.mark.parametrize("fmt", ["csv", "events", "sigmf"])
@pytest.mark.parametrize("kept", list(THRESHOLDS))
def test_every_team_writes_the_same_bytes(recordings, datatype, fmt, kept):
    rec = recordings[datatype]
    one = detect(rec, fmt, THRESHOLDS[kept], "-j", 1)
    for team in (["-j", 2], ["-j", 7], []):
        assert detect(rec, fmt, THRESHOLDS[kept], *team) == one, team
    if kept == "one" and fmt == "csv":
        assert one.count(b"\n") == 2 and one.startswith(b"sample,x,y\n%d," % (N // 3))
    if kept == "none" and fmt != "sigmf":
        assert one in (b"", b"sample,x,y\n")


def test_team_rows_are_the_reference_kept_samples(recordings):
    out = detect(recordings["cf32_le"], "csv", THRESHOLDS["tenth"])
    idx, _ = check_kept(out, recordings["samples"], np.float32(THRESHOLDS["tenth"]))
    assert 3000 < idx.size < 12000


@pytest.mark.parametrize("fmt", ["csv", "events", "sigmf"])
def test_a_stream_in_small_pieces_writes_what_the_whole_file_does(recordings, tmp_path, fmt):
    # Each piece arrives after a pause, so it is scanned and its rows written on their own (a few
    # hundred, one thread's work); the file's rows come tens of thousands at a time, on the team.
    # Runs and rows cross the pieces' ends.
    rec = recordings["cf32_le"]
    raw = subprocess.run([BIN, "-q", "-t", str(THRESHOLDS["tenth"]), "-f", fmt, "--datatype", "cf32_le", "-"],
                         input=rec["data"], capture_output=True, timeout=120)
    assert raw.returncode == 0, raw.stderr
    # The output to a file: a pipe that nobody reads while the pieces go in would fill and stop it.
    p = subprocess.Popen([BIN, "-q", "-t", str(THRESHOLDS["tenth"]), "-f", fmt, "--datatype", "cf32_le", "-o",
                          tmp_path / "out", "-"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    data, piece = rec["data"], 8 * 2999  # samples of a piece: not a multiple of anything the tool uses
    for at in range(0, len(data), piece):
        p.stdin.write(data[at:at + piece])
        p.stdin.flush()
        time.sleep(0.02)
    _, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert (tmp_path / "out").read_bytes() == raw.stdout


@pytest.mark.parametrize("fmt", ["events", "sigmf"])
def test_runs_with_the_floor_write_the_same_bytes_on_every_team(tmp_path, fmt):
    # Tens of thousands of runs kept by a threshold that follows the noise floor: their figures
    # go to the team with them, each run's threshold_db and floor_db after its other keys.
    path = tmp_path / "noise.cf32"
    rng = np.random.default_rng(11)
    (rng.standard_normal((1 << 20, 2)) * 0.2).astype("<f4").tofile(path)

    def floor_runs(*team):
        r = run(["-q", "--pfa", 0.05, "-f", fmt, "--datatype", "cf32_le", *team, path])
        assert r.returncode == 0, r.stderr
        return r.stdout

    one = floor_runs("-j", 1)
    for team in (["-j", 2], ["-j", 7], []):
        assert floor_runs(*team) == one, team
    runs = ([json.loads(line) for line in one.splitlines()] if fmt == "events"
            else json.loads(one)["annotations"])
    assert len(runs) > 20000
    # The floor's keys end an events line; in SigMF the label, generator and comment follow them.
    keys = ["threshold_db", "floor_db"] if fmt == "events" else ["thresh:threshold_db", "thresh:floor_db",
                                                                  "core:label"]
    for r in runs[:: len(runs) // 50]:
        names = list(r)
        at = names.index(keys[0])
        assert names[at:at + len(keys)] == keys and (fmt != "events" or at + 2 == len(names)), r
        assert r[keys[0]] > r[keys[1]]
