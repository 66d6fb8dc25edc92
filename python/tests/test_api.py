"""The public API as a reader of help() sees it, and the old names kept working.

The package is Python functions with real signatures and docstrings around the private
extension; renamed keywords, properties and methods still answer to their old names, with a
DeprecationWarning, and give what the new name gives.
"""

import inspect
import warnings

import numpy as np
import pytest

import thresh

Z = np.array([0, 2, 0, 0, 3j, 0, 0, 0, 0, 2], np.complex64)


@pytest.mark.parametrize("name, params", [
    ("detect", ["samples", "threshold", "first", "threads", "start"]),
    ("thresh", ["samples", "threshold"]),
    ("thresh2", ["samples", "threshold"]),
    ("runs", ["indices", "gap"]),
    ("Detector", ["threshold", "pfa", "floor_window", "gap", "first", "threads", "start"]),
    ("isa", []),
    ("noise_floor", ["samples", "first"]),
])
def test_public_names_have_signatures_and_docstrings(name, params):
    obj = getattr(thresh, name)
    assert list(inspect.signature(obj).parameters) == params
    assert obj.__doc__ and obj.__doc__.startswith(f"{name}(")
    assert obj.__module__.startswith("thresh.") and not obj.__module__.startswith("thresh._thresh")


def detect_rows(**kw):
    _, idx = thresh.detect(Z, 1.0, **kw)
    return idx.tolist()


def detector_rows(method, **kw):
    det = thresh.Detector(1.0, gap=2, **kw)
    runs = np.concatenate([getattr(det, method)(Z), det.close()])
    return [tuple(r) for r in runs.tolist()]


# (what, the old spelling, the new one): each old one warns and gives the same.
OLD_NAMES = [
    ("detect(start=)", lambda: detect_rows(start=7), lambda: detect_rows(first=7)),
    ("Detector(start=)", lambda: detector_rows("scan", start=-3), lambda: detector_rows("scan", first=-3)),
    ("Detector.feed", lambda: detector_rows("feed", first=5), lambda: detector_rows("scan", first=5)),
    ("Detector.start", lambda: thresh.Detector(1.0, first=11).start, lambda: thresh.Detector(1.0, first=11).first),
]


@pytest.mark.parametrize("what, old, new", OLD_NAMES, ids=[c[0] for c in OLD_NAMES])
def test_old_names_warn_and_agree(what, old, new):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        want = new()  # the new name never warns
    with pytest.warns(DeprecationWarning, match="deprecated") as caught:
        got = old()
    assert got == want
    assert all(w.filename == __file__ for w in caught)  # the warning points at the caller's line


@pytest.mark.parametrize("call", [
    lambda: thresh.detect(Z, 1.0, first=1, start=2),
    lambda: thresh.Detector(1.0, first=1, start=2),
])
def test_first_and_start_together_are_refused(call):
    with pytest.raises(TypeError, match="first= alone"):
        call()


@pytest.mark.parametrize("first, error, words", [
    (2**63, ValueError, r"from -2\^63 to 2\^63 - 1"),
    (-2**63 - 1, ValueError, r"from -2\^63 to 2\^63 - 1"),
    (1.0, TypeError, "first must be an int"),
    (True, TypeError, "first must be an int"),
])
def test_detect_checks_first(first, error, words):
    with pytest.raises(error, match=words) as err:
        thresh.detect(Z, 1.0, first=first)
    assert str(err.value).startswith("detect(): ") and "\n" not in str(err.value)
