#!/usr/bin/python3
"""Team sizes from 1 to the cores for every front end, each beside the limit it is measured against
with the same team in the same run; prints one markdown table.

At each team size N, 0.1% of the samples kept (--kept):
- C: thresh_scan with a scanner set to N threads over --gib GiB of cf32 in memory, against the
  read-only pass over the same bytes on N OpenMP threads handed out in 1 MiB pieces as threads
  come free, as the scanner hands out its own (build/bench/team_scan); beside them the same read
  in one fixed share a thread, which a thread slowed by other load holds back.
- CLI: thresh-detect -j N -f csv -o /dev/null on --gib GiB of cf32 noise in the page cache, against
  bench/mapped_read.cpp on N OpenMP threads over the same file; wall time of each process.
- Python: thresh.detect(x, t, threads=N) on a complex64 array of 2^--log2-samples samples, and
  thresh.Detector(t, threads=N).scan over the same array in pieces of 2^--scan-log2 samples (one
  detector per team, kept across rounds as a host keeps one), against the same balanced read on N threads over
  the array's own bytes, called through ctypes in the same process (build/bench/libbench_read.so),
  once beside each (the read's column: the faster of a round's two).
- GNU Radio: vector_source -> head -> thresh.detector(t, 0, 2^20, N) -> null_sink against the same
  flowgraph with blocks.copy in its place (bench/gr_detector.py's flowgraph, bursts of 64 kept
  samples, PDUs stored); GNU Radio runs each block on its own thread, and the detector's scan runs
  on N threads only when a work call holds THRESH_CHUNK_LEN samples or more (--gr-buffer).
dask is not swept here: bench/dask_threads.py measures it.

Every round times every team in turn, the front end and its reference back to back (which goes
first alternates by round), so other load falls on every team alike. A figure is the median over
the rounds: GB/s, and in brackets the median of the rounds' ratios front end / reference in
throughput (1.00: as fast as the reference). OMP_WAIT_POLICY=passive throughout, so OpenMP's
threads do not spin beside the library's. A front end that cannot run here is reported skipped.

Usage: /usr/bin/python3 bench/team_sweep.py [--build build/dev] [--teams 1,2,4,8,15] [--rounds 5]
       [--gib 2] [--log2-samples 27] [--scan-log2 20] [--gr-samples 100000000] [--gr-buffer 0] [--kept 0.001]
       [--front-ends c,cli,python,gnuradio]
The build tree needs THRESH_BUILD_BENCHMARKS, _CLI, _PYTHON and _GNURADIO on for every column.
"""

import argparse
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(BENCH)
FRONT_ENDS = ("c", "cli", "python", "gnuradio")
MARK = "team_sweep: "  # begins the lines a piece hands to the driver


def now():
    """Seconds on the monotonic clock."""
    return time.perf_counter()


def timed(call):
    """The wall seconds of call()."""
    t0 = now()
    call()
    return now() - t0


def in_turn(r, first, second):
    """Runs the two calls, the first one first in even rounds; returns their seconds in the given order."""
    if r % 2 == 0:
        a = timed(first)
        return a, timed(second)
    b = timed(second)
    return timed(first), b


def run_quiet(argv, env=None):
    """Runs argv with its output discarded; raises with its standard error when it fails."""
    p = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {p.returncode}: {p.stderr.strip()}")


def emit(team, r, name, seconds, nbytes, ref=None):
    """One measurement as a JSON line on standard output, the piece's way to hand figures back;
    `ref`: the seconds of its reference's run beside it, for a front end."""
    report({"team": team, "round": r, "name": name, "seconds": seconds, "bytes": nbytes, "ref": ref})


def report(item):
    """Hands `item` to the driver: a marked line, since libraries (GNU Radio's log) print too."""
    print(MARK + json.dumps(item), flush=True)


# ---- the pieces, each run in a child process of its own ------------------------------------------

