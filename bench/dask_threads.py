#!/usr/bin/env python3
"""thresh.dask.detect beside thresh.detect of the same array, for one or more builds side by
side (say the build before a change and after it).

One array of complex64 noise (--kept of its samples kept, 0.1% unless told) in chunks; per build,
in a process of its own, each of these once a turn (so that a slow spell of a shared machine
hits them alike), the median time over the turns of:

- detect:  thresh.detect() of the whole array (the default team);
- threads: dask.compute(*thresh.dask.detect(x, t)) under dask's threads scheduler;
- floor:   the same graph with each task's detect() replaced by one that returns nothing at
           once: dask's own cost, which no team size changes;
- pool:    detect() of each chunk on min(os.cpu_count(), chunks) Python threads
           (concurrent.futures), each on the team a task gets under the threads scheduler
           (the cores over the tasks at once; threads= for builds that take it, else the
           default team): the library's part;
- local:   the same on a distributed LocalCluster (its default workers and threads), the
           same chunks made on the workers and persisted there first (as from_recording's
           tasks read them there), so that no samples travel, and its floor as above;

and the median over the turns of each figure's ratio to detect's in the same turn (the cluster's
turns time detect again). The builds take turns round by round; the report gives each build's
best round (its fastest detect) and, in brackets, each ratio's range over the rounds.

Usage: /usr/bin/python3 bench/dask_threads.py BUILD [BUILD ...] [--samples N] [--chunk N]
       [--rounds R] [--calls C] [--kept F] [--no-local]
A BUILD is a build directory (its python/ is put on PYTHONPATH) or PYTHON_DIR:LIBRARY_DIR for a
saved build whose library is elsewhere (LD_LIBRARY_PATH).
"""

import argparse
import json
import os
import platform
import subprocess
import sys

CHILD = r"""
import json, math, statistics, sys, time
import numpy as np, dask, dask.array as da
import thresh, thresh.dask
from dask_threads import do_nothing  # by reference, so a worker imports it rather than unpickling it per task
n, chunk, calls, local, kept = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", float(sys.argv[5])
from dask_threads import noise
z = np.empty(n, np.complex64)
for k, at in enumerate(range(0, n, chunk)):
    noise(k, z[at:at + chunk])
t = math.sqrt(-0.5 * math.log(kept))  # |z|^2 of this noise is exponential with mean 0.5
real = thresh.dask._detect_chunk
def floor(f):
    # f with each chunk's task detecting nothing.
    def run():
        thresh.dask._detect_chunk = do_nothing
        try:
            f()
        finally:
            thresh.dask._detect_chunk = real
    return run
def interleaved(methods, out):
    # Each method once a turn, after one untimed call each (pools, page faults): medians in ms,
    # and each method's median ratio to the same turn's detect.
    for f in methods.values():
        f()
    times = {k: [] for k in methods}
    for _ in range(calls):
        for k, f in methods.items():
            s = time.perf_counter(); f(); times[k].append(time.perf_counter() - s)
    for k, v in times.items():
        out[k] = 1e3 * statistics.median(v)
        out[k + "_ratio"] = statistics.median(a / b for a, b in zip(v, times["detect"]))
x = da.from_array(z, chunks=chunk)
import inspect, os
from concurrent.futures import ThreadPoolExecutor
parts = [z[k:k + chunk] for k in range(0, n, chunk)]
cores = os.cpu_count()
# The team each task gets under the threads scheduler: the cores over the tasks at once.
kw = {"threads": max(1, round(cores / min(cores, len(parts))))} if "threads" in inspect.signature(thresh.detect).parameters else {}
out = {"kept": thresh.detect(z, t)[1].size / n}
pool = ThreadPoolExecutor(min(cores, len(parts)))
interleaved({"detect": lambda: thresh.detect(z, t),
             "threads": lambda: dask.compute(*thresh.dask.detect(x, t), scheduler="threads"),
             "floor": floor(lambda: dask.compute(*thresh.dask.detect(x, t), scheduler="threads")),
             "pool": lambda: list(pool.map(lambda p: thresh.detect(p, t, **kw), parts))}, out)
pool.shutdown()
if local:
    import distributed
    with distributed.LocalCluster(dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        # The same chunks made by the workers and kept there, as from_recording's reads are: no
        # samples through the scheduler, none unaligned in a network frame.
        name = "samples-" + dask.base.tokenize(x.name)
        made = {(name, k): (noise, k, len(p)) for k, p in enumerate(parts)}
        xp = client.persist(da.Array(made, name, x.chunks, meta=np.empty(0, z.dtype)))
        distributed.wait(xp)
        cluster_out = {}
        interleaved({"detect": lambda: thresh.detect(z, t),
                     "local": lambda: dask.compute(*thresh.dask.detect(xp, t)),
                     "local_floor": floor(lambda: dask.compute(*thresh.dask.detect(xp, t)))}, cluster_out)
        out.update({k: v for k, v in cluster_out.items() if k.startswith("local")})
        out["local_workers"] = [w["nthreads"] for w in client.scheduler_info()["workers"].values()]
print(json.dumps(out))
"""


