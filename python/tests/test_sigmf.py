"""The SigMF metadata cases of tests/sigmf/, which the CLI's reader must accept or reject alike,
through every Python reader of recordings: open_recording, thresh.dask.from_recording and
`python3 -m thresh plot`."""

import os
import pathlib
import sys

import numpy as np
import pytest

from thresh import recording
from thresh.__main__ import main
from thresh.recording import open_recording

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "sigmf"))
from cases import CASES, CASES_DIR, deepest, make_case, measured, not_text, texts_near_text, write_annotated  # noqa: E402  (shared with thresh-detect's tests)


def from_recording(path):
    dask = pytest.importorskip("thresh.dask")
    x = dask.from_recording(path)
    return x.shape[0]


READERS = {"open_recording": lambda path: open_recording(path).samples, "from_recording": from_recording}


def test_every_case_file_is_listed():
    files = {p.name for p in CASES_DIR.glob("*.sigmf-meta")}
    listed = {c["meta"] for c in CASES if "nest" not in c and not c.get("directory")}
    assert files == listed
    assert len({c["meta"] for c in CASES}) == len(CASES)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", CASES, ids=[c["meta"][: -len(".sigmf-meta")] for c in CASES])
def test_case(tmp_path, case, reader):
    meta = str(make_case(case, tmp_path))
    if case["error"] is None:
        assert READERS[reader](meta) == case["data_bytes"] // case.get("sample_bytes", 8)
        return
    with pytest.raises(ValueError) as e:
        READERS[reader](meta)
    assert str(e.value) == f"SigMF metadata {meta}: {case['error']}"


@pytest.mark.parametrize("case", [c for c in CASES if c["error"]], ids=[c["meta"][:-11] for c in CASES if c["error"]])
def test_case_in_plot(tmp_path, capsys, case):
    meta = str(make_case(case, tmp_path))
    assert main(["plot", meta, "-t", "1", "-o", str(tmp_path / "overview.png")]) == 1
    assert capsys.readouterr().err == f"thresh plot: SigMF metadata {meta}: {case['error']}\n"
    assert not os.path.exists(tmp_path / "overview.png")


@pytest.mark.parametrize("name", ["annotated", "data"])
def test_paths_of_any_kind(tmp_path, name):
    """str, bytes and os.PathLike name the same recording, by its metadata or its data."""
    meta = str(make_case(next(c for c in CASES if c["meta"] == "annotated.sigmf-meta"), tmp_path))
    path = meta if name == "annotated" else meta.replace(".sigmf-meta", ".sigmf-data")
    for p in (path, os.fsencode(path), pathlib.Path(path)):
        rec = open_recording(p)
        assert (rec.meta_path, rec.samples, len(rec.annotations)) == (meta, 2, 3)
        assert [a["core:sample_start"] for a in rec.annotations] == [0, 1, 2**64 - 1]
        if name == "annotated":
            assert from_recording(p) == 2
    with pytest.raises(TypeError):
        open_recording(3)


def test_depth_counts_as_the_rules_say():
    """The depth check against a byte-by-byte count, on texts where quotes, backslashes and
    brackets meet in every order, around the limit."""
    rng = np.random.default_rng(64)
    alphabet = np.frombuffer(b'[[[[{]}"\\\\\\ a', np.uint8)
    for n in range(2000):
        text = alphabet[rng.integers(0, alphabet.size, rng.integers(1, 400))].tobytes()
        if n % 2:  # most of them open many levels, often just past the limit
            text = b"[" * int(rng.integers(55, 70)) + text
        assert recording._too_deep(text) == (deepest(text) > recording.MAX_DEPTH), text


def test_annotations_read_when_asked_for(tmp_path):
    """Annotations: a sequence of the metadata's annotation objects as dicts, stably sorted by
    start, with every start and usable count as arrays; equal to the list of the same dicts."""
    meta = str(make_case(next(c for c in CASES if c["meta"] == "annotated.sigmf-meta"), tmp_path))
    notes = open_recording(meta).annotations
    want = [{"core:sample_start": 0, "core:label": "minus zero is zero"},
            {"core:sample_start": 1, "core:label": "gain $\\foo$ [[[{{{"},
            {"core:sample_start": 2**64 - 1, "core:sample_count": 1, "core:label": "last"}]
    assert len(notes) == 3 and notes == want and list(notes) == want and notes[-1] == want[2]
    assert notes[1:] == want[1:] and notes[::-2] == want[::-2]
    assert notes.starts.dtype == np.uint64 and notes.starts.tolist() == [0, 1, 2**64 - 1]
    assert notes.counts.tolist() == [0, 0, 1]
    for bad in (3, -4):
        with pytest.raises(IndexError):
            notes[bad]
    assert len(recording.Annotations()) == 0 and recording.Annotations() == []
    assert open_recording(meta.replace(".sigmf-meta", ".sigmf-data")).annotations == want
    skipped = open_recording(meta, annotations=False)
    assert skipped.annotations == [] and skipped.samples == 2  # checked, not kept: from_recording's way


def test_open_recording_memory_is_a_small_multiple_of_the_metadata(tmp_path):
    """200,000 annotations (21 MB): open_recording's peak memory within 4 times the metadata's
    size over Python's with the package imported (recording/sigmf_meta.hpp's bound). A dict per
    annotation took 17 times."""
    meta = tmp_path / "big.sigmf-meta"
    size = write_annotated(meta, 200_000)
    env = dict(os.environ)
    code = "import sys, thresh.recording as r; n = len(r.open_recording(sys.argv[1]).annotations); assert n == 200_000, n"
    base, _, status, err = measured([sys.executable, "-c", "import thresh.recording"], env)
    assert status == 0, err
    rss, _, status, err = measured([sys.executable, "-c", code, str(meta)], env)
    assert status == 0, err
    assert rss < base + 4 * size + (16 << 20), (rss, base, size)


def test_text_check_against_pythons_utf8_decoder(tmp_path):
    """The first rule (not JSON text) against a reference on Python's own UTF-8 decoder."""
    meta = tmp_path / "text.sigmf-meta"
    verdicts = set()
    for raw in texts_near_text(8, 600):
        meta.write_bytes(raw)
        why = not_text(raw)
        with pytest.raises(ValueError) as e:
            open_recording(meta)
        if why is None:
            assert "is not JSON text" not in str(e.value), raw
        else:
            assert str(e.value) == f"SigMF metadata {meta}: the file is not JSON text: {why}", raw
        verdicts.add(why is None)
    assert verdicts == {True, False}