def piece_c(args):
    """thresh_scan against the read of the same bytes, both from build/bench/team_scan."""
    exe = os.path.join(args.build, "bench", "team_scan")
    if not os.access(exe, os.X_OK):
        raise FileNotFoundError(f"{exe} is not built (THRESH_BUILD_BENCHMARKS=ON)")
    out = subprocess.run([exe, ",".join(map(str, args.teams)), str(args.gib), str(args.rounds), str(args.kept)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    nbytes = int(args.gib * (1 << 27)) * 8  # team_scan's samples, 8 bytes each
    for line in out.splitlines():
        if line.startswith("#"):
            report({"note": line[2:]})
            continue
        team, r, read_s, shares_s, scan_s, _ = (float(field) for field in line.split())
        emit(int(team), int(r), "memory read", read_s, nbytes)
        emit(int(team), int(r), "read in shares", shares_s, nbytes)
        emit(int(team), int(r), "thresh_scan", scan_s, nbytes, read_s)


def piece_cli(args):
    """thresh-detect against mapped_read on the same file in the page cache."""
    sys.path.insert(0, BENCH)
    import noise
    detect = os.path.join(args.build, "cli", "thresh-detect")
    mapped = os.path.join(args.build, "bench", "mapped_read")
    for exe, what in ((detect, "THRESH_BUILD_CLI=ON"), (mapped, "THRESH_BUILD_BENCHMARKS=ON")):
        if not os.access(exe, os.X_OK):
            raise FileNotFoundError(f"{exe} is not built ({what})")
    nbytes = int(args.gib * (1 << 30)) // 8 * 8
    with tempfile.TemporaryDirectory(prefix="thresh-sweep-") as tmp:
        free = shutil.disk_usage(tmp).free
        if free < nbytes + (1 << 30):
            raise OSError(f"{tmp} has {free >> 20} MiB free, {args.gib} GiB and 1 GiB to spare are needed")
        path = os.path.join(tmp, "noise.cf32")
        noise.write_file(path, nbytes)
        for _ in range(2):  # into the page cache
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
        t = f"{noise.threshold(args.kept):.7f}"
        env = dict(os.environ)
        for r in range(args.rounds):
            for team in args.teams:
                read_env = dict(env, OMP_NUM_THREADS=str(team))
                read_s, detect_s = in_turn(
                    r, lambda: run_quiet([mapped, path], read_env),
                    lambda: run_quiet([detect, "-q", "-t", t, "-j", str(team), "-f", "csv", "-o", "/dev/null", path]))
                emit(team, r, "mapped read", read_s, nbytes)
                emit(team, r, "thresh-detect", detect_s, nbytes, read_s)


def piece_python(args):
    """thresh.detect and Detector.scan against the read of the array's own bytes through ctypes."""
    sys.path.insert(0, BENCH)
    import noise
    import thresh
    lib_path = os.path.join(args.build, "bench", "libbench_read.so")
    if not os.path.exists(lib_path):
        raise FileNotFoundError(f"{lib_path} is not built (THRESH_BUILD_BENCHMARKS=ON)")
    lib = ctypes.CDLL(lib_path)
    lib.bench_read_pass.restype = ctypes.c_uint64
    lib.bench_read_pass.argtypes = (ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int)
    n = 1 << args.log2_samples
    x = noise.array(n)
    t = noise.threshold(args.kept)
    nbytes = x.nbytes
    pointer = x.ctypes.data
    report({"note": f"{n} samples ({nbytes / (1 << 30):.2f} GiB) complex64, {len(thresh.detect(x, t)[1])} kept"})
    detectors = {}
    for team in args.teams:  # each team's first calls, which fault its staging in, untimed
        thresh.detect(x, t, threads=team)
        detectors[team] = thresh.Detector(t, threads=team)

    piece = 1 << args.scan_log2

    def scan_pieces(det):
        for k in range(0, n, piece):
            det.scan(x[k:k + piece])

    for team in args.teams:
        scan_pieces(detectors[team])
    for r in range(args.rounds):
        for team in args.teams:
            def read():
                lib.bench_read_pass(pointer, n, team)

            read_s, detect_s = in_turn(r, read, lambda: thresh.detect(x, t, threads=team))
            read2_s, scan_s = in_turn(r + 1, read, lambda: scan_pieces(detectors[team]))
            emit(team, r, "numpy read", min(read_s, read2_s), nbytes)
            emit(team, r, "detect", detect_s, nbytes, read_s)
            emit(team, r, "Detector.scan", scan_s, nbytes, read2_s)


def piece_gnuradio(args):
    """thresh.detector against blocks.copy in the same flowgraph (bench/gr_detector.py's)."""
    sys.path.insert(0, BENCH)
    import gr_detector  # imports gnuradio and its thresh module: ImportError when either is missing
    from gnuradio import blocks, gr
    from gnuradio import thresh as gr_thresh
    samples, fraction = gr_detector.recording(gr_detector.WIDTHS["bursts"])
    buffers = f"buffers of {args.gr_buffer} samples" if args.gr_buffer else "GNU Radio's own buffers"
    report({"note": f"{args.gr_samples} samples a flowgraph, bursts of 64, {fraction:.3%} kept, PDUs stored, "
                    f"{buffers}"})
    nbytes = args.gr_samples * 8

    def run(block, store):
        gr_detector.run_once(samples, args.gr_samples, block, store, args.gr_buffer)

    for r in range(args.rounds):
        for team in args.teams:
            copy_s, det_s = in_turn(
                r, lambda: run(blocks.copy(gr.sizeof_gr_complex), False),
                lambda: run(gr_thresh.detector(gr_detector.THRESHOLD, 0, 1 << 20, team), True))
            emit(team, r, "blocks.copy", copy_s, nbytes)
            emit(team, r, "GNU Radio detector", det_s, nbytes, copy_s)


PIECES = {"c": piece_c, "cli": piece_cli, "python": piece_python, "gnuradio": piece_gnuradio}


# ---- the driver ---------------------------------------------------------------------------------

def run_piece(args, name):
    """Runs one piece in a child process; returns (records, notes), or raises with its reason."""
    env = dict(os.environ, OMP_WAIT_POLICY="passive")
    paths = [os.path.join(args.build, "python"),
             os.path.join(args.build, "gr-thresh", "python", "thresh", "test_modules")]
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [env.get("PYTHONPATH")] if p])
    argv = [sys.executable, os.path.abspath(__file__), "--piece", name, "--build", args.build,
            "--teams", ",".join(map(str, args.teams)), "--rounds", str(args.rounds), "--gib", str(args.gib),
            "--log2-samples", str(args.log2_samples), "--scan-log2", str(args.scan_log2),
            "--gr-samples", str(args.gr_samples),
            "--gr-buffer", str(args.gr_buffer), "--kept", str(args.kept)]
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        lines = p.stderr.strip().splitlines()
        raise RuntimeError(lines[-1] if lines else f"exited {p.returncode}")
    records, notes = [], []
    for line in p.stdout.splitlines():
        if not line.startswith(MARK):
            continue
        item = json.loads(line[len(MARK):])
        (notes.append(item["note"]) if "note" in item else records.append(item))
    return records, notes


