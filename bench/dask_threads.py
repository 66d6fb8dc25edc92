#!/usr/bin/env python3
"""thresh.dask.detect beside thresh.detect of the same array, for one or more builds side by
side (say the build before a change and after it).

One array of complex64 noise (0.1% of its samples kept) in chunks; per build, in a process of
its own, the median time of:

- detect:  thresh.detect() of the whole array (the default team);
- threads: dask.compute(*thresh.dask.detect(x, t)) under dask's threads scheduler;
- floor:   the same graph with each task's detect() replaced by one that returns nothing at
           once: dask's own cost, which no team size changes;
- pool:    detect() of each chunk on os.cpu_count() Python threads (concurrent.futures), each
           on a team of one (threads=1, what a task gets when there are more chunks than
           cores; threads= for builds that take it, else the default team): the library's part;
- local:   the same on a distributed LocalCluster (its default workers and threads), the
           chunks persisted on the workers first, so that no samples travel while timed;

and each dask figure's ratio to detect's. The builds take turns round by round, so that load on
a shared machine hits them alike; the report gives each build's best round.

Usage: /usr/bin/python3 bench/dask_threads.py BUILD [BUILD ...] [--samples N] [--chunk N]
       [--rounds R] [--calls C] [--no-local]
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
import json, statistics, sys, time
import numpy as np, dask, dask.array as da
import thresh, thresh.dask
n, chunk, calls, local = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
z = (np.random.default_rng(5).standard_normal(2 * n).astype(np.float32) * np.float32(0.5)).view(np.complex64)
t = 1.6  # 0.1% of this noise
def median_ms(f):
    f()  # warm: pools, page faults
    times = []
    for _ in range(calls):
        s = time.perf_counter(); f(); times.append(time.perf_counter() - s)
    return 1e3 * statistics.median(times)
x = da.from_array(z, chunks=chunk)
out = {"detect": median_ms(lambda: thresh.detect(z, t)),
       "threads": median_ms(lambda: dask.compute(*thresh.dask.detect(x, t), scheduler="threads"))}
real = thresh.dask._detect_chunk
thresh.dask._detect_chunk = lambda *a: (np.empty(0, np.complex64), np.empty(0, np.int64))
out["floor"] = median_ms(lambda: dask.compute(*thresh.dask.detect(x, t), scheduler="threads"))
thresh.dask._detect_chunk = real
import inspect, os
from concurrent.futures import ThreadPoolExecutor
kw = {"threads": 1} if "threads" in inspect.signature(thresh.detect).parameters else {}
parts = [z[k:k + chunk] for k in range(0, n, chunk)]
with ThreadPoolExecutor(os.cpu_count()) as pool:
    out["pool"] = median_ms(lambda: list(pool.map(lambda p: thresh.detect(p, t, **kw), parts)))
if local:
    import distributed
    with distributed.LocalCluster(dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        xp = client.persist(x)
        distributed.wait(xp)
        out["local"] = median_ms(lambda: dask.compute(*thresh.dask.detect(xp, t)))
        out["local_workers"] = [w["nthreads"] for w in client.scheduler_info()["workers"].values()]
print(json.dumps(out))
"""


def environment(build):
    """PYTHONPATH and LD_LIBRARY_PATH for a build given as DIR or PYTHON_DIR:LIBRARY_DIR."""
    env = dict(os.environ)
    if ":" in build:
        py, lib = build.split(":", 1)
        env["LD_LIBRARY_PATH"] = os.path.abspath(lib)
    else:
        py = os.path.join(build, "python")
    env["PYTHONPATH"] = os.path.abspath(py)
    return env


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--samples", type=int, default=1 << 25)
    ap.add_argument("--chunk", type=int, default=1 << 21)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=9)
    ap.add_argument("--no-local", action="store_true")
    a = ap.parse_args()
    best = {b: None for b in a.builds}
    for _ in range(a.rounds):
        for b in a.builds:
            r = json.loads(subprocess.run(
                [sys.executable, "-c", CHILD, str(a.samples), str(a.chunk), str(a.calls), "0" if a.no_local else "1"],
                env=environment(b), check=True, capture_output=True, text=True).stdout)
            if best[b] is None or r["detect"] < best[b]["detect"]:
                best[b] = r
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores; {a.samples} samples "
          f"in chunks of {a.chunk}, 0.1% kept; best of {a.rounds} rounds, median of {a.calls} calls")
    for b, r in best.items():
        line = (f"{b}: detect {r['detect']:.1f} ms, threads scheduler {r['threads']:.1f} ms "
                f"({r['threads'] / r['detect']:.2f}x; dask's floor {r['floor']:.1f} ms), "
                f"pool of threads {r['pool']:.1f} ms ({r['pool'] / r['detect']:.2f}x)")
        if "local" in r:
            line += (f", LocalCluster {r['local']:.1f} ms ({r['local'] / r['detect']:.2f}x, "
                     f"workers' threads {r['local_workers']})")
        print(line)


if __name__ == "__main__":
    main()
