"""The gap's edge in thresh-detect: two kept samples a < b are one run exactly when b - a - 1 <= gap.

Each case is a tiny raw cf32 recording with two kept samples; with gap samples between them
--gap merges them into one run, with gap + 1 it leaves two, in both outputs that make runs
(sigmf annotations and events lines), read from a file and from standard input. The runs are
written out by hand for each case.
"""
import json
import os
import subprocess

import numpy as np
import pytest

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
A = 5  # a's number: runs then start away from 0, so a start of 0 cannot pass by luck
UINT64_MAX = 2**64 - 1

# gap, samples between a and b, runs as (start, length)
CASES = [
    (0, 0, [(A, 2)]),
    (0, 1, [(A, 1), (A + 2, 1)]),
    (1, 1, [(A, 3)]),
    (1, 2, [(A, 1), (A + 3, 1)]),
    (7, 7, [(A, 9)]),
    (7, 8, [(A, 1), (A + 9, 1)]),
    (300, 300, [(A, 302)]),
    (300, 301, [(A, 1), (A + 302, 1)]),
    (UINT64_MAX, 301, [(A, 303)]),
]


def recording(between):
    """Raw cf32 bytes: samples of magnitude 0.25 (not kept at 0.5), kept ones at A and
    A + between + 1, and 20 more after b so that the file does not end on a kept sample."""
    b = A + between + 1
    z = np.full((b + 21, 2), 0.25, dtype="<f4")
    z[A] = z[b] = (1.0, 0.0)
    return z.tobytes()


def runs_of(fmt, stdout):
    if fmt == "sigmf":
        notes = json.loads(stdout)["annotations"]
        return [(a["core:sample_start"], a["core:sample_count"]) for a in notes]
    return [(e["start"], e["length"]) for e in map(json.loads, stdout.splitlines())]


@pytest.mark.parametrize("gap, between, want", CASES)
@pytest.mark.parametrize("fmt", ["sigmf", "events"])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_merges_at_gap_and_splits_one_past(tmp_path, gap, between, want, fmt, source):
    data = recording(between)
    args = [BIN, "-t", "0.5", "-f", fmt, "--gap", str(gap)]
    if source == "file":
        path = tmp_path / "edge.cf32"
        path.write_bytes(data)
        r = subprocess.run(args + [str(path)], capture_output=True, timeout=60)
    else:
        r = subprocess.run(args + ["-"], input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    assert runs_of(fmt, r.stdout) == want
