"""Recordings on disk: raw files and SigMF recordings, of every SigMF complex datatype.

The rules are those of thresh-detect: a SigMF recording is named by its .sigmf-meta (or its
.sigmf-data), holds one channel of a complex datatype (its core:datatype) in a conforming
dataset file beside the metadata, and has no capture headers; a raw file is interleaved (x, y)
components with no header, of the datatype its name's extension says (RAW_EXTENSIONS; any
other name is cf32_le) unless the caller names one. tests/sigmf/ holds the metadata both
readers must accept or reject alike, with the same messages. Bad input raises ValueError (or
the OSError of the failed open) with one line.

Samples are read into memory the caller owns, never mapped: a file that shrinks while it is
read is an input error, where a mapped page past its new end would kill the process.
"""

import json
import math
import os
import re
import stat
from dataclasses import dataclass, field

import numpy as np

from ._thresh import _DATATYPES

META_SUFFIX = ".sigmf-meta"
DATA_SUFFIX = ".sigmf-data"
DATATYPES = _DATATYPES  # the SigMF datatypes read, in the order messages list them
DEFAULT_DATATYPE = "cf32_le"
# Raw files' extensions that name a datatype, as the SDRs that write them mean it.
RAW_EXTENSIONS = {".cu8": "cu8", ".cs8": "ci8", ".cs16": "ci16_le", ".cf32": "cf32_le", ".cfile": "cf32_le"}
MAX_DEPTH = 64  # arrays and objects open at once in a metadata text
UINT64_END = 1 << 64


@dataclass(frozen=True)
class Recording:
    """Where a recording's samples are and what its metadata says about them."""

    data_path: str
    samples: int
    meta_path: str | None = None
    sample_rate: float | None = None  # samples per second, when the metadata gives one
    annotations: list = field(default_factory=list)  # the SigMF annotations, sorted by start
    datatype: str = DEFAULT_DATATYPE  # the SigMF name of how the samples are stored


def stored_dtype(datatype):
    """How numpy holds samples of the SigMF `datatype` as stored: (dtype, shape of a sample),
    a complex float datatype as one complex element, an integer one as its two components."""
    kind, bits = datatype[1], int(datatype[2:].partition("_")[0])
    order = ">" if datatype.endswith("_be") else "<"
    if kind == "f":
        return np.dtype(f"{order}c{bits // 4}"), ()
    return np.dtype(f"{order}{kind}{bits // 8}"), (2,)


def sample_bytes(datatype):
    """Bytes one sample of the SigMF `datatype` takes."""
    dtype, shape = stored_dtype(datatype)
    return dtype.itemsize * (2 if shape else 1)


class DatatypeError(ValueError):
    """A datatype a caller named is not known, is real, or contradicts the metadata."""


def _is_real(name):
    """True for the name of a real SigMF datatype: a complex one's with 'r' for its 'c'."""
    return name[:1] == "r" and "c" + name[1:] in DATATYPES


def checked_datatype(fn, datatype):
    """`datatype`, a SigMF name a caller gave, or TypeError / ValueError naming `fn`."""
    if not isinstance(datatype, str):
        raise TypeError(f"{fn}: datatype must be a str such as 'cu8', got {type(datatype).__name__}")
    if datatype in DATATYPES:
        return datatype
    if _is_real(datatype):
        raise DatatypeError(f"{fn}: datatype {datatype!r} is real (only complex recordings are read)")
    raise DatatypeError(f"{fn}: datatype {datatype!r} is not known (datatypes: {', '.join(DATATYPES)})")


def _bad(meta, what):
    return ValueError(f"SigMF metadata {meta}: {what}")


def _is_count(v):
    """True for a JSON integer from 0 to 2^64 - 1 (not a float, not a boolean)."""
    return type(v) is int and 0 <= v < UINT64_END


def _read_regular(path):
    """The bytes of the regular file at `path`; ValueError "not a regular file" for a directory,
    FIFO or device, OSError when it cannot be opened or read."""
    # Non-blocking, so that a FIFO is refused rather than waited on.
    with open(path, "rb", opener=lambda p, flags: os.open(p, flags | os.O_NONBLOCK)) as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError("not a regular file")
        return f.read()


