"""The recording layer seen from both front ends: thresh-detect and thresh.recording read a
recording's name, its datatype and their messages by the same code, and write outputs under
the same temporary names. thresh-detect is THRESH_DETECT (ctest sets it when the CLI is built);
without it the tests that run it are skipped."""

import json
import os
import subprocess
import time

import numpy as np
import pytest

from thresh import _thresh
from thresh.recording import DATATYPES, DatatypeError, checked_datatype, open_recording, raw_datatype, write_file

from recordings import write_sigmf

DETECT = os.environ.get("THRESH_DETECT")
needs_detect = pytest.mark.skipif(not DETECT, reason="THRESH_DETECT names no thresh-detect to run")
NAMES = ", ".join(DATATYPES)
REAL = "is real (only complex recordings are read)"  # tests/sigmf/README.md's wording, rule 5
UNKNOWN = f"is not read (datatypes read: {NAMES})"


def detect(*args, stdin=None):
    return subprocess.run([DETECT, *map(str, args)], capture_output=True, timeout=60, input=stdin)


# Eight bytes that read differently as every datatype a raw extension names: 4 cu8 or ci8
# samples, 2 ci16_le, 1 cf32_le (1.5, -2.0).
EIGHT = np.array([1.5, -2.0], "<f4").tobytes()

RAW_NAMES = [
    # (file name, the datatype its extension says, in any case)
    ("RTL.CU8", "cu8"), ("rtl.Cu8", "cu8"), ("X.CS16", "ci16_le"), ("X.cS8", "ci8"), ("Y.CF32", "cf32_le"),
    ("Y.CFile", "cf32_le"), ("plain.cu8", "cu8"), ("no_extension", "cf32_le"), ("Z.CU16", "cf32_le"),
]


@pytest.mark.parametrize("name, datatype", RAW_NAMES)
def test_raw_extensions_in_any_case_agree(tmp_path, name, datatype):
    path = tmp_path / name
    path.write_bytes(EIGHT)
    rec = open_recording(path)
    assert (raw_datatype(str(path)), rec.datatype, rec.kind) == (datatype, datatype, "raw")
    assert rec.samples == 8 // _thresh._datatype_bytes(datatype)
    if not DETECT:
        pytest.skip("THRESH_DETECT names no thresh-detect to run")
    # thresh-detect keeps exactly what it keeps when told the datatype, and not what another gives.
    by_name = detect("-t", 0, path)
    assert by_name.returncode == 0, by_name.stderr
    assert by_name.stdout == detect("-t", 0, "--datatype", datatype, path).stdout
    others = {detect("-t", 0, "--datatype", d, path).stdout for d in {"cu8", "ci8", "ci16_le", "cf32_le"} - {datatype}}
    assert by_name.stdout not in others


