"""thresh in processes forked after a parallel call.

The parent's calls run on a team of OpenMP threads, which a forked child does not
have; multiprocessing's "fork" context (Linux's default before Python 3.14) must
still get the parent's bytes, in a pool's workers and in a child's own child,
with no thread started there, and never hang: a child that does not answer in
time fails the test and is killed.
"""

import hashlib
import multiprocessing
import os

import numpy as np
import pytest

import thresh

N = thresh.BLOCK_LEN
TIMEOUT = 120  # seconds; a process's calls take well under one

# Module-level, so forked children inherit the samples instead of unpickling them.
_rng = np.random.default_rng(2029)
SAMPLES = (_rng.standard_normal(2 * N + 5, dtype=np.float32)
           + 1j * _rng.standard_normal(2 * N + 5, dtype=np.float32)).astype(np.complex64)


def team_size():
    """Threads the parent's calls run on: OMP_NUM_THREADS, else the CPUs this process may use."""
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(first) if first.isdigit() else len(os.sched_getaffinity(0))


pytestmark = [
    pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork() here"),
    pytest.mark.skipif(team_size() < 2, reason="one OpenMP thread: the parent never starts a team"),
    # Python 3.12 and later warn about fork() in a process with threads, which is the case under test.
    pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning"),
]


def thread_count():
    return len(os.listdir("/proc/self/task"))


def digests(_=None):
    """Each call's result in this process, as (name, count, digest of dtype and bytes)."""
    out = []
    for name, (values, indices) in (("thresh", thresh.thresh(SAMPLES[:N], 1.5)),
                                    ("thresh2", thresh.thresh2(SAMPLES[5:N + 5], 1.5)),
                                    ("detect", thresh.detect(SAMPLES, 1.5, first=7))):
        h = hashlib.sha256(f"{values.dtype}/{indices.dtype}".encode())
        h.update(values.tobytes())
        h.update(indices.tobytes())
        out.append((name, len(indices), h.hexdigest()))
    return out


def in_child(conn, forks_left):
    """Sends this process's digests, the threads its calls started and, while
    forks_left > 0, the same from a child of its own."""
    before = thread_count()
    report = {"digests": digests(), "threads started": thread_count() - before}
    if forks_left:
        report["child"] = run_child(forks_left - 1)
    conn.send(report)
    conn.close()


def run_child(forks_left):
    """The report of a forked child, or "hung" when it sends none in time."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)
    child = ctx.Process(target=in_child, args=(sender, forks_left))
    child.start()
    sender.close()
    try:
        return receiver.recv() if receiver.poll(TIMEOUT) else "hung"
    finally:
        child.join(TIMEOUT)
        if child.is_alive():
            child.kill()
            child.join()


def test_pool_workers_after_a_parallel_call():
    want = digests()  # runs on the parent's team
    assert min(count for _, count, _ in want) > 1000
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map_async(digests, range(4)).get(TIMEOUT)  # raises TimeoutError if a worker hangs
    assert got == [want] * 4


def test_child_and_grandchild_after_a_parallel_call():
    want = digests()
    child = {"digests": want, "threads started": 0}
    assert run_child(1) == dict(child, child=child)
    assert digests() == want  # and the parent's team still works