_BRACKET_FLAGS = bytes(c in b"[]{}" for c in range(256))  # a translate table: 1 for a bracket
_LEVEL_STEP = np.zeros(256, np.int64)
_LEVEL_STEP[list(b"[{")] = 1
_LEVEL_STEP[list(b"]}")] = -1


def _string_edges(text):
    """The positions of the quotes that open and close strings in `text` (a uint8 array): a
    string runs from a quote to the next quote no backslash escapes, or to the end."""
    quotes = np.flatnonzero(text == ord('"'))
    slashes = np.flatnonzero(text == ord("\\"))
    escaped = np.zeros(quotes.size, bool)  # after an odd run of backslashes
    if slashes.size and quotes.size:
        first = np.ones(slashes.size, bool)
        first[1:] = slashes[1:] != slashes[:-1] + 1
        run_start = slashes[np.maximum.accumulate(np.where(first, np.arange(slashes.size), 0))]
        k = np.minimum(np.searchsorted(slashes, quotes - 1), slashes.size - 1)
        escaped = (slashes[k] == quotes - 1) & ((quotes - run_start[k]) % 2 == 1)
    edges = quotes[~escaped]
    # An escaped quote outside every string opens one (its backslashes are outside too): only
    # text that is not JSON has one, and it is followed quote by quote.
    if np.any(np.searchsorted(edges, quotes[escaped]) % 2 == 0):
        edges, inside = [], False
        for q, e in zip(quotes.tolist(), escaped.tolist()):
            if not inside or not e:
                edges.append(q)
                inside = not inside
        edges = np.array(edges, np.int64)
    return edges


def _too_deep(raw):
    """True when the text has more than MAX_DEPTH arrays and objects open at once, counting
    every [ { ] } outside strings in order, before any parsing (so a parser never recurses
    that deep, and a text both too deep and not JSON is reported as too deep)."""
    if raw.count(b"[") + raw.count(b"{") <= MAX_DEPTH:
        return False
    text = np.frombuffer(raw, np.uint8)
    brackets = np.flatnonzero(np.frombuffer(raw.translate(_BRACKET_FLAGS), np.bool_))
    brackets = brackets[np.searchsorted(_string_edges(text), brackets) % 2 == 0]
    level = 0
    for at in range(0, brackets.size, 1 << 20):  # bounded memory for any file
        levels = np.cumsum(_LEVEL_STEP[text[brackets[at:at + (1 << 20)]]]) + level
        if levels.max() > MAX_DEPTH:
            return True
        level = int(levels[-1])
    return False


def _finite_float(text):
    value = float(text)
    if math.isinf(value):  # a C++ reader holds it as a double, which it cannot be
        raise ValueError("number overflow")
    return value


def _int_held(text):
    """An integer literal as a reader that keeps non-64-bit integers as doubles accepts it."""
    value = int(text)
    if not -(1 << 63) <= value < UINT64_END and math.isinf(float(text)):
        raise ValueError("number overflow")
    return value


_DIGITS_AS_ZERO = bytes(ord("0") if c in b"0123456789" else ord(" ") for c in range(256))  # a translate table


def _reject_constant(text):
    raise ValueError(f"{text} is not JSON")


def _parse(raw):
    """The JSON document in the UTF-8 text `raw` (a leading byte order mark allowed); ValueError
    for what RFC 8259 forbids, NaN and Infinity included, and for a number no double holds."""
    text = raw.decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    # Integers that overflow a double have 309 digits or more; only then is each one checked.
    parse_int = _int_held if b"0" * 309 in raw.translate(_DIGITS_AS_ZERO) else None
    doc = json.loads(text, parse_constant=_reject_constant, parse_float=_finite_float, parse_int=parse_int)
    # json reads an unpaired \ud800..\udfff escape as a lone surrogate, which UTF-8 cannot hold.
    if re.search(rb"\\u[dD][89a-fA-F]", raw):
        json.dumps(doc, ensure_ascii=False).encode("utf-8")
    return doc


