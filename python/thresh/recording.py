"""Recordings on disk: raw cf32 files and SigMF recordings, read through memory maps.

The rules are those of thresh-detect: a SigMF recording is named by its .sigmf-meta (or its
.sigmf-data), holds one channel of cf32_le in a conforming dataset file beside the metadata,
and has no capture headers; a raw file is interleaved little-endian float32 (x, y) pairs with
no header. Bad input raises ValueError (or the OSError of the failed open) with one line.
"""

import json
import os
from dataclasses import dataclass, field

import numpy as np

META_SUFFIX = ".sigmf-meta"
DATA_SUFFIX = ".sigmf-data"
SAMPLE_BYTES = 8
CF32 = np.dtype("<c8")  # cf32_le on any host; the extension takes it in native order only


@dataclass(frozen=True)
class Recording:
    """Where a recording's samples are and what its metadata says about them."""

    data_path: str
    samples: int
    meta_path: str | None = None
    sample_rate: float | None = None  # samples per second, when the metadata gives one
    annotations: list = field(default_factory=list)  # the SigMF annotations, sorted by start


def _bad(meta, what):
    return ValueError(f"SigMF metadata {meta}: {what}")


def _is_count(v):
    """True for a JSON non-negative integer (not a float, not a boolean)."""
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _load_sigmf(path):
    """The metadata of the SigMF recording named by `path`: (meta, data, global, annotations)."""
    suffix = DATA_SUFFIX if path.endswith(DATA_SUFFIX) else META_SUFFIX
    base = path[: len(path) - len(suffix)]
    meta, data = base + META_SUFFIX, base + DATA_SUFFIX
    with open(meta, "rb") as f:
        try:
            doc = json.load(f)
        except (ValueError, UnicodeDecodeError) as e:
            raise _bad(meta, f"not valid JSON ({e})") from None
    if not isinstance(doc, dict):
        raise _bad(meta, "the document is not a JSON object")
    g = doc.get("global")
    if not isinstance(g, dict):
        raise _bad(meta, 'no "global" object')
    dt = g.get("core:datatype")
    if not isinstance(dt, str):
        raise _bad(meta, "global has no core:datatype")
    if dt != "cf32_le":
        raise _bad(meta, f'core:datatype is "{dt}"; thresh reads cf32_le only')
    if not isinstance(g.get("core:version"), str):
        raise _bad(meta, "global has no core:version")
    ch = g.get("core:num_channels", 1)
    if isinstance(ch, bool) or ch != 1:
        raise _bad(meta, f"core:num_channels is {json.dumps(ch)}; thresh reads single-channel recordings")
    if "core:dataset" in g:
        raise _bad(meta, "core:dataset names a non-conforming dataset, which thresh does not read")
    if g.get("core:metadata_only") is True:
        raise _bad(meta, "the recording is metadata only")

    captures = doc.get("captures")
    if captures is None:
        raise _bad(meta, 'no "captures" array')
    if not isinstance(captures, list):
        raise _bad(meta, '"captures" is not an array')
    for cap in captures:
        if not isinstance(cap, dict):
            raise _bad(meta, "a capture is not an object")
        if cap.get("core:header_bytes", 0) != 0:
            raise _bad(meta, "captures with core:header_bytes are not supported")

    annotations = doc.get("annotations", [])
    if not isinstance(annotations, list):
        raise _bad(meta, '"annotations" is not an array')
    for a in annotations:
        if not isinstance(a, dict):
            raise _bad(meta, "an annotation is not an object")
        if not _is_count(a.get("core:sample_start")):
            raise _bad(meta, "an annotation has no non-negative integer core:sample_start")
    annotations = sorted(annotations, key=lambda a: a["core:sample_start"])  # stable
    return meta, data, g, annotations


def open_recording(path):
    """Describes the recording at `path`: a raw cf32 file, or a SigMF .sigmf-meta or .sigmf-data.

    Raises ValueError for metadata this package does not read or data that is not whole
    samples, OSError when a file cannot be opened.
    """
    path = os.fspath(path)
    if path.endswith(".sigmf"):
        raise ValueError(f"{path}: SigMF archives are not read; extract the .sigmf-meta and .sigmf-data")
    meta, rate, annotations = None, None, []
    data = path
    if path.endswith((META_SUFFIX, DATA_SUFFIX)):
        meta, data, g, annotations = _load_sigmf(path)
        r = g.get("core:sample_rate")
        if isinstance(r, (int, float)) and not isinstance(r, bool) and r > 0 and np.isfinite(r):
            rate = float(r)
    # Opening, not stat alone: a directory or an unreadable file fails here, not in a worker.
    with open(data, "rb") as f:
        size = os.fstat(f.fileno()).st_size
    if size % SAMPLE_BYTES:
        raise ValueError(f"{data}: the last {size % SAMPLE_BYTES} bytes are not a whole cf32 sample (8 bytes)")
    return Recording(data, size // SAMPLE_BYTES, meta, rate, annotations)


def read_samples(data_path, first, count):
    """Samples [first, first + count) of a cf32 file, as a read-only complex64 array over a
    memory map of just that range (no copy; the map lives as long as the array)."""
    if count == 0:
        return np.empty(0, np.complex64)
    m = np.memmap(data_path, dtype=CF32, mode="r", offset=first * SAMPLE_BYTES, shape=(count,))
    # A plain ndarray view keeps the map alive without carrying np.memmap's subclass into
    # every result computed from it.
    return m.view(np.ndarray)
