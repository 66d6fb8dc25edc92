"""A spectrogram picture of a recording: power in dB over time and frequency, with the runs
thresh keeps and the recording's SigMF annotations drawn as boxes over it.

Each pixel column is one spectrum of FFT_BINS bins: per bin the largest power over the FFT
frames taken in the samples the column covers (a peak hold). The largest, not the mean, for
the reason the overview draws the largest magnitude: a signal filling one frame of a column
of thousands stays as bright as it is, where a mean would dim it by the frame count.

The recording is read once, READ_SAMPLES at a time into one buffer, so memory is bounded and
time grows with the recording as reading it does. Every sample goes through a thresh.Detector,
so the runs are exact; the spectra are estimated from frames: per column at most
FRAMES_PER_COLUMN evenly spaced frames (every frame once a column holds no more) and at most
RUN_FRAMES_PER_COLUMN frames on the runs found there, so that a run shorter than the spacing
of the even frames still shows its spectrum. A zoom (--start, --count) gives each column fewer
samples, down to a frame of its own per column, centred on it. Frames lie inside the samples
drawn; fewer samples than FFT_BINS make one frame, zero-padded. matplotlib is imported only
when a picture is drawn.
"""

import os
from dataclasses import dataclass, field

import numpy as np

import thresh

from ._thresh import _convert
from .plot import EDGE_PIXELS, _save, annotation_spans
from .progress import Progress
from .recording import DEFAULT_DATATYPE, SampleFile, sample_bytes

FFT_BINS = 256
FRAMES_PER_COLUMN = 16
RUN_FRAMES_PER_COLUMN = 8
# 64 Ki samples per read: the buffer stays in the core's cache, and the scanner runs on the
# calling thread (below THRESH_CHUNK_LEN it never wakes a team, whose waking costs more than a
# piece this size takes, the more so on a busy machine).
READ_SAMPLES = 1 << 16
BATCH_FRAMES = 1024  # frames transformed at once

WIDTH_IN, HEIGHT_IN, DPI = 12.0, 5.5, 100
AXES_RECT = (0.1, 0.11, 0.76, 0.78)  # left, bottom, width, height in figure fractions
COLOURBAR_RECT = (0.875, 0.11, 0.015, 0.78)
# The colour scale runs from a low percentile of the finite dB values (so that silent or
# zero-padded bins, at -inf or near it, do not stretch it) up to the largest: a peak hold is
# drawn to show the strongest, and a run's signal may fill only a few of the picture's pixels.
LOW_PERCENTILE = 1.0
MIN_RANGE_DB, MAX_RANGE_DB = 20.0, 100.0  # the colour scale spans at least, and at most, this much
RUN_COLOUR, ANNOTATION_COLOUR = "#ff8c00", "#ffffff"
RUN_PAD, NOTE_PAD = 2, 4  # pixels between a box's lines and what it marks


@dataclass
class Spectrogram:
    """What the picture shows of samples [edges[0], edges[-1])."""

    edges: np.ndarray  # int64: column c covers samples [edges[c], edges[c + 1])
    power: np.ndarray  # float32 (bins, columns): largest power per bin, full-scale tone 1.0, DC in row bins // 2
    frames: np.ndarray  # int64: frames transformed per column
    runs: int  # runs of kept samples in the range (gap 0)
    boxes: list = field(default_factory=list)  # (start, stop) of the runs, merged when less than a column apart


def scan(data_path, first, count, threshold, columns, samples=None, datatype=DEFAULT_DATATYPE,
         read=READ_SAMPLES, bins=FFT_BINS, progress=None, offset=0, number0=0):
    """The spectrogram of samples [first, first + count) of a file of `datatype` in `columns`
    columns (at most `count`), reading `read` samples at a time; threshold as for
    thresh.Detector. `progress` (a Progress) is told the bytes read. ValueError when the file
    holds fewer than `samples` samples (default: as many as at the start) at any read or at the end.
    The samples start `offset` bytes into the file (an archive's data member), and the first is
    numbered `number0` (SigMF's core:offset): `first` and every number returned count from it."""
    if samples is None:
        samples = (os.stat(data_path).st_size - offset) // sample_bytes(datatype)
    with SampleFile(data_path, samples, datatype, offset) as f:
        return _scan(_Numbered(f, number0), first, count, threshold, columns, read, bins, progress,
                     sample_bytes(datatype))


