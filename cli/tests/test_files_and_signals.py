"""thresh-detect against the file system and the process around it: where -o writes and what
it replaces, inputs that shrink while read, file size limits, signals, and the fresh start it
makes for the OpenMP wait policy.
"""
import os
import shutil
import subprocess
import time

import numpy as np
import pytest

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
SPAN = 2 << 20  # samples the tool hands the library per call
PAGE = os.sysconf("SC_PAGE_SIZE")


def command(*args):
    return [BIN, *map(str, args)]


def run(args, **kw):
    kw.setdefault("capture_output", True)
    return subprocess.run(command(*args), timeout=120, **kw)


def wait_for(cond, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.002)


def ones(path, n):
    np.ones((n, 2), dtype="<f4").tofile(path)
    return path


def csv_of_ones(n):
    return ("sample,x,y\n" + "".join(f"{i},1,1\n" for i in range(n))).encode()


def one_line_error(r, *parts):
    err = r.stderr.decode()
    assert err.count("\n") == 1 and err.startswith("thresh-detect: "), err
    for p in parts:
        assert p in err, err
    return err


@pytest.fixture
def small(tmp_path):
    return ones(tmp_path / "in.cf32", 100)


# --- the fresh start for OMP_WAIT_POLICY ------------------------------------------------------

def environment_without_wait_policy():
    env = dict(os.environ)
    env.pop("OMP_WAIT_POLICY", None)
    return env


# A run that will scan starts afresh before it opens a file (a FIFO opened twice could lose
# data), so a missing input is found after the fresh start.
@pytest.mark.parametrize("args,starts", [
    (["--help"], 1),
    (["--version"], 1),
    (["-t", "abc", "{small}"], 1),
    (["-t", 0.5, "-f", "sigmf", "--gap=-1", "{small}"], 1),
    (["demo", "{d}/demo"], 1),
    (["-t", 0.5, "{d}/missing.cf32"], 2),
    (["-t", 0.5, "{small}"], 2),
])
def test_fresh_start_only_for_a_scan(tmp_path, small, args, starts):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = tmp_path / "trace"
    args = [str(a).format(d=tmp_path, small=small) for a in args]
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, *command(*args)],
                       capture_output=True, env=environment_without_wait_policy(), timeout=120)
    if r.returncode != 0 and b"ptrace" in r.stderr:
        pytest.skip("tracing is not permitted here")
    calls = [line for line in trace.read_text().splitlines() if "execve(" in line and "= 0" in line]
    assert len(calls) == starts, calls


def test_fifo_input_is_read_whole_across_the_fresh_start(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command("-t", 0.5, fifo), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=environment_without_wait_policy())
    with open(fifo, "wb") as f:
        f.write(np.ones((100000, 2), dtype="<f4").tobytes())
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert out == csv_of_ones(100000)


def interpreter(path):
    """The program interpreter an ELF executable names, or None."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return None
    word = lambda at, size: int.from_bytes(data[at:at + size], "little")
    phoff, phentsize, phnum = word(32, 8), word(54, 2), word(56, 2)
    for i in range(phnum):
        ph = phoff + i * phentsize
        if word(ph, 4) == 3:  # PT_INTERP
            return data[word(ph + 8, 8):word(ph + 8, 8) + word(ph + 32, 8)].rstrip(b"\0").decode()
    return None


def test_started_through_the_loader(tmp_path, small):
    loader = interpreter(shutil.which(BIN) or BIN)
    if loader is None or not os.path.exists(loader):
        pytest.skip("not a dynamically linked ELF program")
    env = environment_without_wait_policy()
    for args, want in [(["-t", 0.5, small], csv_of_ones(100)), (["--version"], b"thresh-detect ")]:
        r = subprocess.run([loader, *command(*args)], capture_output=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(want)


def test_started_under_valgrind(tmp_path, small):
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    r = subprocess.run(["valgrind", "-q", "--error-exitcode=99", *command("-t", 0.5, "-j", 1, small)],
                       capture_output=True, env=environment_without_wait_policy(), timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout == csv_of_ones(100)


def test_started_under_qemu_stays_emulated(tmp_path, small):
    # A fresh start through /proc/self/exe would run the program natively, out of the emulator.
    qemu = shutil.which("qemu-" + os.uname().machine)
    if qemu is None or shutil.which("strace") is None:
        pytest.skip("qemu user emulation for this machine, or strace, is not installed")
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, qemu, *command("-t", 0.5, small)],
                       capture_output=True, env=environment_without_wait_policy(), timeout=300)
    if r.returncode != 0 and b"ptrace" in r.stderr:
        pytest.skip("tracing is not permitted here")
    assert r.returncode == 0, r.stderr
    assert r.stdout == csv_of_ones(100)
    calls = [line for line in trace.read_text().splitlines() if "execve(" in line and "= 0" in line]
    assert len(calls) == 1, calls
