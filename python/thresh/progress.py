"""A progress line on standard error, drawn as thresh-detect draws its own: a bar, the fraction
and GiB done and the throughput, at most five times a second, erased at the end."""

import sys
import time

BAR = 30  # characters in the bar
INTERVAL = 0.2  # seconds between lines at least


class Progress:
    """Progress over `total` bytes, shown on `stream` (standard error) when `on`, which by
    default is whether `stream` is a terminal."""

    def __init__(self, total, on=None, stream=None):
        self.stream = sys.stderr if stream is None else stream
        if on is None:
            try:
                on = self.stream.isatty()
            except (AttributeError, ValueError):  # a closed or replaced stream
                on = False
        self.on, self.total = on, total
        self.start = self.last = time.monotonic()
        self.shown = False

    def update(self, done, final=False):
        """Shows that `done` bytes are read, unless a line went out less than INTERVAL ago."""
        if not self.on:
            return
        now = time.monotonic()
        if not final and now - self.last < INTERVAL:
            return
        self.last = now
        secs = now - self.start
        rate = done / secs if secs > 0 else 0.0
        f = min(1.0, done / self.total) if self.total else 1.0
        fill = int(f * BAR)
        bar = "#" * fill + "." * (BAR - fill)
        self.stream.write(f"\r[{bar}] {100 * f:5.1f}%  {done / (1 << 30):.2f} GiB  {rate / 1e9:.2f} GB/s")
        self.stream.flush()
        self.shown = True

    def close(self):
        """Erases the line, if one was shown."""
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.close()