def _read_meta(meta):
    """The metadata document of the .sigmf-meta at `meta`."""
    try:
        raw = _read_regular(meta)
    except (ValueError, IsADirectoryError):
        raise _bad(meta, "not a regular file") from None
    if _too_deep(raw):
        raise _bad(meta, f"nesting deeper than {MAX_DEPTH} levels")
    try:
        return _parse(raw)
    except RecursionError:
        raise _bad(meta, f"nesting deeper than {MAX_DEPTH} levels") from None
    except ValueError:  # UnicodeError included
        raise _bad(meta, "not valid JSON") from None


def _check_datatype(meta, g):
    """The core:datatype of the global object `g`, or ValueError unless it is one read."""
    dt = g.get("core:datatype")
    if not isinstance(dt, str):
        raise _bad(meta, "global has no core:datatype")
    if dt not in DATATYPES:
        written = json.dumps(dt, ensure_ascii=False)
        if _is_real(dt):
            raise _bad(meta, f"core:datatype {written} is real (only complex recordings are read)")
        raise _bad(meta, f"core:datatype {written} is not read (datatypes read: {', '.join(DATATYPES)})")
    return dt


def _load_sigmf(path):
    """The metadata of the SigMF recording named by `path`: (meta, data, global, annotations)."""
    suffix = DATA_SUFFIX if path.endswith(DATA_SUFFIX) else META_SUFFIX
    base = path[: len(path) - len(suffix)]
    meta, data = base + META_SUFFIX, base + DATA_SUFFIX
    doc = _read_meta(meta)
    if not isinstance(doc, dict):
        raise _bad(meta, "the document is not a JSON object")
    g = doc.get("global")
    if not isinstance(g, dict):
        raise _bad(meta, 'no "global" object')
    _check_datatype(meta, g)
    if not isinstance(g.get("core:version"), str):
        raise _bad(meta, "global has no core:version")
    if "core:num_channels" in g and not (type(g["core:num_channels"]) is int and g["core:num_channels"] == 1):
        raise _bad(meta, "core:num_channels is not 1 (only single-channel recordings are read)")
    if "core:dataset" in g:
        raise _bad(meta, "core:dataset names a non-conforming dataset, which is not read")
    if "core:metadata_only" in g:
        if not isinstance(g["core:metadata_only"], bool):
            raise _bad(meta, "core:metadata_only is not a boolean")
        if g["core:metadata_only"]:
            raise _bad(meta, "the recording is metadata only")

    if "captures" not in doc:
        raise _bad(meta, 'no "captures" array')
    captures = doc["captures"]
    if not isinstance(captures, list):
        raise _bad(meta, '"captures" is not an array')
    for cap in captures:
        if not isinstance(cap, dict):
            raise _bad(meta, "a capture is not an object")
        if "core:header_bytes" in cap:
            if not _is_count(cap["core:header_bytes"]):
                raise _bad(meta, "a capture's core:header_bytes is not an unsigned 64-bit integer")
            if cap["core:header_bytes"] != 0:
                raise _bad(meta, "captures with core:header_bytes other than 0 are not read")

    annotations = doc.get("annotations", [])
    if not isinstance(annotations, list):
        raise _bad(meta, '"annotations" is not an array')
    for a in annotations:
        if not isinstance(a, dict):
            raise _bad(meta, "an annotation is not an object")
        if not _is_count(a.get("core:sample_start")):
            raise _bad(meta, "an annotation has no core:sample_start that is an unsigned 64-bit integer")
    annotations = sorted(annotations, key=lambda a: a["core:sample_start"])  # stable
    return meta, data, g, annotations


def raw_datatype(path):
    """The datatype a raw file named `path` holds by its extension: RAW_EXTENSIONS, else cf32_le."""
    return RAW_EXTENSIONS.get(os.path.splitext(path)[1], DEFAULT_DATATYPE)