class _Numbered:
    """A SampleFile read by sample number, the file's first sample numbered `number0`."""

    def __init__(self, f, number0):
        self._f, self._number0 = f, number0
        self.dtype, self.shape = f.dtype, f.shape

    def read(self, first, count, out=None):
        return self._f.read(first - self._number0, count, out)


def frame_plan(edges, bins, per_column):
    """The evenly spaced frames of columns `edges`: (first samples, columns) in ascending order,
    min(per_column, samples // bins) frames per column (one at least), each `bins` long
    and centred in its share of the column, moved inside the samples drawn."""
    span = np.diff(edges)
    k = np.clip(span // bins, 1, per_column)
    col = np.repeat(np.arange(span.size), k)
    j = np.arange(col.size) - np.repeat(np.cumsum(k) - k, k)
    centre = edges[col] + ((2 * j + 1) * span[col]) // (2 * k[col])
    return _inside(centre - bins // 2, edges[0], edges[-1], bins), col


def _inside(firsts, first, last, bins):
    """Frames' first samples moved so that each frame lies in [first, last) (from first when shorter)."""
    return np.clip(firsts, first, max(first, last - bins))


def merge_runs(starts, stops, within):
    """Runs [starts, stops) joined when fewer than `within` samples lie between one and the next,
    so that a picture draws at most about one box per column: (starts, stops)."""
    if starts.size == 0:
        return starts, stops
    new = np.concatenate(([True], starts[1:] - np.maximum.accumulate(stops)[:-1] >= within))
    at = np.flatnonzero(new)
    return starts[at], np.maximum.reduceat(stops, at)


class _Frames:
    """The peak-hold spectra of columns, built from frames transformed a batch at a time."""

    def __init__(self, columns, width, bins):
        self.bins, self.width = bins, width
        self.power = np.zeros((columns, bins), np.float32)
        self.frames = np.zeros(columns, np.int64)
        self.batch = np.empty((BATCH_FRAMES, width), np.complex64)
        self.cols = np.empty(BATCH_FRAMES, np.int64)
        self.held = 0
        # Hann, scaled so that a full-scale tone on a bin reads 0 dB.
        w = np.hanning(width + 2)[1:-1] if width > 1 else np.ones(1)
        self.window = (w / w.sum()).astype(np.float32)

    def add(self, z, cols):
        """Takes converted frames `z` (complex64, m by width) of columns `cols`."""
        at = 0
        while at < len(cols):
            n = min(BATCH_FRAMES - self.held, len(cols) - at)
            self.batch[self.held:self.held + n] = z[at:at + n]
            self.cols[self.held:self.held + n] = cols[at:at + n]
            self.held += n
            at += n
            if self.held == BATCH_FRAMES:
                self.transform()

    def transform(self):
        """Transforms the frames held and keeps each column's largest power per bin."""
        m, self.held = self.held, 0
        if m == 0:
            return
        with np.errstate(invalid="ignore", over="ignore"):  # NaN and infinite samples spread through their frame
            x = np.fft.fft(self.batch[:m] * self.window, n=self.bins, axis=1)
            p = np.fft.fftshift((x.real * x.real + x.imag * x.imag).astype(np.float32), axes=1)
        cols = self.cols[:m]
        if np.any(cols[1:] < cols[:-1]):  # run frames come after even ones of the same read
            order = np.argsort(cols, kind="stable")
            cols, p = cols[order], p[order]
        at = np.flatnonzero(np.concatenate(([True], cols[1:] != cols[:-1]))).tolist() + [m]
        # A column at a time: numpy's reduceat along the first axis is several times slower.
        for a, b in zip(at[:-1], at[1:]):
            c = cols[a]
            np.fmax(self.power[c], np.fmax.reduce(p[a:b], axis=0), out=self.power[c])
        self.frames += np.bincount(cols, minlength=self.frames.size)


def _scan(f, first, count, threshold, columns, read, bins, progress, width_bytes):
    last = first + count
    columns = min(columns, count)
    edges = first + (np.arange(columns + 1, dtype=np.int64) * count) // columns
    width = min(bins, count)  # samples per frame; shorter frames are zero-padded to `bins`
    plan, plan_cols = frame_plan(edges, width, FRAMES_PER_COLUMN)
    plan_end = plan + width
    spectra = _Frames(columns, width, bins)
    run_frames = np.zeros(columns, np.int64)
    pending = np.empty(0, np.int64), np.empty(0, np.int64)  # run frames waiting for samples past the read
    within = max(1, count // columns)
    box_lo, box_hi = np.empty(0, np.int64), np.empty(0, np.int64)
    runs, planned = 0, 0
    det = thresh.Detector(threshold)  # numbered from 0: `first` is added to what it finds
    tail = 2 * bins  # samples kept from the last read: every frame a run ending there needs
    buf = np.empty((tail + min(read, count), *f.shape), f.dtype)
    held, lo = 0, first

    # Every frame the buffer holds, as a view: a frame is then one row to copy.
    windows = np.moveaxis(np.lib.stride_tricks.sliding_window_view(buf, width, axis=0), -1, 1)

    def take(firsts, cols, base):
        """Transforms the frames from samples `firsts` (held in the buffer, whose first is `base`)."""
        if firsts.size == 0:
            return
        assert firsts.min() >= base, "a frame reaches before the samples held"  # an index would wrap
        z = windows[firsts - base]
        if z.dtype != np.complex64:
            z = _convert(z.reshape(-1, *f.shape)).reshape(len(firsts), width)
        spectra.add(z, cols)

    while True:
        n = min(read, last - lo)
        if n:
            keep = min(tail, held)
            buf[:keep] = buf[held - keep:held]
            f.read(lo, n, buf[keep:])
            held, base = keep + n, lo - keep
            found = det.scan(buf[keep:held])
        else:
            found = det.close()  # the run still open at the end
        end = lo + n  # samples up to here are held
        if found.size:
            s, length = found["start"] + first, found["length"]
            runs += s.size
            box_lo, box_hi = merge_runs(np.append(box_lo, s), np.append(box_hi, s + length), within)
            # A frame on each run: centred on a short one, at the start of a long one (or as near as held).
            fs = _inside(np.maximum(s + np.minimum(length, width) // 2 - width // 2, base), first, last, width)
            fc = np.minimum(np.searchsorted(edges, fs + width // 2, "right") - 1, columns - 1)
            rank = np.arange(fc.size) - np.searchsorted(fc, fc, "left")  # sorted: runs come in order
            ok = run_frames[fc] + rank < RUN_FRAMES_PER_COLUMN
            run_frames += np.bincount(fc[ok], minlength=columns)
            pending = np.append(pending[0], fs[ok]), np.append(pending[1], fc[ok])
        if pending[0].size:
            ready = end - pending[0] >= width
            take(pending[0][ready], pending[1][ready], base)
            pending = pending[0][~ready], pending[1][~ready]
        stop = int(np.searchsorted(plan_end, end, "right"))
        if stop > planned:
            take(plan[planned:stop], plan_cols[planned:stop], base)
            planned = stop
        if progress is not None:
            progress.update((end - first) * width_bytes, final=not n)
        if not n:
            break
        lo = end
    spectra.transform()
    return Spectrogram(edges, spectra.power.T.copy(), spectra.frames, runs, list(zip(box_lo.tolist(), box_hi.tolist())))


def capture_frequency(rec, first, last):
    """The centre frequency (Hz) of the samples [first, last) of a SigMF recording: the
    core:frequency of the captures they fall in, when those give one and agree; else None."""
    spans = sorted(((c.sample_start, c.frequency) for c in rec.captures), key=lambda sv: sv[0])
    found = set()
    for k, (s, v) in enumerate(spans):
        after = spans[k + 1][0] if k + 1 < len(spans) else None
        if s < last and (after is None or after > first):
            found.add(float(v) if v is not None and np.isfinite(v) else None)
    return found.pop() if len(found) == 1 else None


def annotation_boxes(annotations, first, last, min_width, rate=None, centre=None):
    """The SigMF annotations reaching into samples [first, last), as boxes (start, stop, low,
    high, label): samples at least `min_width` wide, moved inside the range; frequencies in
    cycles per sample from -0.5 to 0.5, from core:freq_lower_edge / upper_edge (Hz, around
    `centre`, 0 when unknown) when `rate` is known and both are given, else the full band."""
    boxes = []
    for a, _, left, right in annotation_spans(annotations, first, last, min_width):
        low, high = -0.5, 0.5
        edges = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        if rate and all(type(e) in (int, float) and np.isfinite(e) for e in edges) and edges[0] <= edges[1]:
            low, high = (float(np.clip((e - (centre or 0.0)) / rate, -0.5, 0.5)) for e in edges)
        boxes.append((left, right, low, high, str(a.get("core:label", ""))))
    return boxes


def merge_boxes(boxes, within, rows):
    """Annotation boxes (start, stop, low, high, label) of one band, `rows` to the band's
    height, joined when fewer than `within` samples lie between them, so that boxes too close
    to draw apart are drawn as one: (start, stop, low, high, label of the first), by start."""
    bands = {}
    for b in boxes:
        bands.setdefault((round(b[2] * rows), round(b[3] * rows)), []).append(b)
    out = []
    for group in bands.values():
        group.sort(key=lambda b: b[0])
        starts = np.array([b[0] for b in group], np.int64)
        stops = np.array([b[1] for b in group], np.int64)
        lo, hi = merge_runs(starts, stops, within)
        for k, stop in zip(np.searchsorted(starts, lo).tolist(), hi.tolist()):
            out.append((group[k][0], stop, group[k][2], group[k][3], group[k][4]))
    return sorted(out, key=lambda b: b[0])


@dataclass
class Axes:
    """How sample numbers and cycles per sample are drawn: x = sample * time_scale,
    y = offset + frequency * freq_scale, with their labels."""

    time_scale: float
    time_label: str
    time_unit: str | None
    freq_scale: float
    freq_offset: float
    freq_label: str
    freq_unit: str | None


def axes_units(rate, centre):
    """Seconds and Hz when the sample rate is known (Hz around `centre` when that is known
    too, else offsets from it), else samples and cycles per sample."""
    if not rate:
        return Axes(1.0, "sample", None, 1.0, 0.0, "frequency (cycles/sample)", None)
    if centre is None:
        return Axes(1 / rate, "time", "s", rate, 0.0, "frequency offset", "Hz")
    return Axes(1 / rate, "time", "s", rate, centre, "frequency", "Hz")


def colour_range(db):
    """(low, high) dB of the colour scale: from the LOW_PERCENTILE of the finite values to the
    largest, from MIN_RANGE_DB to MAX_RANGE_DB apart."""
    finite = db[np.isfinite(db)]
    if finite.size == 0:
        return -MIN_RANGE_DB, 0.0
    high = float(finite.max())
    low = float(np.percentile(finite, LOW_PERCENTILE))
    return float(np.clip(low, high - MAX_RANGE_DB, high - MIN_RANGE_DB)), high


def draw(rec, first, count, threshold, output, title=None, quiet=False):
    """Writes the spectrogram picture of samples [first, first + count) of `rec` (a Recording),
    numbered as SigMF numbers them (from core:offset on)
    to `output`, in the format its suffix names; the file appears only once complete. A
    progress line goes to standard error while reading when it is a terminal and not `quiet`.
    ValueError when the recording's data file shrinks while it is read."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.collections import PolyCollection
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter, MaxNLocator, ScalarFormatter

    fig = Figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    ax = fig.add_axes(AXES_RECT)
    pixels = max(1, int(round(WIDTH_IN * DPI * AXES_RECT[2])) - 2 * EDGE_PIXELS)
    with Progress(count * sample_bytes(rec.datatype), on=False if quiet else None) as progress:
        sg = scan(rec.data_path, first, count, threshold, pixels, samples=rec.samples, datatype=rec.datatype,
                  progress=progress, offset=rec.data_offset, number0=rec.core_offset)
    last = first + count
    centre = capture_frequency(rec, first, last)
    units = axes_units(rec.sample_rate, centre)
    as_text = {"parse_math": False, "usetex": False}  # recorded text is drawn as it is

    def x(samples):
        return np.asarray(samples, np.float64) * units.time_scale

    def y(cycles):
        return units.freq_offset + np.asarray(cycles, np.float64) * units.freq_scale

    with np.errstate(divide="ignore", invalid="ignore"):
        db = 10 * np.log10(sg.power)
    low, high = colour_range(db)
    bins = sg.power.shape[0]
    band = -0.5 - 0.5 / bins, 0.5 - 0.5 / bins  # the rows' edges: bin k is centred on k / bins - 0.5
    image = ax.imshow(np.ma.masked_invalid(db), origin="lower", aspect="auto", interpolation="nearest",
                      cmap="viridis", vmin=low, vmax=high, extent=(*x([sg.edges[0], sg.edges[-1]]), *y(band)))
    image.cmap.set_bad("#808080")
    bar = fig.colorbar(image, cax=fig.add_axes(COLOURBAR_RECT))
    bar.set_label("power per bin (dB, full-scale tone 0 dB)", fontsize=9)

    # Kept runs over the full band, annotations over their own band when they give one; each
    # box drawn a few pixels outside what it marks, so that its lines never cover a narrow signal.
    per_pixel = count / pixels
    row = 1 / (HEIGHT_IN * DPI * AXES_RECT[3])  # the band's fraction one pixel row holds
    polys = [_rect(*x([s - RUN_PAD * per_pixel, e + RUN_PAD * per_pixel]), *y([-0.5, 0.5])) for s, e in sg.boxes]
    notes = annotation_boxes(rec.annotations, first, last, per_pixel, rec.sample_rate, centre)
    marked = len(notes)
    notes = merge_boxes(notes, (2 * NOTE_PAD + 1) * per_pixel, 1 / row)
    for s, e, lo_f, hi_f, _ in notes:
        polys.append(_rect(*x([s - NOTE_PAD * per_pixel, e + NOTE_PAD * per_pixel]),
                           *y([lo_f - NOTE_PAD * row, hi_f + NOTE_PAD * row])))
    colours = [RUN_COLOUR] * len(sg.boxes) + [ANNOTATION_COLOUR] * len(notes)
    styles = ["solid"] * len(sg.boxes) + [(0, (4, 2))] * len(notes)
    if polys:
        ax.add_collection(PolyCollection(polys, facecolors="none", edgecolors=colours, linestyles=styles,
                                         linewidths=1.0, antialiased=False, alpha=0.85, zorder=3))
    if 0 < len(notes) <= 20:
        for s, _, lo_f, hi_f, text in notes:
            # Above a box of its own band, so as not to cover what it marks; inside a full-band one.
            top = hi_f >= 0.5 and lo_f <= -0.5
            at = y(hi_f if top else min(hi_f + NOTE_PAD * row, 0.5))
            ax.text(x(s - NOTE_PAD * per_pixel), at, f" {text}", va="top" if top or hi_f >= 0.45 else "bottom",
                    ha="left", fontsize=7, color=ANNOTATION_COLOUR, clip_on=True, zorder=4, **as_text)
    # The legend names both kinds of box, drawn or not.
    ax.plot([], [], color=RUN_COLOUR, lw=1.2, label=f"kept ({sg.runs} run{'' if sg.runs == 1 else 's'}, "
                                                    f"threshold {abs(float(np.float32(threshold))):g})")
    if notes:
        ax.plot([], [], color=ANNOTATION_COLOUR, lw=1.2, ls=(0, (4, 2)), label=f"SigMF annotations ({marked})")
    legend = ax.legend(loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=2, fontsize=8, frameon=True,
                       facecolor="#404040", edgecolor="none", borderaxespad=0.2)
    for t in legend.get_texts():
        t.set_color("white")

    pad = EDGE_PIXELS * per_pixel
    ax.set_xlim(*x([first - pad, last + pad]))
    ax.set_ylim(*y(band))
    ax.set_facecolor("#404040")
    for axis, unit, label in ((ax.xaxis, units.time_unit, units.time_label),
                              (ax.yaxis, units.freq_unit, units.freq_label)):
        if unit:
            axis.set_major_formatter(EngFormatter(unit=unit, places=_places(axis)))
        else:
            fmt = ScalarFormatter(useOffset=False)
            fmt.set_scientific(False)
            axis.set_major_formatter(fmt)
            if axis is ax.xaxis:
                axis.set_major_locator(MaxNLocator(integer=True))  # sample numbers
        axis.set_label_text(label)
    few, many = int(sg.frames.min()), int(sg.frames.max())
    ax.text(1.0, 1.005, f"{bins}-bin FFT, Hann; per column the largest of {few}"
            f"{'' if few == many else f' to {many}'} frame{'' if many == 1 else 's'}",
            transform=ax.transAxes, ha="right", va="bottom", fontsize=7, color="#404040")
    if title:
        fig.suptitle(title, fontsize=10, y=0.99, **as_text)
    _save(fig, output)


def _places(axis):
    """Decimals an engineering-prefix label of `axis` needs for its ticks to differ, or None
    for the default: a deep zoom into a long recording has ticks microseconds apart at seconds."""
    lo, hi = sorted(axis.get_view_interval())
    ticks = axis.get_major_locator().tick_values(lo, hi)
    step = float(np.min(np.diff(ticks))) if len(ticks) > 1 else 0.0
    top = max(abs(lo), abs(hi))
    if step <= 0 or step > 1e-4 * top:  # six significant digits tell these apart, as they are
        return None
    prefix = 3 * np.floor(np.log10(top) / 3)  # the exponent of the prefix the largest value takes
    return int(np.clip(-np.floor(np.log10(step) - prefix), 0, 9))


def _rect(x0, x1, y0, y1):
    """The corners of a rectangle, for a PolyCollection."""
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
