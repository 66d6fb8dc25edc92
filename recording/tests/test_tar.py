"""tar_members and find_recording against tars Python's tarfile writes (an independent writer):
every format it writes, long names, pax headers, and tars cut short or corrupted."""
import io
import json
import os
import subprocess
import tarfile

import pytest

PROBE = os.environ.get("THRESH_TAR_PROBE", "tar_probe")


def probe(path):
    out = subprocess.run([PROBE, str(path)], capture_output=True, check=True, timeout=60).stdout.decode()
    lines = out.splitlines()
    members = [json.loads(line) for line in lines if line.startswith("{")]
    rest = [line for line in lines if not line.startswith("{")]
    return members, rest[0] if rest else ""


def write_tar(path, files, fmt=tarfile.PAX_FORMAT, dirs=()):
    """A tar of `files` ({name: bytes}) and directory members `dirs`; returns tarfile's own view:
    {name: (offset_data, size)}."""
    with tarfile.open(path, "w", format=fmt) as t:
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    with tarfile.open(path) as t:
        return {m.name: (m.offset_data, m.size) for m in t.getmembers() if m.isfile()}


LONG = "d" * 120 + "/" + "r" * 150  # past ustar's 100 + 155 bytes without a split
NAMES = [
    ("plain", "rec/rec.sigmf-meta", "rec/rec.sigmf-data"),
    ("upper case", "REC/ARCH.SIGMF-META", "REC/ARCH.SIGMF-DATA"),
    ("long name", LONG + ".sigmf-meta", LONG + ".sigmf-data"),
    ("ustar prefix", "p" * 90 + "/" + "q" * 80 + ".sigmf-meta", "p" * 90 + "/" + "q" * 80 + ".sigmf-data"),
    ("non-ASCII", "récord/é.sigmf-meta", "récord/é.sigmf-data"),
]
FORMATS = [("pax", tarfile.PAX_FORMAT), ("gnu", tarfile.GNU_FORMAT), ("ustar", tarfile.USTAR_FORMAT)]


@pytest.mark.parametrize("fmt_name,fmt", FORMATS)
@pytest.mark.parametrize("case,meta,data", NAMES)
def test_members_are_where_tarfile_put_them(tmp_path, case, meta, data, fmt_name, fmt):
    files = {meta: b"{}", data: bytes(range(256)) * 5 + b"x"}
    path = tmp_path / "a.sigmf"
    try:
        truth = write_tar(path, files, fmt, dirs=[meta.rsplit("/", 1)[0]])
    except ValueError:  # ustar has no room for the long name: nothing to read
        assert (fmt_name, case) == ("ustar", "long name")
        return
    members, rec = probe(path)
    got = {m["name"]: (m["offset"], m["size"]) for m in members if m["type"] == "0"}
    assert got == truth
    assert rec == f"recording: {meta} {data}"
    raw = path.read_bytes()
    for name, (offset, size) in got.items():
        assert raw[offset:offset + size] == files[name]


def test_pax_size_past_the_octal_field_and_base_256_sizes(tmp_path):
    # Sizes of 8 GiB and more need a pax size (pax) or base-256 (GNU); a sparse file stands in.
    for fmt in (tarfile.PAX_FORMAT, tarfile.GNU_FORMAT):
        path = tmp_path / f"big{fmt}.sigmf"
        size = 8 << 30
        with tarfile.open(path, "w", format=fmt) as t:
            info = tarfile.TarInfo("r/r.sigmf-meta")
            info.size = 2
            t.addfile(info, io.BytesIO(b"{}"))
            info = tarfile.TarInfo("r/r.sigmf-data")
            info.size = size
            t.addfile(info)  # header only; the data is made sparse below
            offset = t.offset
        with open(path, "r+b") as f:
            f.truncate(offset + size + 1024)
        members, rec = probe(path)
        assert [m["size"] for m in members] == [2, size]
        assert members[1]["offset"] == offset
        assert rec == "recording: r/r.sigmf-meta r/r.sigmf-data"


RECORDINGS = [
    ("none", {"r/notes.txt": b"hi"}, "no recording: it holds no recording (no member named *.sigmf-meta)"),
    ("two", {"a/a.sigmf-meta": b"{}", "a/a.sigmf-data": b"", "b/b.sigmf-meta": b"{}", "b/b.sigmf-data": b""},
     "no recording: it holds 2 recordings (a/a.sigmf-meta, b/b.sigmf-meta); only an archive of one recording is read"),
    ("no data", {"a/a.sigmf-meta": b"{}", "a/b.sigmf-data": b""},
     "no recording: it holds a/a.sigmf-meta but no a/a.sigmf-data"),
    ("one name twice", {"a/a.sigmf-meta": b"{}", "a/a.sigmf-data": b"12345678"}, "recording: a/a.sigmf-meta a/a.sigmf-data"),
]


