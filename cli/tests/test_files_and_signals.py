"""thresh-detect against the file system and the process around it: where -o writes and what
it replaces, inputs that shrink while read, file size limits, signals, and the fresh start it
makes for the OpenMP wait policy.
"""
import json
import os
import resource
import shutil
import signal
import socket
import stat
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


# --- -o: what is written in place, what is replaced -------------------------------------------

def test_symlinks_are_followed_and_kept(tmp_path, small):
    # A chain of links, relative and absolute, through another directory: the final target is
    # replaced, every link stays a link.
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "result.csv"
    target.write_text("old\n")
    os.symlink("data/result.csv", tmp_path / "rel")
    os.symlink(tmp_path / "rel", tmp_path / "abs")
    r = run(["-t", 0.5, "-o", tmp_path / "abs", small])
    assert r.returncode == 0, r.stderr
    assert os.readlink(tmp_path / "abs") == str(tmp_path / "rel")
    assert os.readlink(tmp_path / "rel") == "data/result.csv"
    assert target.read_bytes() == csv_of_ones(100)
    assert sorted(p.name for p in (tmp_path / "data").iterdir()) == ["result.csv"]


def test_dangling_symlink_creates_its_target(tmp_path, small):
    os.symlink("made.csv", tmp_path / "link")
    r = run(["-t", 0.5, "-o", tmp_path / "link", small])
    assert r.returncode == 0, r.stderr
    assert os.path.islink(tmp_path / "link")
    assert (tmp_path / "made.csv").read_bytes() == csv_of_ones(100)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_replaced_output_keeps_its_mode(tmp_path, small, mode):
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    out.chmod(mode)
    r = run(["-t", 0.5, "-o", out, small])
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == csv_of_ones(100)
    assert stat.S_IMODE(out.stat().st_mode) == mode


def test_replaced_output_keeps_its_owner(tmp_path, small):
    if os.geteuid() != 0:
        pytest.skip("only root can give a file to another owner")
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    os.chown(out, 12345, 23456)
    r = run(["-t", 0.5, "-o", out, small])
    assert r.returncode == 0, r.stderr
    st = out.stat()
    assert (st.st_uid, st.st_gid) == (12345, 23456) and out.read_bytes() == csv_of_ones(100)


def descriptor_paths(tmp_path):
    # /dev/stdout itself only when a regression could not replace it for real (not as root);
    # a link of our own to /proc/self/fd/1 is the same thing.
    os.symlink("/proc/self/fd/1", tmp_path / "my-stdout")
    paths = ["/proc/self/fd/1", "/dev/fd/1", str(tmp_path / "my-stdout")]
    if os.geteuid() != 0:
        paths.append("/dev/stdout")
    return paths


@pytest.mark.parametrize("append", [False, True])
def test_descriptor_paths_write_to_the_descriptor(tmp_path, small, append):
    for i, path in enumerate(descriptor_paths(tmp_path)):
        res = tmp_path / f"res{i}.csv"
        res.write_bytes(b"before\n" if append else b"")
        with open(res, "ab" if append else "wb") as f:
            r = run(["-t", 0.5, "-o", path, small], stdout=f, stderr=subprocess.PIPE, capture_output=False)
        assert r.returncode == 0, (path, r.stderr)
        assert res.read_bytes() == (b"before\n" if append else b"") + csv_of_ones(100), path
    assert os.readlink(tmp_path / "my-stdout") == "/proc/self/fd/1"
    assert [p.name for p in tmp_path.iterdir() if "partial" in p.name] == []


def test_descriptor_path_to_a_pipe(tmp_path, small):
    r = run(["-t", 0.5, "-o", "/dev/fd/1", small])
    assert r.returncode == 0, r.stderr
    assert r.stdout == csv_of_ones(100)


def test_closed_descriptor_is_an_output_error(tmp_path, small):
    r = run(["-t", 0.5, "-o", "/proc/self/fd/9", small])
    assert r.returncode == 1
    one_line_error(r, "output /proc/self/fd/9")
    assert list(tmp_path.iterdir()) == [small]


