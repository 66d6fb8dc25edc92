"""The SigMF metadata cases of tests/sigmf/ through thresh-detect: each is accepted or refused
with exactly the one-line message the Python readers give, after the tool's name."""
import json
import os
import pathlib
import sys
import subprocess

import numpy as np
import pytest

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "sigmf"))
from cases import CASES, deepest, make_case, measured, not_text, texts_near_text, write_annotated  # noqa: E402  (shared with the Python readers' tests)
MAX_DEPTH = 64


def run(args):
    return subprocess.run([BIN, *map(str, args)], capture_output=True, timeout=60)


def component_dtype(datatype):
    """The numpy dtype of one component of the SigMF datatype `datatype`, such as '>i2' for ci16_be."""
    kind, _, order = datatype.partition("_")
    return np.dtype({"f": "f", "i": "i", "u": "u"}[kind[1]] + str(int(kind[2:]) // 8)).newbyteorder(
        ">" if order == "be" else "<")


def full_scale(meta):
    """Components near full scale in the datatype `meta` names, so that every sample is found."""
    doc = json.loads(meta.read_text(encoding="utf-8-sig"))
    dtype = component_dtype(doc["global"]["core:datatype"])
    return np.array(1 if dtype.kind == "f" else np.iinfo(dtype).max, dtype)


def case_data(case):
    """The case's data: components near full scale where it is read (every sample found), zeros
    where the metadata is refused first."""
    def data(meta):
        if case["error"] is not None:
            return b"\0" * case["data_bytes"]
        one = full_scale(meta)
        return np.full(case["data_bytes"] // one.itemsize, one).tobytes()
    return data


@pytest.mark.parametrize("case", CASES, ids=[c["meta"][: -len(".sigmf-meta")] for c in CASES])
def test_case(tmp_path, case):
    meta = make_case(case, tmp_path, case_data(case))
    before = sorted(p.name for p in tmp_path.iterdir())
    r = run(["-t", 0.5, "-f", "sigmf", meta])
    if case["error"] is None:
        assert r.returncode == 0, r.stderr
        assert r.stderr == b""
        doc = json.loads(r.stdout)
        found = [a for a in doc["annotations"] if a.get("core:label") == "above threshold"]
        samples = case["data_bytes"] // case.get("sample_bytes", 8)
        assert [(a["core:sample_start"], a["core:sample_count"]) for a in found] == [(0, samples)]
        return
    assert r.returncode == 1, r.stderr
    assert r.stdout == b""
    assert r.stderr == f"thresh-detect: SigMF metadata {meta}: {case['error']}\n".encode()
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_input_annotations_are_kept_sorted_by_start(tmp_path):
    case = next(c for c in CASES if c["meta"] == "annotated.sigmf-meta")
    meta = make_case(case, tmp_path, case_data(case))
    r = run(["-t", 2, "-f", "sigmf", meta])
    assert r.returncode == 0, r.stderr
    notes = json.loads(r.stdout)["annotations"]
    assert [(a["core:sample_start"], a["core:label"]) for a in notes] == [
        (0, "minus zero is zero"), (1, "gain $\\foo$ [[[{{{"), (2**64 - 1, "last")]


def test_fifo_metadata_is_refused_not_waited_on(tmp_path):
    meta = tmp_path / "pipe.sigmf-meta"
    os.mkfifo(meta)
    (tmp_path / "pipe.sigmf-data").write_bytes(b"\0" * 16)
    r = run(["-t", 1, meta])
    assert r.returncode == 1
    assert r.stderr.decode() == f"thresh-detect: SigMF metadata {meta}: not a regular file\n"


def test_depth_counts_as_the_rules_say(tmp_path):
    """The depth check against a byte-by-byte count, on texts (mostly not JSON) where quotes,
    backslashes and brackets meet in every order, just around the limit."""
    rng = np.random.default_rng(65)
    alphabet = np.frombuffer(b'[[[[{]}"\\\\\\ a', np.uint8)
    meta = tmp_path / "random.sigmf-meta"
    verdicts = set()
    for _ in range(150):
        text = b"[" * int(rng.integers(58, 66)) + alphabet[rng.integers(0, alphabet.size, rng.integers(1, 120))].tobytes()
        meta.write_bytes(text)
        r = run(["-t", 1, meta])
        assert r.returncode == 1
        too_deep = r.stderr == f"thresh-detect: SigMF metadata {meta}: nesting deeper than {MAX_DEPTH} levels\n".encode()
        assert too_deep == (deepest(text) > MAX_DEPTH), text
        verdicts.add(too_deep)
    assert verdicts == {True, False}


# Bytes of memory over the tool's own that reading SigMF metadata may take, per byte of it: the
# bound recording/sigmf_meta.hpp states (4), and a fixed allowance for the allocator and buffers.
META_RSS_RATIO = 4
META_RSS_SLACK = 16 << 20


@pytest.mark.parametrize("fmt", ["csv", "events", "sigmf"])
def test_metadata_memory_is_a_small_multiple_of_its_size(tmp_path, fmt):
    """200,000 annotations (21 MB): peak memory within 4 times the metadata's size over the
    tool's own on one annotation, for every output format. A tree of the document took 9.4
    times."""
    big, small = tmp_path / "big.sigmf-meta", tmp_path / "small.sigmf-meta"
    size = write_annotated(big, 200_000)
    write_annotated(small, 1)
    argv = [BIN, "-q", "-t", "1", "-f", fmt, "-o", "/dev/null"]
    base, _, status, err = measured([*argv, str(small)])
    assert status == 0, err
    rss, _, status, err = measured([*argv, str(big)])
    assert status == 0, err
    assert rss < base + META_RSS_RATIO * size + META_RSS_SLACK, (rss, base, size)


def test_input_annotations_pass_through_as_values(tmp_path):
    """The input's annotations and captures, written back from its text: the same values (the
    last of a repeated key, nested values, whitespace inside strings), the annotations stably
    sorted by start, one line each, around the runs found."""
    notes = [
        '{"core:sample_start": 3,\n  "core:label": "a  b\\" {x}",\n  "x:nested": {"k": [1, 2, {"m": " "}]}}',
        '{ "core:sample_start" : 1 , "core:sample_start": 0, "core:label": "first of two at 0" }',
        '{"core:sample_start": 0, "core:label": "second of two at 0", "core:sample_count": 2}',
        '{"core:sample_start": 5, "x:text": "tab\\tand\\nnewline \\u00e9"}',
    ]
    captures = ['{"core:sample_start": 0,\n "x:note": "a  b", "x:more": [1, {"c": null}]}', '{ "core:sample_start" : 4 }']
    meta = tmp_path / "notes.sigmf-meta"
    meta.write_text('{"global": {"core:datatype": "cf32_le", "core:version": "1.0.0"}, "captures": [{"x": 1}],\n'
                    ' "annotations": [\n' + ",\n".join(notes) + '],\n "captures": [' + ",\n".join(captures) + "]}",
                    encoding="utf-8")
    z = np.zeros(8, np.complex64)
    z[2] = z[5] = 3
    (tmp_path / "notes.sigmf-data").write_bytes(z.tobytes())
    r = run(["-t", 1, "-f", "sigmf", meta])
    assert r.returncode == 0, r.stderr
    expected = sorted((json.loads(n) for n in notes), key=lambda a: a["core:sample_start"])
    doc = json.loads(r.stdout)
    assert doc["captures"] == [json.loads(c) for c in captures]  # the last "captures" read, as written
    mine = [a for a in doc["annotations"] if a.get("core:label") != "above threshold"]
    assert mine == expected
    assert [(a["core:sample_start"], a.get("core:label") == "above threshold") for a in doc["annotations"]] == [
        (0, False), (0, False), (2, True), (3, False), (5, False), (5, True)]
    lines = r.stdout.decode().split("\n")
    start = lines.index('  "annotations": [')
    assert all(json.loads(line.strip().rstrip(",")) for line in lines[start + 1:start + 7])


def test_text_check_against_pythons_utf8_decoder(tmp_path):
    """The first rule (not JSON text) on texts broken in every way it names, against a reference
    built on Python's own UTF-8 decoder: the same reason, or past it the usual later messages."""
    meta = tmp_path / "text.sigmf-meta"
    verdicts = set()
    for raw in texts_near_text(7, 150):
        meta.write_bytes(raw)
        r = run(["-t", 1, meta])
        assert r.returncode == 1
        why = not_text(raw)
        said = r.stderr.decode(errors="replace")
        if why is None:
            assert "is not JSON text" not in said, raw
        else:
            assert said == f"thresh-detect: SigMF metadata {meta}: the file is not JSON text: {why}\n", raw
        verdicts.add(why is None)
    assert verdicts == {True, False}