def summarise(records):
    """{(name, team): (median GB/s, median ratio or None)} from a piece's measurements."""
    cells = {}
    keys = {(rec["name"], rec["team"]) for rec in records}
    for name, team in keys:
        recs = [rec for rec in records if rec["name"] == name and rec["team"] == team]
        rates = [rec["bytes"] / rec["seconds"] / 1e9 for rec in recs]
        ratios = [rec["ref"] / rec["seconds"] for rec in recs if rec["ref"] is not None]
        cells[(name, team)] = (statistics.median(rates), statistics.median(ratios) if ratios else None)
    return cells


COLUMNS = [("c", "read in shares"), ("c", "memory read"), ("c", "thresh_scan"), ("python", "numpy read"), ("python", "detect"),
           ("python", "Detector.scan"), ("cli", "mapped read"), ("cli", "thresh-detect"),
           ("gnuradio", "blocks.copy"), ("gnuradio", "GNU Radio detector")]
HEADINGS = {"read in shares": "read in shares", "memory read": "read, memory", "thresh_scan": "`thresh_scan`", "numpy read": "read, array",
            "detect": "`detect`", "Detector.scan": "`Detector.scan`", "mapped read": "read, file",
            "thresh-detect": "`thresh-detect`", "blocks.copy": "`blocks.copy`",
            "GNU Radio detector": "`thresh.detector`"}


