#!/usr/bin/env python3
"""Peak memory and time of reading SigMF metadata with many annotations, for one or more builds
side by side (say the build before a change and after it).

The metadata (tests/sigmf/cases.py's write_annotated: N annotations of about 75 bytes, out of
order, over 2^16 zero samples) is read by `thresh-detect -t 1 -f csv` and `-f sigmf` (output to
/dev/null) and by thresh.recording.open_recording in a fresh Python (the import's own memory
measured apart, as "python base", and the tool's on one annotation as "thresh-detect base"). Each reader runs in a process of its own, the builds taking
turns round by round; the figures are the peak resident size (the child's ru_maxrss) and the
best round's wall time.

Usage: /usr/bin/python3 bench/metadata_rss.py BUILD [BUILD ...] [--annotations N] [--rounds R]
where BUILD holds cli/thresh-detect and python/thresh (a build directory).
"""

import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "sigmf"))
from cases import measured, write_annotated  # noqa: E402

OPEN = "import sys, thresh.recording as r; rec = r.open_recording(sys.argv[1]); assert len(rec.annotations) == int(sys.argv[2])"
BASE = "import thresh.recording"


def measured_mib(argv, env=None):
    """(peak resident MiB, seconds) of the command `argv`, which must succeed."""
    rss, seconds, status, err = measured(argv, env)
    if status != 0:
        sys.exit(f"{argv[0]} failed ({status}): {err}")
    return rss / 2**20, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--annotations", type=int, default=10**6)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        meta = pathlib.Path(tmp) / "many.sigmf-meta"
        size = write_annotated(meta, a.annotations)
        small = pathlib.Path(tmp) / "small.sigmf-meta"
        write_annotated(small, 1)
        readers = {
            "thresh-detect -f csv": lambda b: ([f"{b}/cli/thresh-detect", "-q", "-t", "1", "-f", "csv", "-o", "/dev/null", str(meta)], None),
            "thresh-detect -f sigmf": lambda b: ([f"{b}/cli/thresh-detect", "-q", "-t", "1", "-f", "sigmf", "-o", "/dev/null", str(meta)], None),
            "thresh-detect base": lambda b: ([f"{b}/cli/thresh-detect", "-q", "-t", "1", "-f", "sigmf", "-o", "/dev/null", str(small)], None),
            "open_recording": lambda b: ([sys.executable, "-c", OPEN, str(meta), str(a.annotations)],
                                         dict(os.environ, PYTHONPATH=f"{b}/python")),
            "python base": lambda b: ([sys.executable, "-c", BASE], dict(os.environ, PYTHONPATH=f"{b}/python")),
        }
        best = {}
        for _ in range(a.rounds):
            for name, make in readers.items():
                for b in a.builds:
                    rss, sec = measured_mib(*make(b))
                    old = best.get((name, b), (0, float("inf")))
                    best[(name, b)] = (max(old[0], rss), min(old[1], sec))
        print(f"{a.annotations} annotations, {size / 2**20:.1f} MiB of metadata")
        print(f"{'reader':24}" + "".join(f"{pathlib.Path(b).name + ' MiB':>16}{'s':>8}{'x size':>8}" for b in a.builds))
        for name in readers:
            row = f"{name:24}"
            for b in a.builds:
                rss, sec = best[(name, b)]
                row += f"{rss:16.1f}{sec:8.2f}{rss * 2**20 / size:8.2f}"
            print(row)


if __name__ == "__main__":
    main()
