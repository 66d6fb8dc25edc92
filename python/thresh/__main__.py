"""python3 -m thresh plot RECORDING --threshold T -o overview.png [--start S] [--count N] [--datatype D]

Errors are one line on standard error; the exit status is that of thresh-detect:
0 success, 1 input or output error, 2 usage error.
"""

import argparse
import os
import sys

from ._thresh import _parse_threshold

PROG = "thresh plot"


class UsageError(Exception):
    """Exit status 2: the command line asks for something impossible."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see --help)")


def parse_threshold(text):
    """The float32 nearest the decimal `text`, read by thresh-detect's own rule (straight to
    float, since going through a double could round twice); UsageError otherwise."""
    try:
        return _parse_threshold(os.fsencode(text))
    except ValueError as e:
        raise UsageError(str(e)) from None


def _count(text):
    """A sample number or count from the command line: a non-negative decimal integer."""
    try:
        n = int(text, 10)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError(f'"{text}" is not a non-negative integer')
    return n


def _parser():
    p = _Parser(prog="python3 -m thresh", description="Tools over recordings of complex samples.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    plot = sub.add_parser(
        "plot", help="draw an overview picture of a recording",
        description="Draws the magnitude envelope of a recording (per pixel column the largest and "
                    "the mean |z| of the samples it covers), the threshold, the runs thresh-detect "
                    "keeps, and a SigMF recording's own annotations.",
        epilog="Exit status: 0 success, 1 input or output error, 2 usage error. "
               "The picture appears only when complete. Stored integers and doubles are converted "
               "before the test: a component v becomes the float32 nearest (v - offset) * 2^-(bits-1), "
               "offset 0 for signed types and 2^(bits-1) - 1/2 for unsigned ones (cu8: 0 is -0.99609375); "
               "big-endian values are swapped first.")
    plot.add_argument("recording", metavar="RECORDING",
                      help="raw file (its extension names the datatype: .cu8 cu8, .cs8 ci8, .cs16 ci16_le, "
                           ".cf32 and .cfile cf32_le, any other cf32_le), or a SigMF recording's .sigmf-meta or "
                           ".sigmf archive of one recording, in any case (any complex core:datatype)")
    plot.add_argument("-t", "--threshold", required=True, metavar="T",
                      help="magnitude threshold: a sample is kept when x*x + y*y > T*T")
    plot.add_argument("-o", "--output", required=True, metavar="FILE",
                      help="picture to write; its suffix names the format (png, svg, pdf). A regular "
                           "file is replaced whole, keeping its mode; a symlink is followed and its "
                           "target replaced so; a FIFO, device or /dev/stdout is written in place")
    plot.add_argument("--start", type=_count, default=None, metavar="S",
                      help="first sample drawn, by its SigMF number (counted from core:offset's; default: the "
                           "recording's first)")
    plot.add_argument("--count", type=_count, default=None, metavar="N",
                      help="samples drawn (default: to the end)")
    plot.add_argument("--datatype", metavar="D",
                      help="how a raw file's samples are stored, by its SigMF name (cu8, ci8, ci16_le, "
                           "cf32_le, ...), in place of its extension; for a SigMF recording it must be its "
                           "core:datatype")
    return p


def _same_file(path, other):
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


def plot(args):
    """Runs `plot` with parsed arguments; raises UsageError, ValueError or OSError."""
    from . import plot as drawing
    from .recording import DatatypeError, open_recording

    threshold = parse_threshold(args.threshold)
    if args.count == 0:
        raise UsageError("--count 0 draws nothing; give at least 1")
    try:
        rec = open_recording(args.recording, args.datatype, "--datatype")
    except DatatypeError as e:
        raise UsageError(str(e)) from None
    if any(p and _same_file(args.output, p) for p in (rec.data_path, rec.meta_path)):
        raise UsageError(f"-o {args.output} is one of the input's files; {PROG} never writes over its input")
    if drawing.picture_format(args.output) is None:
        raise UsageError(f"-o {args.output}: give a file name ending in .png, .svg or .pdf")
    if rec.samples == 0:
        raise ValueError(f"{rec.data_path}: the recording holds no samples")
    # Samples are numbered as SigMF numbers them: from core:offset on (0 for a raw file).
    first, end = rec.core_offset, rec.core_offset + rec.samples
    start = first if args.start is None else args.start
    where = rec.meta_path or rec.data_path
    if start < first:
        raise UsageError(f"--start {start} is before the first sample of {where}, numbered {first} (its core:offset)")
    if start >= end:
        raise UsageError(f"--start {start} is past the end of {where} (samples {first} to {end - 1})")
    count = end - start if args.count is None else min(args.count, end - start)
    name = os.path.basename(rec.meta_path or rec.data_path)
    title = f"{name}: samples {start} to {start + count - 1}, threshold {args.threshold}"
    drawing.draw(rec, start, count, threshold, args.output, title)


def main(argv=None):
    """The command line; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
        plot(args)
        return 0
    except UsageError as e:
        message, status = str(e), 2
    except OSError as e:
        if e.filename is not None:
            message = f"cannot read {e.filename}: {e.strerror}"
        else:
            message = e.strerror or str(e)
        status = 1
    except ValueError as e:
        message, status = str(e), 1
    except MemoryError:
        message, status = "out of memory", 1
    print(f"{PROG}: {' '.join(message.split())}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
