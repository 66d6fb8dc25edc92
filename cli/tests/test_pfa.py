"""thresh-detect --pfa and --false-alarms: each floor window's threshold from the noise floor,
checked against a numpy model of the floor rule; bursts found and noise kept at the asked rate;
the same bytes from a file and from a pipe fed in random pieces; the usage errors.
"""
import json
import math
import os
import random
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
WINDOW = 1 << 20
GROUP, MEASURED = 4096, 256  # samples numbered s with s mod 4096 < 256 are measured


def run(args, stdin=None):
    return subprocess.run([BIN, *map(str, args)], input=stdin, capture_output=True, timeout=300)


def noise(rng, n, power):
    """Complex Gaussian noise of mean power `power`, as (n, 2) float32."""
    return (rng.standard_normal((n, 2)) * math.sqrt(power / 2)).astype(np.float32)


def powers(s):
    """|z|^2 in float32 as the library computes it: two rounded products, one rounded sum."""
    x, y = s[:, 0], s[:, 1]
    return (x * x) + (y * y)


def model_thresholds(s, pfa, window, first=0):
    """Each floor window's (floor, threshold) by the documented rule, in numpy: the reference."""
    p = powers(s)
    numbers = np.arange(first, first + len(s), dtype=np.uint64)
    windows = numbers // np.uint64(window)
    estimates = {}
    for k in np.unique(windows):
        sel = (windows == k) & (numbers % np.uint64(GROUP) < np.uint64(MEASURED))
        v = np.sort(p[sel][np.isfinite(p[sel])])
        if len(v):
            estimates[int(k)] = np.float32(float(v[(len(v) - 1) // 2]) / math.log(2))
    out = {}
    first_estimate = estimates[min(estimates)] if estimates else None
    for k in np.unique(windows):
        k = int(k)
        prior = [estimates[j] for j in (k - 3, k - 2, k - 1) if j in estimates]
        if prior:
            floor = sorted(prior)[(len(prior) - 1) // 2]
        else:
            before = [j for j in estimates if j < k]
            floor = estimates[max(before)] if before else first_estimate
        t2 = np.float32(float(floor) * -math.log(pfa))
        t = np.float32(math.sqrt(t2))
        while t * t < t2:  # the smallest float whose rounded square reaches t2
            t = np.nextafter(t, np.float32(np.inf))
        while np.nextafter(t, np.float32(0)) * np.nextafter(t, np.float32(0)) >= t2:
            t = np.nextafter(t, np.float32(0))
        out[k] = (floor, t)
    return windows, out


def model_kept(s, pfa, window):
    windows, table = model_thresholds(s, pfa, window)
    t = np.array([table[int(k)][1] for k in windows], np.float32)
    return np.flatnonzero(powers(s) > t * t), table


def kept_of_csv(text):
    rows = text.decode().splitlines()[1:]
    return np.array([int(r.split(",")[0]) for r in rows], np.int64)


@pytest.fixture(scope="module")
def stepped(tmp_path_factory):
    """2^22 samples of noise whose power steps by +10 dB midway, with bursts 15 dB above it."""
    rng = np.random.default_rng(20270104)
    n = 1 << 22
    s = np.concatenate([noise(rng, n // 2, 1e-3), noise(rng, n // 2, 1e-2)])
    bursts = []
    for start in range(300_000, n - 10_000, 400_000):
        length = int(rng.integers(50, 400))
        n0 = 1e-3 if start < n // 2 else 1e-2
        amp = math.sqrt(n0 * 10 ** 1.5)
        phase = rng.uniform(0, 2 * math.pi, length)
        s[start:start + length, 0] = (amp * np.cos(phase)).astype(np.float32)
        s[start:start + length, 1] = (amp * np.sin(phase)).astype(np.float32)
        bursts.append((start, length))
    path = tmp_path_factory.mktemp("pfa") / "stepped.cf32"
    s.tofile(path)
    return {"samples": s, "path": path, "bursts": bursts}


def test_kept_samples_are_the_models(stepped):
    """csv: exactly the samples above their own floor window's threshold, by the numpy model."""
    got = run(["--pfa", 1e-3, stepped["path"]])
    assert got.returncode == 0, got.stderr
    want, table = model_kept(stepped["samples"], 1e-3, WINDOW)
    np.testing.assert_array_equal(kept_of_csv(got.stdout), want)
    floor, t = table[0]
    assert f"noise floor {json.dumps(float(floor))}" in got.stderr.decode()
    assert f"threshold {str(np.float32(t))}, for a false-alarm probability of 0.001 per sample" in got.stderr.decode()


def test_bursts_found_and_noise_kept_near_pfa(stepped):
    """Every burst 15 dB above its floor is one run; the noise kept outside the windows where the
    step moves the floor is within 5 binomial standard deviations of P per sample."""
    s, pfa = stepped["samples"], 1e-3
    got = run(["--pfa", pfa, "-f", "events", "--gap", 600, stepped["path"]])
    assert got.returncode == 0, got.stderr
    events = [json.loads(line) for line in got.stdout.decode().splitlines()]
    for start, length in stepped["bursts"]:
        assert any(e["start"] <= start and start + length <= e["start"] + e["length"] for e in events), start
    kept = kept_of_csv(run(["--pfa", pfa, stepped["path"]]).stdout)
    noise_only = np.ones(len(s), bool)
    for start, length in stepped["bursts"]:
        noise_only[start:start + length] = False
    step = len(s) // 2 // WINDOW
    noise_only[step * WINDOW:(step + 3) * WINDOW] = False  # the floor catches up by window j+3
    n = int(noise_only.sum())
    k = int(noise_only[kept].sum())
    assert abs(k - n * pfa) <= 5 * math.sqrt(n * pfa * (1 - pfa)), (k, n * pfa)
    # Each event carries its window's threshold and floor, in dB.
    windows, table = model_thresholds(s, pfa, WINDOW)
    for e in events:
        floor, t = table[e["start"] // WINDOW]
        assert e["floor_db"] == pytest.approx(10 * math.log10(floor), abs=1e-9)
        assert e["threshold_db"] == pytest.approx(20 * math.log10(t), abs=1e-9)


def feed_in_pieces(args, data, seed):
    """thresh-detect reading `data` from a pipe written in random piece sizes."""
    p = subprocess.Popen([BIN, *map(str, args), "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    rng = random.Random(seed)

    def write():
        at = 0
        while at < len(data):
            n = rng.choice([1, 3, 7, 100, 4093, 65536, 1 << 20])
            p.stdin.write(data[at:at + n])
            at += n
        p.stdin.close()

    w = threading.Thread(target=write)
    w.start()
    out = p.stdout.read()  # stderr holds one line, which its pipe takes without blocking
    err = p.stderr.read()
    w.join()
    return p.wait(timeout=300), out, err


# (datatype, numpy dtype, scale): stored as the datatype, fed to the floor by its own path.
STORED = [("cf32_le", "<f4", None), ("cu8", "u1", 127.5), ("ci16_le", "<i2", 32767), ("cf64_le", "<f8", None)]


@pytest.mark.parametrize("datatype,dtype,scale", STORED, ids=[d for d, _, _ in STORED])
@pytest.mark.parametrize("fmt", ["events", "csv"])
def test_file_and_pipe_in_random_pieces_agree(tmp_path, stepped, datatype, dtype, scale, fmt):
    s = stepped["samples"][: 1 << 20] * 4  # larger than cu8's step, below full scale
    if scale is None:
        stored = s.astype(dtype)
    elif dtype == "u1":
        stored = np.clip(np.round(s * 128 + 127.5), 0, 255).astype(dtype)
    else:
        stored = np.clip(np.round(s * scale), -32768, 32767).astype(dtype)
    path = tmp_path / "rec.raw"
    stored.tofile(path)
    args = ["--pfa", 1e-3, "--floor-window", 65536, "-f", fmt, "--datatype", datatype]
    if fmt == "events":
        args += ["--gap", 5]
    want = run([*args, path])
    assert want.returncode == 0, want.stderr
    rc, out, err = feed_in_pieces(args, path.read_bytes(), seed=len(datatype) + len(fmt))
    assert rc == 0, err
    assert out == want.stdout and err == want.stderr
    assert len(out.splitlines()) > 100


@pytest.mark.parametrize("fmt", ["events", "csv"])
def test_a_stop_scans_the_samples_waiting_for_the_first_floor(tmp_path, stepped, fmt):
    """SIGINT while a pipe's samples wait for the first floor window: they are scanned with the
    floor measured so far, as the end of a stream that short scans them."""
    part = stepped["samples"][:300_000]
    path = tmp_path / "part.cf32"
    part.tofile(path)
    want = run(["--pfa", 1e-3, "-f", fmt, path])
    p = subprocess.Popen([BIN, "-q", "--pfa", "1e-3", "-f", fmt, "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(part.tobytes())
    p.stdin.flush()
    time.sleep(1)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert out == want.stdout and len(out.splitlines()) > 100
    assert err.decode().splitlines()[0] == want.stderr.decode().splitlines()[0]  # the floor line


def test_a_capture_start_ends_a_run_while_samples_wait(tmp_path):
    """Runs end at a capture's start as with -t, though the samples there wait for the first floor:
    with one floor window, --pfa's runs are those of -t with its threshold."""
    rng = np.random.default_rng(5)
    s = noise(rng, 300_000, 0.02)
    s[99_990:100_010] = 1
    s.tofile(tmp_path / "cap.sigmf-data")
    (tmp_path / "cap.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": "cf32_le", "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0}, {"core:sample_start": 100_000}], "annotations": []}))
    got = run(["--pfa", 1e-2, "--gap", 3, "-f", "events", tmp_path / "cap.sigmf-meta"])
    assert got.returncode == 0, got.stderr
    t = got.stderr.decode().split("threshold ")[1].split(",")[0]
    want = run(["-t", t, "--gap", 3, "-f", "events", tmp_path / "cap.sigmf-meta"])
    fields = ("start", "length", "peak_db", "mean_db")
    got_runs = [tuple(json.loads(line)[k] for k in fields) for line in got.stdout.decode().splitlines()]
    assert got_runs == [tuple(json.loads(line)[k] for k in fields) for line in want.stdout.decode().splitlines()]
    assert any(r[0] == 100_000 for r in got_runs) and not any(r[0] < 100_000 < r[0] + r[1] for r in got_runs)


def test_sigmf_records_the_settings(stepped, tmp_path):
    got = run(["--false-alarms", "2.5/s", "--rate", 2500, "-f", "sigmf", stepped["path"]])
    assert got.returncode == 0, got.stderr
    doc = json.loads(got.stdout)
    g = doc["global"]
    assert g["thresh:pfa"] == 1e-3 and g["thresh:false_alarms_per_second"] == 2.5
    assert g["thresh:floor"] == "follows" and g["thresh:floor_window"] == WINDOW
    assert any(e["name"] == "thresh" for e in g["core:extensions"])
    a = doc["annotations"][0]
    assert "thresh:threshold_db" in a and "thresh:floor_db" in a
    # The same runs as --pfa with the probability the rate gives.
    events = run(["--pfa", 1e-3, "-f", "sigmf", stepped["path"]])
    assert json.loads(events.stdout)["annotations"] == doc["annotations"]
    # --fixed-floor: one floor, the library's threshold over it, noted as such.
    fixed = run(["--pfa", 1e-3, "--fixed-floor", "-f", "sigmf", stepped["path"]])
    g = json.loads(fixed.stdout)["global"]
    assert g["thresh:floor"] == "fixed" and "thresh:noise_floor" in g and "thresh:floor_window" not in g


def test_snr_db_follows_the_floor_when_asked(stepped):
    """--snr-db 13 --follow-floor: each window's threshold 13 dB above its floor; without the
    flag, today's one floor."""
    got = run(["--snr-db", 13, "--follow-floor", stepped["path"]])
    assert got.returncode == 0, got.stderr
    windows, table = model_thresholds(stepped["samples"], 1e-3, WINDOW)
    t = np.array([np.float32(math.sqrt(float(table[int(k)][0]) * 10 ** 1.3)) for k in windows], np.float32)
    np.testing.assert_array_equal(kept_of_csv(got.stdout), np.flatnonzero(powers(stepped["samples"]) > t * t))
    assert "following the floor" in got.stderr.decode()
    assert "following" not in run(["--snr-db", 13, stepped["path"]]).stderr.decode()


# Extraction cuts every snippet by one threshold, which a floor that follows the stream does not give.
EXTRACT_TAKES = "--extract takes -t, --threshold-db or --snr-db (or --pfa, --false-alarms with --fixed-floor)"

# (arguments, the message's end): each a one-line usage error, exit status 2.
USAGE = [
    (["--pfa", 1e-3, "-t", 0.5], "--threshold excludes --pfa (see --help)"),
    (["--pfa", 1e-3, "--threshold-db", -3], "--threshold-db excludes --pfa (see --help)"),
    (["--pfa", 1e-3, "--snr-db", 3], "--snr-db excludes --pfa (see --help)"),
    (["--false-alarms", 1, "-t", 0.5], "--threshold excludes --false-alarms (see --help)"),
    (["--false-alarms", 1, "--pfa", 1e-3], "--pfa excludes --false-alarms (see --help)"),
    (["--pfa", 1], "--pfa: \"1\" is not a probability above 0 and below 1 (such as 1e-6)"),
    (["--pfa", "nan"], "--pfa: \"nan\" is not a probability above 0 and below 1 (such as 1e-6)"),
    (["--false-alarms", "3/day"], "--false-alarms: \"3/day\" is not a rate above 0; give R, R/s, R/min or R/h"),
    (["--false-alarms", "-1/h"], "--false-alarms: \"-1/h\" is not a rate above 0; give R, R/s, R/min or R/h"),
    (["--pfa", 1e-3, "--floor-window", 1000], "--floor-window: \"1000\" is not a positive multiple of 4096"),
    (["--pfa", 1e-3, "--fixed-floor", "--floor-window", 4096], "--floor-window applies to --pfa and "
     "--false-alarms (without --fixed-floor) and to --snr-db with --follow-floor only"),
    (["-t", 0.5, "--fixed-floor"], "--fixed-floor applies to --pfa and --false-alarms only"),
    (["--pfa", 1e-3, "--follow-floor"], "--follow-floor applies to --snr-db only"),
    (["--false-alarms", 1], "--false-alarms needs the sample rate: give --rate HZ (the input has no core:sample_rate)"),
    (["--false-alarms", "1e7/s", "--rate", 1e6], "--false-alarms 10000000.0/s at 1000000.0 samples per second is "
     "not a probability below 1 per sample"),
    (["--pfa", 1e-3, "--extract", "d"], EXTRACT_TAKES),
    (["--false-alarms", 1, "--rate", 1e6, "--extract", "d"], EXTRACT_TAKES),
    (["--snr-db", 10, "--follow-floor", "--extract", "d"], EXTRACT_TAKES),
]


@pytest.mark.parametrize("args,message", USAGE, ids=[" ".join(map(str, a)) for a, _ in USAGE])
def test_usage_errors(stepped, args, message):
    got = run([*args, stepped["path"]])
    assert got.returncode == 2, got.stderr
    assert got.stderr.decode() == f"thresh-detect: {message}\n"
    assert got.stdout == b""


def test_extract_with_a_fixed_floor_is_extract_at_its_threshold(tmp_path):
    """--pfa --fixed-floor --extract writes the snippets -t writes at the threshold it reports."""
    rng = np.random.default_rng(7)
    s = noise(rng, 200_000, 1e-3)
    for start in (20_000, 90_000, 150_000):
        s[start:start + 100] = math.sqrt(1e-3 * 10 ** 1.5)
    path = tmp_path / "bursts.cf32"
    s.tofile(path)
    by_pfa = run(["--pfa", 1e-6, "--fixed-floor", "--extract", tmp_path / "pfa", "--pad", 10, path])
    assert by_pfa.returncode == 0, by_pfa.stderr
    threshold = by_pfa.stderr.decode().split("; threshold ")[1].split(",")[0]
    by_t = run(["-q", "-t", threshold, "--extract", tmp_path / "t", "--pad", 10, path])
    assert by_t.returncode == 0, by_t.stderr
    names = sorted(os.listdir(tmp_path / "pfa"))
    assert len(names) >= 6 and names == sorted(os.listdir(tmp_path / "t"))
    for name in names:
        if name.endswith(".sigmf-data"):
            assert (tmp_path / "pfa" / name).read_bytes() == (tmp_path / "t" / name).read_bytes(), name