def test_fifo_and_socket_are_never_replaced(tmp_path, small):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command("-t", 0.5, "-o", fifo, small), stderr=subprocess.PIPE)
    with open(fifo, "rb") as f:
        got = f.read()
    assert p.wait(timeout=60) == 0 and got == csv_of_ones(100)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    sock_path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(sock_path))
        r = run(["-t", 0.5, "-o", sock_path, small])
    assert r.returncode == 1
    one_line_error(r, f"output {sock_path}")
    assert stat.S_ISSOCK(os.lstat(sock_path).st_mode)


@pytest.mark.parametrize("length", [240, 241, 250, 255])
def test_long_output_names(tmp_path, small, length):
    out = tmp_path / ("n" * (length - 4) + ".csv")
    out_new = tmp_path / ("m" * (length - 4) + ".csv")
    out.write_text("old\n")
    for o in (out, out_new):
        r = run(["-t", 0.5, "-o", o, small])
        assert r.returncode == 0, r.stderr
        assert o.read_bytes() == csv_of_ones(100)
    assert sorted(tmp_path.iterdir()) == sorted([small, out, out_new])


def test_name_past_name_max_is_an_output_error(tmp_path, small):
    r = run(["-t", 0.5, "-o", tmp_path / ("n" * 256), small])
    assert r.returncode == 1
    one_line_error(r, "output")
    assert list(tmp_path.iterdir()) == [small]


@pytest.mark.parametrize("name,status,message", [
    ("", 2, "-o"),
    ("{d}/", 1, "directory"),
    ("{d}/missing/", 1, "output"),
    ("{d}/missing/out.csv", 1, "output"),
])
def test_bad_output_names_fail_before_reading(tmp_path, name, status, message):
    # Standard input stays open and silent: a tool that read before failing would never end.
    p = subprocess.Popen(command("-t", 0.5, "-o", name.format(d=tmp_path), "-"), stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        status_got = p.wait(timeout=60)
    finally:
        p.kill()
        p.stdin.close()
    err = p.stderr.read().decode()
    p.stderr.close()
    assert status_got == status, err
    assert err.count("\n") == 1 and message in err, err
    assert list(tmp_path.iterdir()) == []


def test_standard_output_onto_the_input_is_refused(tmp_path):
    f = ones(tmp_path / "in.cf32", 100)
    before = f.read_bytes()
    with open(f, "ab") as out:
        r = run(["-t", 0.5, f], stdout=out, stderr=subprocess.PIPE, capture_output=False)
    assert r.returncode == 2
    one_line_error(r, "never writes over")
    assert f.read_bytes() == before


# --- inputs that shrink while they are read ---------------------------------------------------

# Bytes cut from the end of a recording of two spans and 1000 samples: within the last page
# (part of a sample, one sample, many), and a page or more.
@pytest.mark.parametrize("cut", [2, 8, 3000, PAGE, (1 << 20) + 2])
def test_input_that_shrinks_after_mapping_is_an_input_error(tmp_path, cut):
    # The first span keeps every sample, so its rows fill the FIFO and the tool waits in write()
    # while its reader maps the spans after it; the file is cut once the last span is mapped.
    n = 2 * SPAN + 1000
    s = np.zeros((n, 2), dtype="<f4")
    s[:SPAN] = 1
    s[2 * SPAN:] = (2, 3)
    f = tmp_path / "shrinks.cf32"
    s.tofile(f)
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command("-t", 0.5, "-j", 2, "-o", fifo, f), stderr=subprocess.PIPE)
    try:
        with open(fifo, "rb") as out:
            last = 2 * SPAN * 8

            def last_span_mapped():
                try:
                    with open(f"/proc/{p.pid}/maps") as m:
                        return any(line.rstrip().endswith(str(f)) and int(line.split()[2], 16) == last
                                   for line in m)
                except FileNotFoundError:
                    return False
            wait_for(last_span_mapped, "the last span to be mapped")
            os.truncate(f, n * 8 - cut)
            got = out.read()
        status = p.wait(timeout=60)
    finally:
        p.kill()
    err = p.stderr.read().decode()
    assert status == 1, err
    assert err.count("\n") == 1 and f"{f} shrank while being read" in err, err
    # Whatever was written before the error holds only samples that exist.
    rows = got.decode().splitlines()
    assert all(row == f"{i},1,1" for i, row in enumerate(rows[1:])) and len(rows) <= SPAN + 1


