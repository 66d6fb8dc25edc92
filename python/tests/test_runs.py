"""thresh.runs() against the gap rule applied one kept number at a time (tests/oracles.py)."""

import pathlib
import sys

import numpy as np
import pytest

import thresh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
import oracles  # noqa: E402  (the rules every front end's tests share)


def as_pairs(starts, lengths):
    assert starts.dtype == lengths.dtype == np.int64
    return list(zip(starts.tolist(), lengths.tolist()))


INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min


@pytest.mark.parametrize("indices, gap, want", [
    ([], 0, []),
    ([7], 0, [(7, 1)]),
    ([0, 1, 2, 4, 5, 9], 0, [(0, 3), (4, 2), (9, 1)]),
    ([0, 1, 2, 4, 5, 9], 1, [(0, 6), (9, 1)]),          # one sample missing: joined at gap 1
    ([0, 1, 2, 4, 5, 9], 2, [(0, 6), (9, 1)]),          # three missing: split at gap 2
    ([0, 1, 2, 4, 5, 9], 3, [(0, 10)]),
    ([0, 10**18], 2**64 - 1, [(0, 10**18 + 1)]),        # a gap past int64 does not overflow
    ([INT64_MAX - 1, INT64_MAX], 0, [(INT64_MAX - 1, 2)]),
    ([INT64_MIN, -1, INT64_MAX], 0, [(INT64_MIN, 1), (-1, 1), (INT64_MAX, 1)]),  # steps past int64
    ([INT64_MIN, -2], INT64_MAX - 2, [(INT64_MIN, INT64_MAX)]),                   # the longest run
    ([INT64_MIN, -2], INT64_MAX - 3, [(INT64_MIN, 1), (-2, 1)]),
])
def test_runs_table(indices, gap, want):
    got = thresh.runs(np.array(indices, dtype=np.int64), gap)
    assert as_pairs(*got) == want


@pytest.mark.parametrize("gap", [0, 1, 2, 5, 1000])
def test_runs_match_tracker(gap):
    rng = np.random.default_rng(gap)
    # Clusters and lone samples, with spacings around every gap tried.
    steps = rng.choice([1, 1, 1, 2, 3, 4, 6, 7, 1001, 1002], size=5000)
    for dtype in (np.int64, np.uint32):
        indices = (np.cumsum(steps) + 10).astype(dtype)
        assert as_pairs(*thresh.runs(indices, gap)) == oracles.runs(indices, gap)


@pytest.mark.parametrize("indices, gap, error, words", [
    (np.array([3, 2]), 0, ValueError, "ascending"),
    (np.array([2, 2]), 0, ValueError, "ascending"),
    (np.array([1.0, 2.0]), 0, TypeError, "integers"),
    (np.zeros((2, 2), np.int64), 0, ValueError, "one-dimensional"),
    (np.array([1, 2]), -1, ValueError, r"from 0 to 2\^64 - 1"),
    (np.array([1, 2]), 2**64, ValueError, r"from 0 to 2\^64 - 1"),
    (np.array([1, 2]), 1.5, TypeError, "int"),
    (np.array([1, 2]), True, TypeError, "int"),
    # uint64 numbers past int64 would come back as negative starts.
    (np.array([1, 2**63], np.uint64), 0, ValueError, "fit in int64"),
    (np.array([2**64 - 1], np.uint64), 0, ValueError, "fit in int64"),
    # The mask would be ignored, as detect() refuses it too.
    (np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]), 0, TypeError, "masked"),
    (np.array([], np.float64), 0, TypeError, "integers"),   # an array's dtype still counts when empty
    # A run of 2^63 samples has no int64 length.
    (np.array([INT64_MIN, 0]), INT64_MAX, ValueError, "longer than"),
])
def test_runs_rejects(indices, gap, error, words):
    with pytest.raises(error, match=words):
        thresh.runs(indices, gap)


@pytest.mark.parametrize("indices", [[], (), np.empty(0, np.int64), np.empty(0, np.uint64)])
def test_runs_of_nothing(indices):
    assert as_pairs(*thresh.runs(indices)) == []


def test_runs_take_uint64_below_int64():
    got = thresh.runs(np.array([5, 6, INT64_MAX], np.uint64))
    assert as_pairs(*got) == [(5, 2), (INT64_MAX, 1)]
