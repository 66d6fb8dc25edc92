"""The gap's edge in Python: two kept samples a < b are one run exactly when b - a - 1 <= gap.

With gap samples between them they merge, with gap + 1 they split, through thresh.runs on kept
numbers and through thresh.Detector on samples, however the stream is cut. The runs are written
out by hand for each case, not computed by a second implementation of the rule.
"""

import warnings

import numpy as np
import pytest

import thresh

UINT64_MAX = 2**64 - 1
A = 5  # a's number: runs then start away from 0, so a start of 0 cannot pass by luck


def edge_case(gap, between, a=A):
    """(b, runs as (start, length)) for kept samples a and b = a + between + 1."""
    b = a + between + 1
    runs = [(a, b - a + 1)] if between <= gap else [(a, 1), (b, 1)]
    return b, runs


# gap, samples between a and b
CASES = [
    (0, 0), (0, 1),
    (1, 1), (1, 2),
    (2, 2), (2, 3),
    (61, 61), (61, 62),
    (1000, 1000), (1000, 1001),
]


def scan(detector, samples):
    """Detector.scan where it exists, else feed (its old name): the same call either way."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return (getattr(detector, "scan", None) or detector.feed)(samples)


@pytest.mark.parametrize("gap, between, a", [(gap, between, A) for gap, between in CASES] + [
    (2**40, 2**40, A), (2**40, 2**40 + 1, A),
    (2**62, 2**62, -2**62), (2**62, 2**62 + 1, -2**62),
    # The widest split: a and b at the two ends of int64, 2^64 - 2 samples between them.
    (UINT64_MAX - 2, UINT64_MAX - 1, -2**63),
])
def test_runs_merges_at_gap_and_splits_one_past(gap, between, a):
    b, want = edge_case(gap, between, a)
    starts, lengths = thresh.runs(np.array([a, b], dtype=np.int64), gap=gap)
    assert list(zip(starts.tolist(), lengths.tolist())) == want


@pytest.mark.parametrize("gap, between", CASES)
@pytest.mark.parametrize("cut", ["whole", "one at a time", "at b"])
def test_detector_merges_at_gap_and_splits_one_past(gap, between, cut):
    b, want = edge_case(gap, between)
    n = b + gap + 3  # enough past b for its run to be decided before close()
    z = np.full(n, 0.25 + 0.25j, dtype=np.complex64)  # |z|^2 = 0.125, not kept at 0.5
    z[A] = z[b] = 1.0
    det = thresh.Detector(0.5, gap=gap)
    pieces = {"whole": [z], "one at a time": [z[k:k + 1] for k in range(n)], "at b": [z[:b], z[b:]]}[cut]
    got = [run for piece in pieces for run in scan(det, piece)]
    got += list(det.close())
    assert [(int(r["start"]), int(r["length"])) for r in got] == want
    # A run is decided by the (gap + 1)-th sample past its last kept one, not the gap-th.
    alone = thresh.Detector(0.5, gap=gap)
    assert len(scan(alone, z[:A + gap + 1])) == 0
    assert len(scan(alone, z[A + gap + 1:A + gap + 2])) == (1 if between > gap else 0)