def test_input_shrunk_before_reading_is_read_as_it_is(tmp_path):
    # Cut before the tool opens it, a file is just a shorter file.
    f = ones(tmp_path / "in.cf32", 1000)
    os.truncate(f, 8 * 999)
    r = run(["-t", 0.5, f])
    assert r.returncode == 0 and r.stdout == csv_of_ones(999)


# --- file size limits -------------------------------------------------------------------------

def test_file_size_limit_is_an_output_error(tmp_path):
    f = ones(tmp_path / "in.cf32", 100000)
    out = tmp_path / "out.csv"

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, resource.RLIM_INFINITY))
    r = run(["-t", 0.5, "-o", out, f], preexec_fn=limit)
    assert r.returncode == 1, r
    one_line_error(r, f"output {out}", "File too large")
    assert sorted(tmp_path.iterdir()) == [f]


# --- signals and closed outputs ---------------------------------------------------------------

# SIGINT and SIGTERM complete the output instead: see test_live.py.
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT, signal.SIGXCPU])
def test_signals_remove_the_temporary_output(tmp_path, sig):
    out = tmp_path / "out.csv"
    no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    p = subprocess.Popen(command("-t", 0.5, "-o", out, "-"), stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=no_core)
    try:
        p.stdin.write(b"\0" * 8000)
        p.stdin.flush()
        wait_for(lambda: any(tmp_path.iterdir()), "the temporary output")
        p.send_signal(sig)
        status = p.wait(timeout=60)
    finally:
        p.kill()
        p.stdin.close()
        p.stderr.close()
    assert status == -sig
    assert list(tmp_path.iterdir()) == []


# --- a stop ends every wait -------------------------------------------------------------------

def wchan(p):
    """What the process's main thread waits in, as the kernel names it ("" when it hides it)."""
    try:
        with open(f"/proc/{p.pid}/wchan") as f:
            w = f.read().strip()
    except OSError:
        return ""
    return "" if w == "0" else w


def wait_in(p, where, what):
    """Waits until the main thread waits in a kernel function whose name holds one of `where`; where
    the kernel never names one (it shows 0, as for a running thread), 0.5 s."""
    start = time.monotonic()
    named = False
    while not any(w in wchan(p) for w in where):
        if p.poll() is not None:
            pytest.fail(f"ended ({p.returncode}) before {what}")
        named = named or wchan(p) != ""
        if not named and time.monotonic() - start > 0.5:
            return
        if time.monotonic() - start > 30:
            pytest.fail(f"gave up waiting for {what}: waits in {wchan(p)}")
        time.sleep(0.005)


def finish_within(p, seconds, what):
    """The process's status, communicated within `seconds` of now, and its output."""
    start = time.monotonic()
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"{what}: still running {seconds} s after the signal")
    return p.returncode, out, err, time.monotonic() - start


EMPTY_SIGMF = {"global": {"core:datatype": "cf32_le", "core:version": "1.0.0"},
               "captures": [{"core:sample_start": 0}], "annotations": []}


# Each wait a first SIGINT or SIGTERM must end at once, with the output a stop before the first
# sample gives: (name, options, the input, what the main thread waits in).
FIFO_OPEN = ("wait_for_partner", "fifo_open")
STOP_WAITS = [
    ("FIFO input without a writer", ["-t", 0.5], "fifo", FIFO_OPEN),
    ("FIFO input without a writer, sigmf", ["-t", 0.5, "-f", "sigmf"], "fifo", FIFO_OPEN),
    ("FIFO input without a writer, events", ["-t", 0.5, "-f", "events"], "fifo", FIFO_OPEN),
    ("silent pipe", ["-t", 0.5], "pipe", ()),
    ("silent pipe, the floor still unmeasured", ["--snr-db", 3, "-f", "sigmf"], "pipe", ()),
    ("silent pipe, the first floor window unmeasured", ["--pfa", 1e-3, "-f", "events"], "pipe", ()),
]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("to_file", [False, True])
@pytest.mark.parametrize("name,args,source,where", STOP_WAITS, ids=[w[0] for w in STOP_WAITS])
def test_stop_while_waiting_for_input(tmp_path, name, args, source, where, to_file, sig):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "found"
    cmd = command("-q", *args, *(["-o", out] if to_file else []), fifo if source == "fifo" else "-")
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if where:
            wait_in(p, where, "the wait for a writer")
        else:
            time.sleep(0.5)
        p.send_signal(sig)
        status, got, err, _ = finish_within(p, 3, name)
    finally:
        p.kill()
    assert status == 0, err
    assert err.decode().splitlines()[-1] == \
        f"thresh-detect: interrupted by {signal.Signals(sig).name} after 0 samples; the output holds what they gave"
    if to_file:
        assert got == b"" and sorted(f.name for f in tmp_path.iterdir()) == ["found", "in.fifo"]
        got = out.read_bytes()
    fmt = args[args.index("-f") + 1] if "-f" in args else "csv"
    if fmt == "sigmf":
        assert json.loads(got) == EMPTY_SIGMF
    else:
        assert got == {"csv": b"sample,x,y\n", "events": b""}[fmt]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_while_the_output_fifo_has_no_reader(tmp_path, small, sig):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command("-t", 0.5, "-o", fifo, small), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_in(p, FIFO_OPEN, "the wait for a reader")
        p.send_signal(sig)
        status, _, err, _ = finish_within(p, 3, "-o FIFO without a reader")
    finally:
        p.kill()
    assert status == 0, err
    assert err.decode() == (f"thresh-detect: interrupted by {signal.Signals(sig).name} while output {fifo} had no "
                            "reader; nothing was written\n")
    assert sorted(tmp_path.iterdir()) == sorted([small, fifo])


