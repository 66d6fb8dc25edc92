"""Recordings on disk: raw files and SigMF recordings, of every SigMF complex datatype.

The rules are thresh-detect's own, read by the same code (the recording layer, bound into
thresh._thresh): a SigMF recording is named by its .sigmf-meta (or its .sigmf-data), or is the
one recording of a .sigmf archive, in any case, holds one channel of a complex datatype (its core:datatype) in a conforming dataset file
beside the metadata, and has no capture headers; a raw file is interleaved (x, y) components
with no header, of the datatype its name's extension says in any case (RAW_EXTENSIONS; any
other name is cf32_le) unless the caller names one. No other SigMF name (.sigmf-collection,
compressed files) is ever read as samples. tests/sigmf/ holds the metadata
both front ends must accept or reject alike, with the same messages. Bad input raises
ValueError (or the OSError of the failed open) with one line.

Samples are read into memory the caller owns, never mapped: a file that shrinks while it is
read is an input error, where a mapped page past its new end would kill the process.
"""

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np

from . import _thresh
from ._thresh import _DATATYPES, DatatypeError

DatatypeError.__module__ = __name__
META_SUFFIX = ".sigmf-meta"
DATA_SUFFIX = ".sigmf-data"
DATATYPES = _DATATYPES  # the SigMF datatypes read, in the order messages list them
DEFAULT_DATATYPE = "cf32_le"
# Raw files' extensions that name a datatype (in any case), as the SDRs that write them mean it.
RAW_EXTENSIONS = dict(_thresh._RAW_EXTENSIONS)
MAX_DEPTH = _thresh._MAX_NESTING  # arrays and objects open at once in a metadata text


class Capture(NamedTuple):
    """One segment of a recording, as its metadata's captures array describes it."""

    sample_start: int  # core:sample_start (0 when absent)
    datetime: str | None = None  # core:datetime
    frequency: float | None = None  # core:frequency in Hz


class Annotations(Sequence):
    """A SigMF recording's annotations, sorted by core:sample_start (stably): a sequence of
    dicts, each read from the metadata's text only when asked for, so that millions of them cost
    their text and 32 bytes each rather than a dict each. `starts` and `counts` give every
    core:sample_start, and every core:sample_count that is an unsigned integer (else 0), as
    numpy uint64 arrays."""

    __slots__ = ("_table", "_starts", "_counts")

    def __init__(self, table=None):
        self._table = table
        self._starts = self._counts = None

    def __len__(self):
        return 0 if self._table is None else len(self._table)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        n = len(self)
        i = i.__index__()
        if not -n <= i < n:
            raise IndexError("annotation index out of range")
        return json.loads(self._table.text(i % n))

    def __eq__(self, other):
        if not isinstance(other, Sequence) or isinstance(other, (str, bytes)):
            return NotImplemented
        return len(self) == len(other) and all(a == b for a, b in zip(self, other))

    __hash__ = None

    def __repr__(self):
        return f"<Annotations: {len(self)}>"

    @property
    def starts(self):
        """Each annotation's core:sample_start (numpy uint64)."""
        if self._starts is None:
            self._starts = np.zeros(0, np.uint64) if self._table is None else self._table.starts()
        return self._starts

    @property
    def counts(self):
        """Each annotation's core:sample_count when an unsigned integer, else 0 (numpy uint64)."""
        if self._counts is None:
            self._counts = np.zeros(0, np.uint64) if self._table is None else self._table.counts()
        return self._counts


@dataclass(frozen=True)
class Recording:
    """Where a recording's samples are and what its metadata says about them."""

    data_path: str
    samples: int
    meta_path: str | None = None
    sample_rate: float | None = None  # samples per second, when the metadata gives one
    annotations: Sequence = field(default_factory=Annotations)  # the SigMF annotations, sorted by start
    datatype: str = DEFAULT_DATATYPE  # the SigMF name of how the samples are stored
    kind: str = "raw"  # "raw", "sigmf_pair" or "archive"
    data_offset: int = 0  # byte offset of the first sample in data_path
    data_bytes: int = 0  # bytes of samples from data_offset on
    global_object: dict = field(default_factory=dict)  # the metadata's global object
    core_offset: int = 0  # global core:offset: the first sample's number where it was recorded
    captures: tuple = ()  # Capture per entry of the metadata's captures array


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
    return _thresh._datatype_bytes(datatype)


