"""thresh.extract: the snippets thresh-detect --extract writes, byte for byte, by the same code.
thresh-detect is THRESH_DETECT (ctest sets it when the CLI is built); the comparisons skip without it."""
import json
import os
import subprocess

import numpy as np
import pytest

import thresh

DETECT = os.environ.get("THRESH_DETECT")
needs_detect = pytest.mark.skipif(not DETECT, reason="THRESH_DETECT names no thresh-detect to run")


def tree(d):
    return {name: (d / name).read_bytes() for name in sorted(os.listdir(d))}


def sigmf_recording(tmp_path):
    """A cu8 SigMF recording from sample 5000 on, two captures with times and frequencies."""
    rng = np.random.default_rng(3)
    stored = np.full((20000, 2), 127, np.uint8)
    for a in range(137, 20000 - 40, 997):
        stored[a:a + int(rng.integers(1, 30))] = rng.integers(0, 256, (1, 2))
    stored[:3] = stored[-3:] = 255  # runs at both ends: the padding is clipped there
    (tmp_path / "rec.sigmf-data").write_bytes(stored.tobytes())
    meta = tmp_path / "rec.sigmf-meta"
    meta.write_text(json.dumps({
        "global": {"core:datatype": "cu8", "core:version": "1.0.0", "core:sample_rate": 2.4e6,
                   "core:offset": 5000, "core:hw": "rtl-sdr"},
        "captures": [{"core:sample_start": 5000, "core:datetime": "2027-01-04T20:21:00.5Z", "core:frequency": 433.92e6},
                     {"core:sample_start": 15000, "core:datetime": "2027-01-04T20:22:00Z", "core:frequency": 868e6}],
        "annotations": []}))
    return meta


CASES = [  # (name, pad, gap)
    ("no padding", 0, 0),
    ("padding and a gap", 50, 3),
    ("padding past both ends", 400, 0),
]


@needs_detect
@pytest.mark.parametrize("name,pad,gap", CASES, ids=[c[0] for c in CASES])
def test_extract_writes_what_the_tool_writes(tmp_path, name, pad, gap):
    meta = sigmf_recording(tmp_path)
    got = thresh.extract(meta, 0.5, tmp_path / "py", pad=pad, gap=gap)
    r = subprocess.run([DETECT, "-q", "-t", "0.5", "--pad", str(pad), "--gap", str(gap), "--extract",
                        str(tmp_path / "cli"), str(meta)], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert [os.path.basename(p) for p in got] == \
        [os.path.basename(p) for p in r.stdout.decode().splitlines()] and len(got) > 10
    assert got == sorted(got) and all(p.startswith(str(tmp_path / "py")) for p in got)
    assert tree(tmp_path / "py") == tree(tmp_path / "cli")


def test_extract_of_a_raw_file_and_its_limits(tmp_path):
    z = np.zeros(1000, np.complex64)
    z[100:104] = z[600:601] = 1
    z.tofile(tmp_path / "x.cf32")
    got = thresh.extract(tmp_path / "x.cf32", 0.5, tmp_path / "out", pad=2)
    assert [os.path.basename(p) for p in got] == ["run-00000000000000000100.sigmf-meta",
                                                  "run-00000000000000000600.sigmf-meta"]
    assert (tmp_path / "out" / "run-00000000000000000100.sigmf-data").read_bytes() == z[98:106].tobytes()
    with pytest.raises(ValueError, match=r"^max_runs 1 reached: wrote 1 snippets to "):
        thresh.extract(tmp_path / "x.cf32", 0.5, tmp_path / "one", max_runs=1)
    assert sorted(os.listdir(tmp_path / "one")) == ["run-00000000000000000100.sigmf-data",
                                                    "run-00000000000000000100.sigmf-meta"]
    with pytest.raises(OSError, match="not a directory"):
        thresh.extract(tmp_path / "x.cf32", 0.5, tmp_path / "x.cf32")
    for kw, error in [({"pad": -1}, ValueError), ({"max_length": 0}, ValueError), ({"gap": 1.5}, TypeError),
                      ({"rate": 0}, ValueError)]:
        with pytest.raises(error, match=r"^extract\(\): "):
            thresh.extract(tmp_path / "x.cf32", 0.5, tmp_path / "bad", **kw)
    with pytest.raises(TypeError, match="threshold"):
        thresh.extract(tmp_path / "x.cf32", "0.5", tmp_path / "bad")