@pytest.mark.parametrize("to", ["fifo", "stdout"])
def test_stop_while_the_reader_takes_nothing(tmp_path, to):
    # The output's reader holds it open and never reads: once stopped, the tool waits a second for
    # it, then gives up on the rest with an output error.
    f = ones(tmp_path / "in.cf32", 1 << 20)
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR)  # a reader that never reads
    try:
        p = subprocess.Popen(command("-t", 0.5, *(["-o", fifo] if to == "fifo" else []), f),
                             stdout=subprocess.PIPE if to == "stdout" else subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        try:
            wait_in(p, ("pipe_write", "wait_writable"), "a write to the full pipe")
            p.send_signal(signal.SIGTERM)
            start = time.monotonic()
            deadline = start + 5
            while p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            elapsed = time.monotonic() - start
            status = p.poll()
        finally:
            p.kill()
            err = p.stderr.read().decode()
            p.stderr.close()
            if p.stdout:
                p.stdout.close()
            p.wait()
    finally:
        os.close(held)
    assert status == 1 and elapsed < 3, (status, elapsed, err)
    name = f"output {fifo}" if to == "fifo" else "standard output"
    assert err == f"thresh-detect: cannot complete {name}: it took nothing for 1 s after the stop\n"


def test_stop_while_a_slow_reader_still_reads(tmp_path):
    # A reader that takes a little at a time is not given up on: the output is completed for it.
    n = 100000
    f = ones(tmp_path / "in.cf32", n)
    p = subprocess.Popen(command("-t", 0.5, f), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = b""
    try:
        wait_in(p, ("pipe_write", "wait_writable"), "a write to the full pipe")
        p.send_signal(signal.SIGTERM)
        while chunk := p.stdout.read1(1 << 15):
            got += chunk
            time.sleep(0.01)
        status, _, err, _ = finish_within(p, 10, "a stop with a slow reader")
    finally:
        p.kill()
    assert status == 0, err
    assert got == csv_of_ones(n)
    assert f"interrupted by SIGTERM after {n} samples".encode() in err


def test_stop_during_the_fresh_start_is_kept(tmp_path):
    # SIGINT just after the fresh start's exec, before its handlers can be installed: held pending
    # across the exec, it stops the new program, which never waits for the FIFO's writer.
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(command("-q", "-t", 0.5, fifo), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=environment_without_wait_policy())
    try:
        def restarted():
            try:
                with open(f"/proc/{p.pid}/environ", "rb") as e:
                    return b"OMP_WAIT_POLICY=passive\0" in e.read()
            except OSError:
                return False
        wait_for(restarted, "the fresh start", timeout=30)
        p.send_signal(signal.SIGINT)
        status, out, err, _ = finish_within(p, 3, "a stop during the fresh start")
    finally:
        p.kill()
    assert status == 0, err
    assert out == b"sample,x,y\n" and b"interrupted by SIGINT after 0 samples" in err


@pytest.mark.parametrize("delay_ms", [0, 1, 2, 3, 5, 8, 13, 21, 34])
def test_stop_at_any_moment_of_the_start(tmp_path, delay_ms):
    # Before the first handler is installed a SIGINT can only kill; from then on, through the
    # fresh start, it stops the run, which ends at once with its empty output.
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "found.csv"
    p = subprocess.Popen(command("-q", "-t", 0.5, "-o", out, fifo), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=environment_without_wait_policy())
    try:
        time.sleep(delay_ms / 1000)
        p.send_signal(signal.SIGINT)
        status, _, err, _ = finish_within(p, 3, f"SIGINT {delay_ms} ms after the start")
    finally:
        p.kill()
    assert status in (0, -signal.SIGINT), err
    assert sorted(f.name for f in tmp_path.iterdir()) == (["found.csv", "in.fifo"] if status == 0 else ["in.fifo"])
    if status == 0:
        assert out.read_bytes() == b"sample,x,y\n"


@pytest.mark.parametrize("held", [False, True])
def test_second_stop_while_waiting_ends_at_once(tmp_path, held):
    # Two stops while the FIFO has no writer: sent together (the tool held stopped in between) the
    # second kills it, leaving no output; sent one after the other, the first may already have
    # ended the run, with its whole output.
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "found.csv"
    p = subprocess.Popen(command("-q", "-t", 0.5, "-o", out, fifo), stderr=subprocess.PIPE)
    try:
        wait_in(p, FIFO_OPEN, "the wait for a writer")
        if held:
            p.send_signal(signal.SIGSTOP)
        p.send_signal(signal.SIGINT)
        p.send_signal(signal.SIGTERM)
        if held:
            p.send_signal(signal.SIGCONT)
        status, _, err, _ = finish_within(p, 3, "two stops")
    finally:
        p.kill()
    killed = (-signal.SIGINT, -signal.SIGTERM)
    assert status in (killed if held else (0, *killed)), err
    left = sorted(f.name for f in tmp_path.iterdir())
    assert left == (["found.csv", "in.fifo"] if status == 0 else ["in.fifo"])
    if status == 0:
        assert out.read_bytes() == b"sample,x,y\n"


def test_reader_closing_the_pipe_ends_quietly(tmp_path):
    f = ones(tmp_path / "in.cf32", 1 << 20)
    p = subprocess.Popen(command("-t", 0.5, f), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline() == b"sample,x,y\n"
    p.stdout.close()
    assert p.wait(timeout=60) == -signal.SIGPIPE
    assert p.stderr.read() == b""
    p.stderr.close()


def test_closed_standard_output_is_an_output_error(tmp_path, small):
    r = run(["-t", 0.5, small], preexec_fn=lambda: os.close(1))
    assert r.returncode == 1
    one_line_error(r, "standard output")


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
    (["-t", 0.5, "-o", "", "{small}"], 1),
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


def sanitizer_build():
    """True when the program carries a sanitizer's runtime, which valgrind and qemu cannot host."""
    with open(shutil.which(BIN) or BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def test_started_under_valgrind(tmp_path, small):
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    if sanitizer_build():
        pytest.skip("a sanitizer build does not run under valgrind")
    r = subprocess.run(["valgrind", "-q", "--error-exitcode=99", *command("-t", 0.5, "-j", 1, small)],
                       capture_output=True, env=environment_without_wait_policy(), timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout == csv_of_ones(100)


def test_started_under_qemu_stays_emulated(tmp_path, small):
    # A fresh start through /proc/self/exe would run the program natively, out of the emulator.
    qemu = shutil.which("qemu-" + os.uname().machine)
    if qemu is None or shutil.which("strace") is None:
        pytest.skip("qemu user emulation for this machine, or strace, is not installed")
    if sanitizer_build():
        pytest.skip("a sanitizer build does not run under qemu")
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, qemu, *command("-t", 0.5, small)],
                       capture_output=True, env=environment_without_wait_policy(), timeout=300)
    if r.returncode != 0 and b"ptrace" in r.stderr:
        pytest.skip("tracing is not permitted here")
    assert r.returncode == 0, r.stderr
    assert r.stdout == csv_of_ones(100)
    calls = [line for line in trace.read_text().splitlines() if "execve(" in line and "= 0" in line]
    assert len(calls) == 1, calls
