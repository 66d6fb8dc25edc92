"""An overview picture of a recording: its magnitude envelope, the threshold, what is kept.

The samples are read four blocks at a time into one buffer, so a recording of any size is
drawn in bounded memory; a recording that shrinks meanwhile is an input error. Each pixel
column shows the largest and the mean magnitude of the samples it covers: the maximum keeps
a burst of one sample visible however many samples a column holds. matplotlib is imported
only when a picture is drawn.
"""

import io
import os
from dataclasses import dataclass

import numpy as np

import thresh

from ._thresh import _convert
from .recording import DEFAULT_DATATYPE, SampleFile, sample_bytes, write_file

# Four blocks (32 MiB of samples) per read: few calls, little memory.
READ_SAMPLES = 4 * thresh.BLOCK_LEN

WIDTH_IN, HEIGHT_IN, DPI = 12.0, 4.5, 100
AXES_RECT = (0.06, 0.12, 0.75, 0.72)  # left, bottom, width, height, in figure fractions; legend on the right
# Blank pixel columns inside the frame on each side, so the frame never covers the first or last column.
EDGE_PIXELS = 2


@dataclass
class Overview:
    """What the picture shows of samples [edges[0], edges[-1])."""

    edges: np.ndarray  # column c covers samples [edges[c], edges[c + 1])
    peak: np.ndarray  # float32 largest magnitude per column (NaN samples ignored)
    mean: np.ndarray  # float64 mean magnitude per column (NaN samples count as 0)
    kept: np.ndarray  # bool: the column holds a kept sample
    runs: int  # runs of consecutive kept samples in the range


def scan(data_path, first, count, threshold, columns, read=READ_SAMPLES, samples=None, datatype=DEFAULT_DATATYPE,
         *, offset=0, number=0, boundaries=()):
    """The overview of samples [first, first + count) of a file of `datatype` in `columns`
    columns (at most `count`), reading `read` samples at a time; threshold as for
    thresh.detect(), on the samples converted to complex64. The file's samples start `offset`
    bytes in (an archive member's data) and the first is numbered `number` (SigMF's core:offset):
    `first` counts samples of the file, the overview's edges are numbers. A run across one of
    `boundaries` (the numbers where captures start) counts as two, as thresh-detect reports it.
    ValueError when the
    file holds fewer than `samples` samples (default: as many as when the scan starts) at any
    read or at the end."""
    if samples is None:
        samples = (os.stat(data_path).st_size - offset) // sample_bytes(datatype)
    with SampleFile(data_path, samples, datatype, offset) as f:
        return _scan(f, first, count, threshold, columns, read, number, np.asarray(boundaries, np.int64))


def _scan(f, first, count, threshold, columns, read, number, boundaries):
    columns = min(columns, count)
    edges = number + first + (np.arange(columns + 1, dtype=np.int64) * count) // columns
    peak = np.zeros(columns, np.float32)
    total = np.zeros(columns, np.float64)
    kept = np.zeros(columns, bool)
    runs, last_end = 0, None
    buffer = np.empty((min(read, count), *f.shape), f.dtype)
    for at in range(first, first + count, read):
        n = min(read, first + count - at)
        z = f.read(at, n, buffer)
        lo = number + at  # the number of the read's first sample
        if z.dtype != np.complex64:
            z = _convert(z)  # the magnitudes need the values; detect() keeps the same either way
        with np.errstate(over="ignore"):  # |z| past float32's range is inf, and drawn so
            mag = np.abs(z)
        # The columns this read touches, and where each starts inside it.
        c0 = int(np.searchsorted(edges, lo, "right")) - 1
        c1 = int(np.searchsorted(edges, lo + n - 1, "right"))
        at = np.maximum(edges[c0:c1], lo) - lo
        peak[c0:c1] = np.fmax(peak[c0:c1], np.fmax.reduceat(mag, at))
        total[c0:c1] += np.add.reduceat(np.where(np.isnan(mag), 0, mag), at, dtype=np.float64)

        _, idx = thresh.detect(z, threshold, first=lo)
        if idx.size:
            kept[np.searchsorted(edges, idx, "right") - 1] = True
            starts, lengths = thresh.runs(idx)
            # A run across the read's edge counts once, unless a capture starts there.
            runs += starts.size - (starts[0] == last_end and last_end not in boundaries)
            inside = boundaries[(boundaries > lo) & (boundaries < lo + n)]
            runs += np.count_nonzero(np.isin(inside, idx) & np.isin(inside - 1, idx))
            last_end = starts[-1] + lengths[-1]
    return Overview(edges, peak, total / np.diff(edges), kept, runs)


def _spans(mask):
    """(start, stop) index pairs of the runs of True in a boolean array."""
    d = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return np.flatnonzero(d == 1), np.flatnonzero(d == -1)


def annotation_spans(annotations, first, last, min_width):
    """Each SigMF annotation (sorted by start) that reaches into samples [first, last), as
    (annotation, start, left, right): `start` its first sample inside the range, and
    [left, right) its samples there made at least `min_width` wide, widened leftwards at the
    range's right edge."""
    for a in annotations:
        s = a["core:sample_start"]
        if s >= last:
            break
        n = a.get("core:sample_count")
        n = n if type(n) is int and n > 0 else 0
        if s + max(n, 1) > first:
            start = max(s, first)
            right = min(max(s + n, start + min_width), last)
            yield a, start, max(first, min(start, right - min_width)), right