@pytest.mark.parametrize("case,files,want", RECORDINGS)
def test_which_recording_an_archive_holds(tmp_path, case, files, want):
    path = tmp_path / "a.sigmf"
    write_tar(path, files)
    if case == "one name twice":  # a second copy appended: tar reads the last
        with tarfile.open(path, "a") as t:
            info = tarfile.TarInfo("a/a.sigmf-meta")
            info.size = 3
            t.addfile(info, io.BytesIO(b"{ }"))
    members, rec = probe(path)
    assert rec == want


def test_links_are_not_read_as_the_recording(tmp_path):
    path = tmp_path / "a.sigmf"
    with tarfile.open(path, "w") as t:
        info = tarfile.TarInfo("a/a.sigmf-meta")
        info.size = 2
        t.addfile(info, io.BytesIO(b"{}"))
        link = tarfile.TarInfo("a/a.sigmf-data")
        link.type = tarfile.SYMTYPE
        link.linkname = "/etc/passwd"
        t.addfile(link)
    _, rec = probe(path)
    assert rec == "no recording: its member a/a.sigmf-data is not a regular file"


def good_tar(tmp_path):
    path = tmp_path / "good.sigmf"
    truth = write_tar(path, {"r/r.sigmf-meta": b"{}" * 10, "r/r.sigmf-data": b"\1" * 3000}, dirs=["r"])
    assert truth["r/r.sigmf-data"] == (HEADER + 512, 3000)
    return path.read_bytes()


def cut(n):
    return lambda raw: raw[:n]


def poke(at, value):
    return lambda raw: raw[:at] + value + raw[at + len(value):]


# The good tar's layout, as tarfile writes it: r/ at 0, the metadata's header at 512 and its data at
# 1024, the data member's header at 1536 and its 3000 bytes from 2048 on.
HEADER = 1536

# (case, how the good tar is damaged, the start of the error)
DAMAGED = [
    ("cut in the data", cut(HEADER + 512 + 100), "error: it is cut short: a member at byte 1536 needs 3000 bytes, 100"),
    ("cut in a header", cut(HEADER + 100), "error: it is cut short: its last 100 bytes are part of a header"),
    ("bad checksum", poke(HEADER + 10, b"Z"), "error: the block at byte 1536 is not a tar header"),
    ("size not octal", poke(HEADER + 124, b"9" * 11), "error: the block at byte 1536 is not a tar header"),
    ("random bytes", lambda raw: os.urandom(4096), "error: the block at byte 0 is not a tar header"),
]


@pytest.mark.parametrize("case,damage,want", DAMAGED)
def test_damaged_tars_are_refused_in_one_line(tmp_path, case, damage, want):
    path = tmp_path / "bad.sigmf"
    path.write_bytes(damage(good_tar(tmp_path)))
    members, rec = probe(path)
    assert rec.startswith(want), rec


def test_a_tar_without_its_end_blocks_is_read(tmp_path):
    raw = good_tar(tmp_path)
    with tarfile.open(fileobj=io.BytesIO(raw)) as t:
        end = max(m.offset_data + -(-m.size // 512) * 512 for m in t.getmembers())
    path = tmp_path / "noend.sigmf"
    path.write_bytes(raw[:end])
    _, rec = probe(path)
    assert rec == "recording: r/r.sigmf-meta r/r.sigmf-data"


def pax_tar(tmp_path):
    """A tar whose one member has a pax header (its name is not ASCII): the header at 0, its
    records from 512 on, the member's header at 1024."""
    path = tmp_path / "pax.sigmf"
    write_tar(path, {"é/é.sigmf-meta": b"{}"})
    raw = path.read_bytes()
    assert raw[512:514].isdigit() and raw[156:157] == b"x"
    return raw


# (case, how the pax tar is damaged, the error)
PAX_DAMAGED = [
    ("record longer than the header", lambda raw: raw[:512] + b"99" + raw[514:],
     "error: a pax extended header is malformed"),
    ("record without its length", lambda raw: raw[:512] + b"xx" + raw[514:], "error: a pax extended header is malformed"),
]


@pytest.mark.parametrize("case,damage,want", PAX_DAMAGED, ids=[c[0] for c in PAX_DAMAGED])
def test_damaged_pax_headers_are_refused(tmp_path, case, damage, want):
    path = tmp_path / "bad.sigmf"
    path.write_bytes(damage(pax_tar(tmp_path)))
    _, rec = probe(path)
    assert rec == want
