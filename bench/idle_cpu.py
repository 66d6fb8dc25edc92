#!/usr/bin/env python3
"""CPU a live stream costs: CPU seconds per second of stream for hosts fed 10 MS/s in pieces
of 2^20 samples (a piece every 105 ms) of noise with 0.1% kept, the time between pieces spent
waiting. What a host
pays beyond the scan itself is the library's threads when they spin after a call.

Hosts, each in a process of its own, with the default team (OMP_NUM_THREADS unset) unless
said:
- python:        thresh.Detector.scan on each piece, then a sleep until the next is due;
- python-2:      the same with Detector(threads=2) (builds that take threads=);
- c:             bench/idle_host.c, a C host of the tracker and a scanner, the same loop;
- cli:           thresh-detect -f events reading a pipe that this script writes paced;
- cli-active:    the same with OMP_WAIT_POLICY=active (thresh-detect then keeps the policy);
- gnuradio:      vector source -> throttle -> thresh.detector -> null sink, beside the same
                 flowgraph with blocks.copy for the detector (the difference is the block's).

And, so that a change to how the threads wait shows what it costs the scan, host "speed":
the median time of thresh_scan (bench/idle_host.c, back to back) over 2^20 and 2^24 samples
on 2 threads and on the default team, the builds taking turns, best of three rounds.

Usage: /usr/bin/python3 bench/idle_cpu.py [--seconds S] [--hosts python,c,...]
       [--build NAME=BUILD_DIR[,LIBRARY_DIR] ...]
A build is a build directory (python/, src/, cli/, gr-thresh/ under it); with LIBRARY_DIR its
library and its Python and GNU Radio modules are taken from a saved copy there instead
(LIBRARY_DIR/libthresh.so.0, LIBRARY_DIR/../base-python, LIBRARY_DIR/../base-gr), for a
"before" figure. Default: --build after=build/dev.
"""

import argparse
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time

RATE = 10e6
PIECE = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PYTHON_HOST = r"""
import os, resource, sys, time
import numpy as np, thresh
rate, piece, seconds = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
kw = {} if sys.argv[4] == "default" else {"threads": int(sys.argv[4])}
z = (np.random.default_rng(3).standard_normal(2 * piece).astype(np.float32) * np.float32(0.5)).view(np.complex64)
d = thresh.Detector(1.86, **kw)  # 0.1% of this noise
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
start, cpu0, k = time.monotonic(), cpu(), 0
while True:
    d.scan(z)
    k += 1
    due = start + k * piece / rate
    if due - start >= seconds:
        break
    time.sleep(max(0.0, due - time.monotonic()))
print((cpu() - cpu0) / (time.monotonic() - start))
"""

GR_HOST = r"""
import resource, sys, time
import numpy as np
from gnuradio import blocks, gr
rate, seconds, which = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
z = (np.random.default_rng(3).standard_normal(2 * (1 << 20)).astype(np.float32) * np.float32(0.5)).view(np.complex64)
tb = gr.top_block()
src = blocks.vector_source_c(z.tolist(), True)
thr = blocks.throttle(gr.sizeof_gr_complex, rate)
if which == "detector":
    from gnuradio import thresh
    mid = thresh.detector(1.86)  # 0.1% of this noise
else:
    mid = blocks.copy(gr.sizeof_gr_complex)
tb.connect(src, thr, mid, blocks.null_sink(gr.sizeof_gr_complex))
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
tb.start()
time.sleep(1.0)  # past the start-up
start, cpu0 = time.monotonic(), cpu()
time.sleep(seconds)
used, wall = cpu() - cpu0, time.monotonic() - start
tb.stop(); tb.wait()
print(used / wall)
"""


class Build:
    def __init__(self, given):
        self.name, _, rest = given.partition("=")
        parts = rest.split(",")
        self.dir = os.path.abspath(parts[0])
        self.env = dict(os.environ)
        self.env.pop("OMP_WAIT_POLICY", None)
        self.env.pop("OMP_NUM_THREADS", None)
        self.lib = os.path.join(self.dir, "src")
        self.saved = len(parts) > 1
        python, gr = os.path.join(self.dir, "python"), os.path.join(self.dir, "gr-thresh/python/thresh/test_modules")
        if len(parts) > 1:
            self.lib = os.path.abspath(parts[1])
            python = os.path.join(os.path.dirname(self.lib), "base-python")
            gr = os.path.join(os.path.dirname(self.lib), "base-gr", "test_modules")
        self.env["LD_LIBRARY_PATH"] = self.lib
        self.env["PYTHONPATH"] = os.pathsep.join([python, gr])
        self.cli = os.path.join(self.dir, "cli", "thresh-detect")