def _annotation_bands(annotations, first, last, min_width):
    """The SigMF annotations that reach into samples [first, last), as (marks, bands): a
    (start in the range, label) pair for each, and the bands to draw, each annotation at
    least `min_width` samples wide inside the range and those that then overlap merged
    into one, so that drawing costs at most a band per pixel column however many there
    are. Bands are (start, width) pairs, ascending and disjoint."""
    lo, hi, marks = [], [], []
    for a, start, left, right in annotation_spans(annotations, first, last, min_width):
        lo.append(left)
        hi.append(right)
        marks.append((start, str(a.get("core:label", ""))))
    if not lo:
        return marks, []
    lo, hi = np.array(lo, np.float64), np.array(hi, np.float64)
    order = np.argsort(lo, kind="stable")
    lo, hi = lo[order], np.maximum.accumulate(hi[order])
    # A band starts where an annotation begins past the reach of all before it; touching ones stay apart.
    new = np.flatnonzero(np.concatenate(([True], lo[1:] >= hi[:-1])))
    ends = hi[np.append(new[1:] - 1, lo.size - 1)]
    return marks, list(zip(lo[new], ends - lo[new]))


def draw(rec, first, count, threshold, output, title=None):
    """Writes the overview picture of samples [first, first + count) of `rec` (a Recording),
    numbered as SigMF numbers them (from core:offset on, as its annotations are),
    to `output`, in the format its suffix names; the file appears only once complete.
    ValueError when the recording's data file shrinks while it is read."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    fig = Figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    ax = fig.add_axes(AXES_RECT)
    pixels = max(1, int(round(WIDTH_IN * DPI * AXES_RECT[2])) - 2 * EDGE_PIXELS)
    ov = scan(rec.data_path, first - rec.core_offset, count, threshold, pixels, samples=rec.samples,
              datatype=rec.datatype, offset=rec.data_offset, number=rec.core_offset,
              boundaries=[c.sample_start for c in rec.captures])
    # Recorded text is drawn as it is: neither mathtext ($...$) nor TeX.
    as_text = {"parse_math": False, "usetex": False}

    t = abs(float(np.float32(threshold)))
    finite = ov.peak[np.isfinite(ov.peak)]
    top = 1.3 * (max(float(finite.max()) if finite.size else 0.0, t if np.isfinite(t) else 0.0) or 1.0)
    x = ov.edges.astype(np.float64)
    # Infinite magnitudes are drawn to the top; a step plot repeats its last value.
    peak = np.minimum(np.append(ov.peak, ov.peak[-1]), top)
    mean = np.minimum(np.append(ov.mean, ov.mean[-1]), top)
    # Unsmoothed, so that a column of its own shows at full height and colour.
    ax.fill_between(x, 0, peak, step="post", color="#9ab8d8", lw=0, antialiased=False,
                    label="largest |z| per column")
    ax.step(x, mean, where="post", color="#1f4e79", lw=0.8, label="mean |z| per column")
    if np.isfinite(t):
        ax.axhline(t, color="#c0392b", ls="--", lw=1.2, label=f"threshold {t:g}")

    # Kept columns, shaded over the full height and over the envelope; a column wide at least.
    on, off = _spans(ov.kept)
    if on.size:
        ax.broken_barh(list(zip(x[on], x[off] - x[on])), (0, 1), transform=ax.get_xaxis_transform(),
                       color="#e67e22", alpha=0.45, lw=0, zorder=1.5, antialiased=False,
                       label=f"kept ({ov.runs} run{'' if ov.runs == 1 else 's'})")

    # The recording's own annotations: a hatched band along the top, with their labels.
    last = first + count
    marks, bands = _annotation_bands(rec.annotations, first, last, count / pixels)
    if bands:
        ax.broken_barh(bands, (0.92, 0.07), transform=ax.get_xaxis_transform(), facecolor="none",
                       edgecolor="#6c3483", hatch="////", lw=1, zorder=2.5,
                       label=f"SigMF annotations ({len(marks)})")
        if len(marks) <= 20:
            for s, text in marks:
                ax.text(s, 0.905, f" {text}", transform=ax.get_xaxis_transform(), va="top",
                        ha="left", fontsize=7, color="#6c3483", **as_text)

    # The drawn samples sit EDGE_PIXELS inside the frame on each side.
    pad = EDGE_PIXELS * count / pixels
    ax.set_xlim(first - pad, last + pad)
    ax.set_ylim(0, top)  # room above the largest for the annotation band
    ax.ticklabel_format(axis="x", style="plain", useOffset=False)
    ax.set_xlabel("sample")
    ax.set_ylabel("magnitude |z|")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    if rec.sample_rate:
        rate = rec.sample_rate
        sec = ax.secondary_xaxis("top", functions=(lambda s: s / rate, lambda s: s * rate))
        sec.set_xlabel(f"time (s) at {rate:g} samples/s", fontsize=9)
    if title:
        fig.suptitle(title, fontsize=10, y=0.99, **as_text)
    _save(fig, output)


def picture_format(output):
    """The picture format the suffix of `output` names, or None when it names none we write."""
    fmt = os.path.splitext(output)[1][1:].lower()
    return fmt if fmt in ("png", "svg", "pdf") else None


def _save(fig, output):
    """Renders `fig` and writes it to `output` as thresh-detect writes its output
    (thresh.recording.write_file): a regular file, new or named directly or through symlinks, is
    replaced at once by a synced file renamed over it, keeping its mode, group and (as root)
    owner; anything else (a device, a FIFO, a process's descriptor) is written in place."""
    fmt = picture_format(output) or "png"
    picture = io.BytesIO()
    fig.savefig(picture, format=fmt)
    write_file(output, picture.getbuffer())