def _text(s):
    """`s` as the bytes the layer reads: a str in UTF-8, any lone surrogate carried as is."""
    return s.encode("utf-8", "surrogatepass")


def checked_datatype(fn, datatype):
    """`datatype`, a SigMF name a caller gave, or TypeError / DatatypeError naming `fn`."""
    if not isinstance(datatype, str):
        raise TypeError(f"{fn}: datatype must be a str such as 'cu8', got {type(datatype).__name__}")
    return _thresh._parse_datatype(_text(datatype), fn)


def _too_deep(raw):
    """True when the metadata text `raw` (bytes) has more than MAX_DEPTH arrays and objects
    open at once, counted as tests/sigmf/README.md says."""
    return _thresh._too_deep(raw)


def raw_datatype(path):
    """The datatype a raw file named `path` holds by its extension, in any case:
    RAW_EXTENSIONS, else cf32_le."""
    return _thresh._raw_datatype(os.fsencode(path))


def open_recording(path, datatype=None, fn="open_recording()", *, annotations=True):
    """Describes the recording at `path` (str, bytes or os.PathLike): a raw file, a SigMF
    .sigmf-meta or .sigmf-data, or a .sigmf archive of one recording. `datatype` (a SigMF name such as "cu8") says how a raw file's
    samples are stored, in place of its extension; for a SigMF recording it must be its
    core:datatype. `fn` names the caller in messages about `datatype`. `annotations=False`:
    the metadata's annotations are checked but not kept (the result's are empty), for a caller
    that never reads them.

    Raises DatatypeError (a ValueError) for an unknown or real `datatype` or one that
    contradicts the metadata, ValueError for metadata this package does not read or data that
    is not a regular file of whole samples, OSError when a file cannot be opened, TypeError for
    a `path` that names no file or a `datatype` that is not a str.
    """
    if datatype is not None and not isinstance(datatype, str):
        checked_datatype(fn, datatype)  # raises the TypeError
    d = _thresh._open_recording(os.fsencode(path), None if datatype is None else _text(datatype), fn,
                                bool(annotations))
    meta = d["meta_path"]
    return Recording(
        data_path=os.fsdecode(d["data_path"]), samples=d["samples"],
        meta_path=None if meta is None else os.fsdecode(meta), sample_rate=d["sample_rate"],
        annotations=Annotations(d["annotations"]), datatype=d["datatype"], kind=d["kind"], data_offset=d["data_offset"],
        data_bytes=d["data_bytes"], global_object=d["global_object"], core_offset=d["core_offset"],
        captures=tuple(Capture(*c) for c in d["captures"]))


def write_file(path, contents, name=None):
    """Writes the bytes-like `contents` as the whole of the output `path` as thresh-detect
    writes its output: a regular file (or a new name, or one reached through symlinks) is
    replaced at once by a synced temporary file renamed over it, keeping its mode, group and
    (as root) owner; anything else (a device, a FIFO, a process's descriptor) is written in
    place. OSError naming `name` (default: `path`) when it cannot be."""
    _thresh._write_file(os.fsencode(path), contents, os.fsdecode(path) if name is None else name)


def file_identity(st):
    """What names one version of a file, from its os.stat_result: (st_dev, st_ino, st_size,
    st_mtime_ns). Another file renamed over the path, or a write or touch of it, changes it."""
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class SampleFile:
    """A file of `samples` samples of `datatype` open for reading by sample number, the first
    `offset` bytes in. Any sign that it shrank (a short read, or a smaller size at open, after a
    read or at close) raises ValueError naming it; so does, when `identity` (a file_identity)
    is given, a file opened or read that is not that version of it."""

    def __init__(self, path, samples, datatype=DEFAULT_DATATYPE, offset=0, identity=None):
        self.path = path
        self.dtype, self.shape = stored_dtype(datatype)
        self._width = sample_bytes(datatype)
        self._offset = offset
        self._bytes = offset + samples * self._width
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
        got, offset = 0, self._offset + first * self._width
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


def read_samples(data_path, first, count, samples, datatype=DEFAULT_DATATYPE, offset=0, identity=None):
    """Samples [first, first + count) of a file of `samples` samples of `datatype` starting
    `offset` bytes in, as a new array as stored (stored_dtype); ValueError when the file is
    smaller than that before or after the read, or is not the version `identity` names (see
    SampleFile)."""
    with SampleFile(data_path, samples, datatype, offset, identity) as f:
        return f.read(first, count)