def open_recording(path, datatype=None, fn="open_recording()"):
    """Describes the recording at `path` (str, bytes or os.PathLike): a raw file, or a SigMF
    .sigmf-meta or .sigmf-data. `datatype` (a SigMF name such as "cu8") says how a raw file's
    samples are stored, in place of its extension; for a SigMF recording it must be its
    core:datatype. `fn` names the caller in messages about `datatype`.

    Raises ValueError for an unknown or real `datatype`, one that contradicts the metadata,
    metadata this package does not read or data that is not a regular file of whole samples,
    OSError when a file cannot be opened, TypeError for a `path` that names no file or a
    `datatype` that is not a str.
    """
    if datatype is not None:
        datatype = checked_datatype(fn, datatype)
    path = os.fsdecode(path)
    if path.endswith(".sigmf"):
        raise ValueError(f"{path}: SigMF archives are not read; extract the .sigmf-meta and .sigmf-data")
    meta, rate, annotations = None, None, []
    data = path
    if path.endswith((META_SUFFIX, DATA_SUFFIX)):
        meta, data, g, annotations = _load_sigmf(path)
        r = g.get("core:sample_rate")
        if type(r) in (int, float) and 0 < r and math.isfinite(r):  # any int here fits a double
            rate = float(r)
        if datatype is not None and datatype != g["core:datatype"]:
            raise DatatypeError(f"{fn}: datatype {datatype!r} contradicts the core:datatype "
                             f"{g['core:datatype']!r} of {meta}")
        datatype = g["core:datatype"]
    elif datatype is None:
        datatype = raw_datatype(path)
    # Opening, not stat alone: a directory or an unreadable file fails here, not in a worker.
    with open(data, "rb", opener=lambda p, flags: os.open(p, flags | os.O_NONBLOCK)) as f:
        st = os.fstat(f.fileno())
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{data}: not a regular file; recordings are read from regular files")
    size, width = st.st_size, sample_bytes(datatype)
    if size % width:
        tail = "the last byte is" if size % width == 1 else f"the last {size % width} bytes are"
        raise ValueError(f"{data}: {tail} not a whole {datatype} sample ({width} bytes)")
    return Recording(data, size // width, meta, rate, annotations, datatype)


def file_identity(st):
    """What names one version of a file, from its os.stat_result: (st_dev, st_ino, st_size,
    st_mtime_ns). Another file renamed over the path, or a write or touch of it, changes it."""
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class SampleFile:
    """A file of `samples` samples of `datatype` open for reading by sample number. Any sign
    that it shrank (a short read, or a smaller size at open, after a read or at close) raises
    ValueError naming it; so does, when `identity` (a file_identity) is given, a file opened
    or read that is not that version of it."""

    def __init__(self, path, samples, datatype=DEFAULT_DATATYPE, identity=None):
        self.path = path
        self.dtype, self.shape = stored_dtype(datatype)
        self._width = sample_bytes(datatype)
        self._bytes = samples * self._width
        self._identity = identity
        self._fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            self._check_size()
        except BaseException:
            os.close(self._fd)
            raise

    def _shrank(self):
        return ValueError(f"{self.path} shrank while being read")

    def _check_size(self):
        st = os.fstat(self._fd)
        if st.st_size < self._bytes:
            raise self._shrank()
        if self._identity is not None and file_identity(st) != tuple(self._identity):
            raise ValueError(f"{self.path} is not the file it was when the recording was opened "
                             "(replaced or modified since)")

    def read(self, first, count, out=None):
        """Samples [first, first + count) as stored (stored_dtype): a new array, or the start of `out`."""
        z = np.empty((count, *self.shape), self.dtype) if out is None else out[:count]
        buf = memoryview(z.reshape(-1).view(np.uint8))
        got, offset = 0, first * self._width
        while got < len(buf):
            n = os.preadv(self._fd, [buf[got:]], offset + got)
            if n == 0:
                raise self._shrank()
            got += n
        self._check_size()  # a cut past this read is seen now, not only when a read reaches it
        return z

    def close(self):
        """Closes the file after checking it still has its size."""
        if self._fd < 0:
            return
        try:
            self._check_size()
        finally:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.close()
        elif self._fd >= 0:
            os.close(self._fd)  # the error in flight says more than a size check would
            self._fd = -1


def read_samples(data_path, first, count, samples, datatype=DEFAULT_DATATYPE, identity=None):
    """Samples [first, first + count) of a file of `samples` samples of `datatype`, as a new
    array as stored (stored_dtype); ValueError when the file is smaller than that before or
    after the read, or is not the version `identity` names (see SampleFile)."""
    with SampleFile(data_path, samples, datatype, identity) as f:
        return f.read(first, count)