def machine():
    """The CPU's model name (as lscpu gives it), family and model numbers, and the cores."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    family = f" (family {fields['cpu family']} model {fields['model']})" if "cpu family" in fields else ""
    return f"{fields.get('model name', 'unknown CPU')}{family}, {os.cpu_count()} cores"


def commit():
    """The source's commit, with '+changes' when the tree differs from it."""
    try:
        head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--untracked-files=no"],
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        return head + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown commit"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cores = os.cpu_count() or 1
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "dev"), help="the build tree (build/dev)")
    ap.add_argument("--teams", default=",".join(map(str, range(1, cores + 1))),
                    help="comma-separated team sizes (default 1 to the cores)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--gib", type=float, default=2.0, help="GiB of cf32 for the C library and the CLI (2)")
    ap.add_argument("--log2-samples", type=int, default=27, help="the Python array's samples, a power of 2 (27)")
    ap.add_argument("--scan-log2", type=int, default=20, help="samples a Detector.scan call, a power of 2 (20)")
    ap.add_argument("--gr-samples", type=int, default=100_000_000, help="samples per GNU Radio flowgraph run")
    ap.add_argument("--gr-buffer", type=int, default=0,
                    help="the flowgraph's buffers in samples (0: GNU Radio's default)")
    ap.add_argument("--kept", type=float, default=0.001, help="the fraction kept (0.001)")
    ap.add_argument("--front-ends", default=",".join(FRONT_ENDS), help="comma-separated, of: " + ", ".join(FRONT_ENDS))
    ap.add_argument("--piece", choices=FRONT_ENDS, help=argparse.SUPPRESS)
    args = ap.parse_args()
    try:
        args.teams = [int(team) for team in args.teams.split(",")]
    except ValueError:
        ap.error(f"--teams: {args.teams!r} is not a comma-separated list of numbers")
    if any(team < 1 or team > 64 for team in args.teams):
        ap.error("--teams: each team size is 1 to 64")
    if (args.rounds < 1 or not args.gib > 0 or not 20 <= args.log2_samples <= 32
            or not 10 <= args.scan_log2 <= args.log2_samples or not 0 < args.kept < 1):
        ap.error("--rounds at least 1, --gib above 0, --log2-samples 20 to 32, --scan-log2 10 to --log2-samples, "
                 "--kept between 0 and 1")
    if args.piece:
        PIECES[args.piece](args)
        return
    front_ends = args.front_ends.split(",")
    for fe in front_ends:
        if fe not in FRONT_ENDS:
            ap.error(f"--front-ends: unknown {fe!r}")

    started, load = time.time(), os.getloadavg()
    cells, skipped, notes = {}, {}, []
    for fe in front_ends:
        t0 = now()
        try:
            records, piece_notes = run_piece(args, fe)
        except (RuntimeError, OSError) as e:
            skipped[fe] = str(e)
            print(f"team_sweep: {fe}: skipped: {e}", file=sys.stderr)
            continue
        cells.update({(fe,) + key: value for key, value in summarise(records).items()})
        notes += [f"{fe}: {note}" for note in piece_notes]
        print(f"team_sweep: {fe}: {now() - t0:.0f} s", file=sys.stderr)

    print(f"{machine()}; commit {commit()}; load average {load[0]:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end; {time.time() - started:.0f} s; "
          f"medians of {args.rounds} rounds, GB/s (front end / reference in throughput)")
    print(f"command: {' '.join(['bench/team_sweep.py'] + sys.argv[1:])}")
    for note in notes:
        print(f"- {note}")
    for fe, why in skipped.items():
        print(f"- {fe}: skipped: {why}")
    columns = [(fe, name) for fe, name in COLUMNS if fe in front_ends and fe not in skipped]
    print()
    if not columns:
        print("no front end ran")
        return
    print("| team | " + " | ".join(HEADINGS[name] for _, name in columns) + " |")
    print("|---:|" + "---:|" * len(columns))
    for team in args.teams:
        row = []
        for fe, name in columns:
            rate, ratio = cells.get((fe, name, team), (None, None))
            row.append("" if rate is None else f"{rate:.1f}" if ratio is None else f"{rate:.1f} ({ratio:.2f})")
        print(f"| {team} | " + " | ".join(row) + " |")
    print()
    print("dask: not swept here; bench/dask_threads.py measures thresh.dask.detect against detect()")


if __name__ == "__main__":
    main()