def noise(k, out):
    """Chunk k of the noise: complex64 whose |z|^2 is exponential with mean 0.5, into `out` (an
    array, or its length for a new one), the same wherever it is made."""
    import numpy as np
    out = np.empty(out, np.complex64) if isinstance(out, int) else out
    np.random.default_rng([5, k]).standard_normal(out=out.view(np.float32), dtype=np.float32)
    out.view(np.float32)[:] *= np.float32(0.5)
    return out


def do_nothing(*args):
    """A chunk's task that detects nothing: what dask costs without the library."""
    import numpy as np
    return np.empty(0, np.complex64), np.empty(0, np.int64)


def environment(build):
    """PYTHONPATH (the build's python/ and this folder, for noise and do_nothing) and LD_LIBRARY_PATH for
    a build given as DIR or PYTHON_DIR:LIBRARY_DIR."""
    env = dict(os.environ)
    if ":" in build:
        py, lib = build.split(":", 1)
        env["LD_LIBRARY_PATH"] = os.path.abspath(lib)
    else:
        py = os.path.join(build, "python")
    env["PYTHONPATH"] = os.pathsep.join((os.path.abspath(py), os.path.dirname(os.path.abspath(__file__))))
    return env


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--samples", type=int, default=1 << 25)
    ap.add_argument("--chunk", type=int, default=1 << 21)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=9)
    ap.add_argument("--kept", type=float, default=0.001, help="the fraction of samples kept")
    ap.add_argument("--no-local", action="store_true")
    a = ap.parse_args()
    rounds = {b: [] for b in a.builds}
    for _ in range(a.rounds):
        for b in a.builds:
            run = subprocess.run(
                [sys.executable, "-c", CHILD, str(a.samples), str(a.chunk), str(a.calls), "0" if a.no_local else "1",
                 str(a.kept)],
                env=environment(b), capture_output=True, text=True)
            if run.returncode:
                sys.exit(f"dask_threads.py: the run of {b} failed:\n{run.stderr}")
            rounds[b].append(json.loads(run.stdout))
    kept = 100 * rounds[a.builds[0]][0]["kept"]
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores; {a.samples} samples "
          f"in chunks of {a.chunk}, {kept:.2f}% kept; best of {a.rounds} rounds, medians of {a.calls} turns "
          f"[each ratio's range over the rounds]")
    for b, rs in rounds.items():
        r = min(rs, key=lambda r: r["detect"])
        ratio = lambda k: (f"{r[k + '_ratio']:.2f}x [{min(q[k + '_ratio'] for q in rs):.2f}-"
                           f"{max(q[k + '_ratio'] for q in rs):.2f}]")
        line = (f"{b}: detect {r['detect']:.1f} ms, threads scheduler {r['threads']:.1f} ms "
                f"({ratio('threads')}; dask's floor {r['floor']:.1f} ms), "
                f"pool of threads {r['pool']:.1f} ms ({ratio('pool')})")
        if "local" in r:
            line += (f", LocalCluster {r['local']:.1f} ms ({ratio('local')}; its "
                     f"floor {r['local_floor']:.1f} ms; workers' threads {r['local_workers']})")
        print(line)

if __name__ == "__main__":
    main()