def sigmf_pair(folder, meta_name, data_name):
    """A cu8 SigMF pair under the given names (data 255, 0: one sample kept at 0.5)."""
    (folder / meta_name).write_text(json.dumps(
        {"global": {"core:datatype": "cu8", "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0}]}))
    (folder / data_name).write_bytes(bytes([255, 0, 128, 128]))


@pytest.mark.parametrize("meta, data, opened", [
    ("REC.SIGMF-META", "REC.SIGMF-DATA", "meta"),
    ("REC.SIGMF-META", "REC.SIGMF-DATA", "data"),
    ("rec.SigMF-Meta", "rec.SigMF-Data", "meta"),
    ("rec.sigmf-META", "rec.sigmf-DATA", "data"),
])
def test_sigmf_pairs_in_any_case_are_read_as_sigmf(tmp_path, meta, data, opened):
    sigmf_pair(tmp_path, meta, data)
    path = tmp_path / (meta if opened == "meta" else data)
    rec = open_recording(path)
    assert (rec.kind, rec.datatype, rec.samples) == ("sigmf_pair", "cu8", 2)
    assert (rec.meta_path, rec.data_path) == (str(tmp_path / meta), str(tmp_path / data))
    if DETECT:
        r = detect("-t", 0.5, path)
        assert (r.returncode, r.stdout) == (0, b"sample,x,y\n0,0.99609375,-0.99609375\n"), r.stderr


NOT_READ = [
    # (file name, the words of the one-line error after its path)
    # Archives are read; what is refused of them: cli/tests/test_sigmf_recordings.py.
    ("x.Sigmf-Collection", "a SigMF collection is not read as one recording"),
    ("x.sigmf.gz", "compressed SigMF files are not read"),
    ("x.SIGMF.XZ", "compressed SigMF files are not read"),
    ("x.sigmf.bz2", "compressed SigMF files are not read"),
    ("x.sigmf.zst", "compressed SigMF files are not read"),
    ("x.sigmf-data.gz", "compressed SigMF files are not read"),
    ("x.SigMF-Meta.xz", "compressed SigMF files are not read"),
    (os.fsdecode(b"\xff.sigmf.gz"), "compressed SigMF files are not read"),  # a name that is not UTF-8
]


@pytest.mark.parametrize("name, words", NOT_READ)
def test_other_sigmf_names_are_never_read_as_samples(tmp_path, name, words):
    """Whatever it holds (here eight bytes that would make valid samples), a SigMF name this
    layer does not read yet is one line naming the file, the same line in both front ends."""
    path = tmp_path / name
    path.write_bytes(EIGHT)
    with pytest.raises(ValueError) as e:
        open_recording(path)
    message = str(e.value)
    assert message.startswith(f"{path}: {words}") and "\n" not in message
    if DETECT:
        r = detect("-t", 0, path)
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", os.fsencode(f"thresh-detect: {message}\n"))


@pytest.mark.parametrize("name, tail", [("ri16_le", REAL), ("ru8", REAL), ("cs16", UNKNOWN), ("CU8", UNKNOWN),
                                        ("", UNKNOWN), ('c"8\\', UNKNOWN)])
def test_one_wording_for_a_real_or_unknown_datatype(tmp_path, capsys, name, tail):
    """A datatype named by a caller (--datatype, datatype=) or by the metadata (core:datatype) is
    refused in one wording wherever it comes from: FIELD "NAME" TAIL, NAME written as JSON."""
    quoted = json.dumps(name)
    raw = tmp_path / "x.cu8"
    raw.write_bytes(EIGHT)
    meta = write_sigmf(tmp_path, [], fields={"core:datatype": name})
    from_meta = f'SigMF metadata {meta}: core:datatype {quoted} {tail}'
    with pytest.raises(DatatypeError) as e:
        checked_datatype("from_recording()", name)
    assert str(e.value) == f"from_recording(): datatype {quoted} {tail}"
    with pytest.raises(DatatypeError) as e:
        open_recording(raw, name, "--datatype")
    from_option = str(e.value)
    assert from_option == f"--datatype: datatype {quoted} {tail}"
    with pytest.raises(ValueError) as e:
        open_recording(meta)
    assert str(e.value) == from_meta
    from thresh.__main__ import main  # python3 -m thresh plot: the option's line, as thresh-detect's
    assert main(["plot", str(raw), "-t", "1", "-o", str(tmp_path / "o.png"), "--datatype", name]) == 2
    assert capsys.readouterr().err == f"thresh plot: {from_option}\n"
    if DETECT:
        r = detect("-t", 1, "--datatype", name, raw)
        assert (r.returncode, r.stderr.decode()) == (2, f"thresh-detect: {from_option}\n")
        r = detect("-t", 1, meta)
        assert (r.returncode, r.stderr.decode()) == (1, f"thresh-detect: {from_meta}\n")


def test_threshold_parsed_alike(capsys):
    """plot's --threshold is thresh-detect's own parse: past float's range is refused by both."""
    from thresh.__main__ import UsageError, parse_threshold
    with pytest.raises(UsageError) as e:
        parse_threshold("1e39")
    assert str(e.value) == "--threshold: 1e39 is outside float's range (largest 3.4028235e+38)"
    assert parse_threshold("1e-46") == 0.0 and parse_threshold("0x1.000002p0") == np.float32(1 + 2**-23)


SUFFIX = b".partial-XXXXXX"

# Names as long as a name may be (255 bytes), of characters 1 to 4 bytes long, with 0 to 3 ASCII
# bytes before them so that every position of a character meets the cut.
LONG_NAMES = [(lead * b"a" + ch * 255)[:255] for ch in ("é".encode(), "€".encode(), "𝄞".encode())
              for lead in range(4)]


@pytest.mark.parametrize("name", LONG_NAMES, ids=lambda n: f"{len(n.decode('utf-8', 'replace'))}chars")
def test_temporary_names_never_cut_a_character(tmp_path, name):
    """The pattern of the temporary file beside a long name: the longest stem of whole UTF-8
    characters that leaves room for the suffix within 255 bytes."""
    while True:  # the test name must itself be whole characters
        try:
            name.decode("utf-8")
            break
        except UnicodeDecodeError:
            name = name[:-1]
    target = os.fsencode(tmp_path) + b"/" + name
    pattern = _thresh._temporary_pattern(target)
    folder, _, base = pattern.rpartition(b"/")
    assert folder == os.fsencode(tmp_path) and base.endswith(SUFFIX) and len(base) <= 255
    stem = base[: -len(SUFFIX)]
    assert name.startswith(stem)
    stem.decode("utf-8")  # whole characters only
    room = 255 - len(SUFFIX)
    assert len(stem) == max(k for k in range(room + 1) if k == len(name) or _whole(name, k))
    # Both front ends write such a name in full.
    write_file(target, b"picture")
    assert (tmp_path / os.fsdecode(name)).read_bytes() == b"picture"


def _whole(name, k):
    """True when the first k bytes of `name` are whole UTF-8 characters."""
    try:
        name[:k].decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


@needs_detect
def test_thresh_detect_temporary_name_is_whole_characters(tmp_path):
    """The temporary file thresh-detect writes beside a long UTF-8 name, seen while it runs."""
    name = os.fsdecode(b"a" + "€".encode() * 84)  # 253 bytes: the cut falls inside a character
    p = subprocess.Popen([DETECT, "-t", "0.5", "-o", str(tmp_path / name), "-"], stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        temps = []
        while not temps and time.monotonic() < deadline:
            temps = [n for n in os.listdir(os.fsencode(tmp_path)) if b".partial-" in n]
            time.sleep(0.02)
        assert len(temps) == 1, "no temporary file appeared"
        temps[0].decode("utf-8")
        assert len(temps[0]) <= 255 and os.fsencode(name).startswith(temps[0].partition(b".partial-")[0])
        p.stdin.write(np.array([1, 1], "<f4").tobytes())
        p.stdin.close()
        assert p.wait(timeout=60) == 0, p.stderr.read()
    finally:
        p.kill()
        p.stderr.close()
    assert (tmp_path / name).read_bytes() == b"sample,x,y\n0,1,1\n"
    assert os.listdir(tmp_path) == [name]


def test_write_file_keeps_mode_and_writes_in_place_what_is_not_a_file(tmp_path):
    out = tmp_path / "o.png"
    out.write_bytes(b"old")
    os.chmod(out, 0o640)
    link = tmp_path / "link.png"
    link.symlink_to("o.png")
    write_file(link, memoryview(b"new"))
    assert out.read_bytes() == b"new" and link.is_symlink() and (out.stat().st_mode & 0o777) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.png", "o.png"]
    fifo = tmp_path / "f.png"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write_file(fifo, b"through")
        assert os.read(reader, 100) == b"through"
    finally:
        os.close(reader)
    with pytest.raises(IsADirectoryError) as e:
        write_file(tmp_path, b"x")
    assert e.value.strerror == f"cannot write {tmp_path}: it is a directory"
