#!/usr/bin/env python3
"""Latency of thresh-detect on a live pipe: a writer paces cf32 samples at RATE in writes of
PERIOD seconds, with a short burst every BURST_EVERY seconds, and the time from the write holding
a burst's last sample to the burst's line on standard output is measured, for csv and events.

    bench/cli_latency.py build/dev/cli/thresh-detect [seconds]
"""
import os
import select
import subprocess
import sys
import threading
import time

import numpy as np

RATE = 2.4e6
PERIOD = 0.020
BURST_EVERY = 0.5
BURST = 200


def measure(binary, fmt, seconds):
    per_write = int(RATE * PERIOD)
    writes = int(seconds / PERIOD)
    every = int(BURST_EVERY / PERIOD)
    noise = (np.random.default_rng(1).standard_normal((per_write, 2)) * 0.01).astype("<f4")
    burst = noise.copy()
    burst[per_write // 2:per_write // 2 + BURST] = (0.5, 0.5)
    p = subprocess.Popen([binary, "-t", "0.5", "-f", fmt, "-q", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, bufsize=0)
    written = {}  # first sample of a burst -> when the write holding it ended

    def feed():
        t0 = time.monotonic()
        for k in range(writes):
            chunk = burst if k % every == 0 else noise
            p.stdin.write(chunk.tobytes())
            if k % every == 0:
                written[k * per_write + per_write // 2] = time.monotonic()
            time.sleep(max(0.0, t0 + (k + 1) * PERIOD - time.monotonic()))
        p.stdin.close()

    writer = threading.Thread(target=feed)
    writer.start()
    seen, pending = {}, b""
    while True:
        ready = select.select([p.stdout], [], [], 1.0)[0]
        if not ready:
            continue
        chunk = os.read(p.stdout.fileno(), 1 << 16)
        now = time.monotonic()
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if fmt == "events":
                start = int(line.split(b'"start":')[1].split(b",")[0])
                seen.setdefault(start, now)
            elif line[0:1].isdigit():  # a burst is whole once its last row is out
                seen.setdefault(int(line.split(b",")[0]) - BURST + 1, now)
    writer.join()
    p.wait()
    lat = sorted(seen[s] - written[s] for s in written if s in seen)
    missing = sum(s not in seen for s in written)
    return lat, missing


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    for fmt in ("csv", "events"):
        lat, missing = measure(binary, fmt, seconds)
        print(f"{fmt:7s} bursts {len(lat)} missing {missing}  latency median {np.median(lat) * 1e3:.1f} ms  "
              f"max {max(lat) * 1e3:.1f} ms  (target 300 ms)")


if __name__ == "__main__":
    main()