def c_host(tmp):
    """bench/idle_host.c built against this tree's header, linked to whichever libthresh.so.0 runs it."""
    exe = os.path.join(tmp, "idle_host")
    subprocess.run(["cc", "-O2", "-std=c11", "-D_POSIX_C_SOURCE=200809L", "-I", os.path.join(ROOT, "include"),
                    os.path.join(HERE, "idle_host.c"), "-o", exe, "-L", os.path.join(ROOT, "build/dev/src"),
                    "-lthresh"], check=True)
    return exe


def child_cpu(cmd, env, feed=None, seconds=0):
    """Runs cmd; with `feed`, writes PIECE samples of noise into its standard input at RATE for
    `seconds`. Returns the child's CPU seconds per second of its life (from wait4)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE if feed else None, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    if feed:
        k = 0
        while True:
            p.stdin.write(feed)
            p.stdin.flush()
            k += 1
            due = start + k * PIECE / RATE
            if due - start >= seconds:
                break
            time.sleep(max(0.0, due - time.monotonic()))
        p.stdin.close()
        p.stdout.read()
        _, _, usage = os.wait4(p.pid, 0)
        return (usage.ru_utime + usage.ru_stime) / (time.monotonic() - start)
    out = p.stdout.read()
    p.wait()
    return float(out.decode().split()[-1])


def speed(host, builds):
    """Prints the scan's median ms per call, per length and team, for each build."""
    for n in (1 << 20, 1 << 24):
        for team in ("2", None):
            best = {}
            for _ in range(3):
                for b in builds:
                    env = dict(b.env, OMP_NUM_THREADS=team) if team else b.env
                    ms = float(subprocess.run([host, "speed", str(n), "200" if n < 1 << 24 else "40"], env=env,
                                              check=True, capture_output=True, text=True).stdout)
                    best[b.name] = min(best.get(b.name, ms), ms)
            label = f"scan {n >> 20}M/{team or 'dflt'}"
            print(f"{label:15s} " + "   ".join(f"{k} {v:.3f} ms" for k, v in best.items()), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--hosts", default="speed,python,python-2,c,cli,cli-active,gnuradio")
    ap.add_argument("--build", action="append")
    a = ap.parse_args()
    builds = [Build(b) for b in (a.build or ["after=" + os.path.join(ROOT, "build/dev")])]
    import numpy as np
    noise = (np.random.default_rng(3).standard_normal(2 * PIECE).astype(np.float32) * np.float32(0.5)).tobytes()
    s = str(a.seconds)
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"{RATE / 1e6:g} MS/s in pieces of {PIECE} samples for {a.seconds:g} s: CPU seconds per second of stream")
    with tempfile.TemporaryDirectory() as tmp:
        host = c_host(tmp)
        for name in a.hosts.split(","):
            if name == "speed":
                speed(host, builds)
                continue
            row = []
            for b in builds:
                if name in ("python", "python-2"):
                    team = "default" if name == "python" else "2"
                    if team != "default" and b.saved:  # a saved build from before threads=
                        row.append(f"{b.name} -")
                        continue
                    got = child_cpu([sys.executable, "-c", PYTHON_HOST, str(RATE), str(PIECE), s, team], b.env)
                elif name == "c":
                    got = child_cpu([host, "paced", str(RATE), str(PIECE), s], b.env)
                elif name in ("cli", "cli-active"):
                    env = dict(b.env, OMP_WAIT_POLICY="active") if name == "cli-active" else b.env
                    got = child_cpu([b.cli, "-t", "1.86", "-f", "events", "-q", "-o", "/dev/null", "-"], env,
                                    feed=noise, seconds=a.seconds)
                else:
                    det = child_cpu([sys.executable, "-c", GR_HOST, str(RATE), s, "detector"], b.env)
                    copy = child_cpu([sys.executable, "-c", GR_HOST, str(RATE), s, "copy"], b.env)
                    row.append(f"{b.name} {det:.3f} (copy {copy:.3f}, block {det - copy:+.3f})")
                    continue
                row.append(f"{b.name} {got:.3f}")
            print(f"{name:11s} " + "   ".join(row), flush=True)


if __name__ == "__main__":
    main()
