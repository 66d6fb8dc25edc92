"""thresh.dask against thresh.detect on the whole array, in process and on a cluster of two
worker processes; recordings read by from_recording against numpy's own reading."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import thresh
from recordings import write_raw, write_sigmf
from test_thresh import N, SPECIALS, near_threshold, reference, unaligned

da = pytest.importorskip("dask.array")
import dask  # noqa: E402  (after the skip)
import thresh.dask  # noqa: E402

# Debian 12's distributed starts its event loop in a way its tornado deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# Tiny chunks, an empty one, and edges off the library's block grid.
CHUNKS = (1, 0, 3, 1000, N - 1, 7, N + 5, 3081)
EDGES = np.cumsum(CHUNKS)[:-1]
RUN_EDGE = int(EDGES[5])  # a run of kept samples crosses this chunk edge


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(14)
    n = sum(CHUNKS)
    z = ((rng.standard_normal(n, dtype=np.float32) + 1j * rng.standard_normal(n, dtype=np.float32)) * 0.6
         ).astype(np.complex64)
    z[rng.choice(n, 4000, replace=False)] = near_threshold(1.0, 4000)
    for e in EDGES[EDGES > len(SPECIALS)]:
        z[e - len(SPECIALS) // 2:e + len(SPECIALS) - len(SPECIALS) // 2] = SPECIALS
    z[RUN_EDGE - 41:RUN_EDGE + 41] = 0
    z[RUN_EDGE - 40:RUN_EDGE + 40] = 5 - 0.0j
    z[-1] = 9  # the last sample is kept
    z.flags.writeable = False
    return z


def assert_detects(x, z, t, **compute):
    values, indices = thresh.dask.detect(x, t)
    assert values.numblocks == indices.numblocks == x.numblocks  # one piece per chunk, none merged
    values, indices = dask.compute(values, indices, **compute)
    want_values, want_indices = thresh.detect(np.ascontiguousarray(z), t)
    assert indices.dtype == np.int64 and values.dtype == np.complex64
    assert np.array_equal(indices, want_indices)
    assert np.array_equal(values.view(np.uint32), want_values.view(np.uint32))
    return indices


def strided(z):
    twice = np.zeros(2 * z.size, np.complex64)
    twice[::2] = z
    return da.from_array(twice, chunks=(tuple(2 * c for c in CHUNKS),))[::2]


def misaligned(z):
    u = unaligned(z.size)
    u[:] = z
    return da.from_array(u, chunks=(CHUNKS,))


# Chunks as the library takes them, and chunks it would refuse: they are copied, not rejected.
LAYOUTS = {"contiguous": lambda z: da.from_array(z, chunks=(CHUNKS,)), "strided": strided, "unaligned": misaligned}


@pytest.mark.parametrize("t, layout", [(1.0, "contiguous"), (0.0, "contiguous"), (float("nan"), "contiguous"),
                                       (1.0, "strided"), (1.0, "unaligned")])
def test_detect_in_process(samples, t, layout):
    x = LAYOUTS[layout](samples)
    assert x.chunks[0] in (CHUNKS, tuple(c for c in CHUNKS if c))  # slicing drops the empty chunk
    indices = assert_detects(x, samples, t, scheduler="synchronous")
    if t == 1.0:
        # Independent of thresh.detect: numpy's float32 arithmetic, and the run across the edge whole.
        assert np.array_equal(indices, reference(samples, t)[1])
        starts, lengths = thresh.runs(indices)
        assert (RUN_EDGE - 40, 80) in set(zip(starts.tolist(), lengths.tolist()))


def test_from_recording_reads_raw_and_sigmf(tmp_path):
    z = (np.arange(1001) * (1 - 2j)).astype(np.complex64)
    raw = write_raw(tmp_path / "capture.cf32", z)
    meta = write_sigmf(tmp_path, z)
    for path, chunk in [(raw, 1), (raw, 333), (meta, 1000), (meta.replace("-meta", "-data"), 5000)]:
        x = thresh.dask.from_recording(path, chunk_samples=chunk)
        assert x.dtype == np.complex64 and x.shape == z.shape and max(x.chunks[0]) == min(chunk, z.size)
        assert np.array_equal(x.compute(scheduler="synchronous"), z)
    empty = thresh.dask.from_recording(write_raw(tmp_path / "empty.cf32", z[:0]))
    assert empty.shape == (0,)
    values, indices = dask.compute(*thresh.dask.detect(empty, 0.0), scheduler="synchronous")
    assert values.size == indices.size == 0


def appended(path, extra):
    with open(path, "ab") as f:
        f.write(extra)
    return str(path)


def raw_truncated(d):
    return appended(write_raw(d / "x.cf32", np.zeros(3, np.complex64)), b"\0" * 5)


def sigmf_truncated(d):
    meta = write_sigmf(d, np.zeros(3, np.complex64))
    appended(d / "rec.sigmf-data", b"\0")
    return meta


def empty_archive(d):
    """A tar of no members (its two end blocks of zeros), named as a SigMF archive."""
    (d / "x.sigmf").write_bytes(b"\0" * 1024)
    return str(d / "x.sigmf")


def not_json(d):
    (d / "x.sigmf-meta").write_text("{")
    return str(d / "x.sigmf-meta")


def no_data_file(d):
    meta = write_sigmf(d, [])
    (d / "rec.sigmf-data").unlink()
    return meta


BAD_RECORDINGS = [
    # (id, writes the recording and returns its path, exception, words the message must contain)
    ("raw truncated", raw_truncated, ValueError, "last 5 bytes"),
    ("sigmf truncated", sigmf_truncated, ValueError, "last byte is"),
    ("raw cu8 truncated", lambda d: appended(d / "x.cu8", b"\0" * 5), ValueError,
     r"x.cu8: the last byte is not a whole cu8 sample \(2 bytes\)$"),
    ("sigmf ci32_be truncated", lambda d: appended(write_sigmf(d, [], fields={"core:datatype": "ci32_be"})
                                                   .replace("meta", "data"), b"\0" * 13), ValueError,
     r"rec.sigmf-data: the last 5 bytes are not a whole ci32_be sample \(8 bytes\)$"),
    ("real", lambda d: write_sigmf(d, [], fields={"core:datatype": "ri16_le"}), ValueError,
     r'"ri16_le" is real \(only complex recordings are read\)$'),
    ("unknown", lambda d: write_sigmf(d, [], fields={"core:datatype": "cs16"}), ValueError,
     r"datatypes read: cf64_le, .*, cu8\)$"),
    ("no datatype", lambda d: write_sigmf(d, [], fields={"core:datatype": None}), ValueError, "core:datatype"),
    ("no version", lambda d: write_sigmf(d, [], fields={"core:version": None}), ValueError, "core:version"),
    ("two channels", lambda d: write_sigmf(d, [], fields={"core:num_channels": 2}), ValueError, "num_channels"),
    ("header bytes", lambda d: write_sigmf(d, [], doc={"captures": [{"core:header_bytes": 16}]}),
     ValueError, "header_bytes"),
    ("bad annotation", lambda d: write_sigmf(d, [], annotations=[{"core:sample_start": -1}]),
     ValueError, "sample_start"),
    ("not JSON", not_json, ValueError, "not valid JSON"),
    ("archive of no recording", empty_archive, ValueError, "holds no recording"),
    ("no data file", no_data_file, FileNotFoundError, "rec.sigmf-data"),
    ("no such file", lambda d: str(d / "missing.cf32"), FileNotFoundError, "missing.cf32"),
    ("directory", str, IsADirectoryError, ""),
]


@pytest.mark.parametrize("case", BAD_RECORDINGS, ids=[c[0] for c in BAD_RECORDINGS])
def test_from_recording_rejects(tmp_path, case):
    _, write, error, words = case
    with pytest.raises(error, match=words) as e:
        thresh.dask.from_recording(write(tmp_path))
    assert "\n" not in str(e.value)


def test_from_recording_refuses_a_shrunk_file(tmp_path):
    path = write_raw(tmp_path / "x.cf32", np.ones(1000, np.complex64))
    x = thresh.dask.from_recording(path, chunk_samples=300)
    os.truncate(path, 8 * 999)
    with pytest.raises(ValueError, match=f"^{path} shrank while being read$"):
        x.compute(scheduler="synchronous")
    # Every chunk checks the size, not only the one past the new end.
    with pytest.raises(ValueError, match="shrank"):
        x[:300].compute(scheduler="synchronous")


def _rename_over(path):
    """Another file of the same size renamed over `path`."""
    other = write_raw(path + ".new", -np.ones(1000, np.complex64))
    os.rename(other, path)


def _touch(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


def _rewrite(path):
    """The same bytes but one sample written again in place: the inode stays, mtime moves."""
    with open(path, "r+b") as f:
        f.seek(8 * 500)
        f.write(np.array([5 + 5j], np.complex64).tobytes())


@pytest.mark.parametrize("change", [_rename_over, _touch, _rewrite], ids=["renamed over", "touched", "rewritten"])
def test_from_recording_refuses_another_file_at_its_path(tmp_path, change):
    """Each task opens the path again: a file replaced or modified between the graph and the
    compute is refused in one line naming it, by every chunk, instead of mixing two files."""
    path = write_raw(tmp_path / "x.cf32", np.ones(1000, np.complex64))
    os.utime(path, ns=(10**18, 10**18))  # a past mtime, so that a write now surely moves it
    x = thresh.dask.from_recording(path, chunk_samples=300)
    assert np.array_equal(x[:300].compute(scheduler="synchronous"), np.ones(300, np.complex64))
    change(path)
    assert os.path.getsize(path) == 8000
    words = f"^{path} is not the file it was when the recording was opened \\(replaced or modified since\\)$"
    for part in (x, x[:300], x[900:]):
        with pytest.raises(ValueError, match=words):
            part.compute(scheduler="synchronous")
    # A new array over the new file reads it.
    assert thresh.dask.from_recording(path).compute(scheduler="synchronous").shape == (1000,)


def test_computed_samples_outlive_the_file(tmp_path):
    """Samples computed from a recording are the caller's own memory: the file shrinking
    afterwards leaves them whole (a mapped chunk would kill the process when next read)."""
    path = write_raw(tmp_path / "x.cf32", np.arange(5000, dtype=np.complex64))
    script = (
        "import os, sys, numpy as np, thresh.dask\n"
        "z = thresh.dask.from_recording(sys.argv[1]).compute(scheduler='synchronous')\n"
        "os.truncate(sys.argv[1], 0)\n"
        "assert np.array_equal(z, np.arange(5000, dtype=np.complex64))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, env=env, timeout=120)
    assert (r.returncode, r.stderr) == (0, "")


@pytest.mark.parametrize("x, t, error", [
    (np.zeros(4, np.complex64), 1.0, TypeError),
    (da.zeros(4, dtype=np.int64), 1.0, TypeError),
    (da.zeros((2, 2), dtype=np.float16), 1.0, TypeError),
    (da.zeros((2, 2), dtype=np.complex64), 1.0, ValueError),
    (da.zeros((2, 2), dtype=">c16"), 1.0, ValueError),
    (da.zeros((4, 3), dtype=np.uint8), 1.0, ValueError),
    (da.zeros((2, 2, 2), dtype=np.int16), 1.0, ValueError),
    (da.zeros(5, dtype=np.int8), 1.0, ValueError),
    (da.zeros(4, dtype=np.complex64), "1.0", TypeError),
    (da.zeros(4, dtype=np.complex64), True, TypeError),  # as thresh.detect refuses it
], ids=["numpy", "int64", "float16", "2-d", "2-d complex128", "(n, 3)", "3-d", "odd interleaved",
        "string threshold", "bool threshold"])
def test_detect_rejects(x, t, error):
    with pytest.raises(error):
        thresh.dask.detect(x, t)


def test_detect_numbers_up_to_the_last_int64(samples):
    """The last sample may be numbered 2^63 - 1, as thresh.detect numbers it; one more is refused."""
    z = samples[-3000:]  # its last sample is kept
    x = da.from_array(z, chunks=1000)
    first = 2**63 - len(z)
    values, indices = dask.compute(*thresh.dask.detect(x, 1.0, first=first), scheduler="synchronous")
    want_values, want_indices = thresh.detect(z, 1.0, first=first)
    assert indices[-1] == 2**63 - 1 and np.array_equal(indices, want_indices)
    assert values.tobytes() == want_values.tobytes()
    with pytest.raises(ValueError, match=r"past 2\^63 - 1"):
        thresh.dask.detect(x, 1.0, first=first + 1)


def test_detect_refuses_unknown_chunk_sizes():
    x = da.from_array(np.arange(10, dtype=np.complex64), chunks=4)
    x = x[x.real > 2]  # boolean indexing leaves the chunk sizes unknown
    with pytest.raises(ValueError, match=r"compute_chunk_sizes\(\)"):
        thresh.dask.detect(x, 1.0)
    # Once known, the numbers are those in the indexed array.
    x.compute_chunk_sizes()
    values, indices = dask.compute(*thresh.dask.detect(x, 5.5), scheduler="synchronous")
    assert indices.tolist() == [3, 4, 5, 6] and values.tolist() == [6, 7, 8, 9]


# Stored recordings: (file name, datatype= or None, numpy dtype stored, SigMF or raw).
STORED = [
    ("x.cu8", None, "u1", False),
    ("x.bin", "ci8", "i1", False),
    ("x.cs16", None, "<i2", False),
    ("x.cfile", "cu16_be", ">u2", False),
    ("rec", None, ">i2", True),
    ("rec", "cu32_be", ">u4", True),
    ("rec", None, ">c8", True),
    ("rec", None, "<c16", True),
]


@pytest.mark.parametrize("name, datatype, dtype, sigmf", STORED, ids=[f"{c[2]}-{c[0]}" for c in STORED])
def test_from_recording_keeps_the_stored_type(tmp_path, name, datatype, dtype, sigmf):
    """Every datatype is read as stored (integers in (n, 2) pairs, floats as complex), and
    detect() on it gives what the samples converted by numpy give."""
    from test_formats import as_dtype, make_samples, oracle, parts
    stored = as_dtype(make_samples(parts(dtype), 3001, 0.5), dtype)
    sigmf_name = thresh._thresh._datatype(stored.dtype)
    if sigmf:
        path = write_sigmf(tmp_path, [], fields={"core:datatype": sigmf_name})
        stored.tofile(path.replace("meta", "data"))
    else:
        path = str(tmp_path / name)
        stored.tofile(path)
    x = thresh.dask.from_recording(path, chunk_samples=1000, datatype=datatype)
    assert x.dtype == stored.dtype and x.shape == stored.shape and x.chunks[0] == (1000, 1000, 1000, 1)
    assert x.compute(scheduler="synchronous").tobytes() == stored.tobytes()
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5), scheduler="synchronous")
    with np.errstate(over="ignore"):
        want_values, want_indices = reference(oracle(stored), 0.5)
    assert np.array_equal(indices, want_indices)
    assert values.tobytes() == want_values.tobytes()


@pytest.mark.parametrize("dtype", [">i2", "u1", "f4"])
@pytest.mark.parametrize("chunks", [(8, 7, 1, 0, 999, 985), (1000, 1000)])
def test_detect_joins_interleaved_components(chunks, dtype):
    """One-dimensional components are cut into samples whatever the chunk edges, and pairs
    split into chunks of x and of y are joined (float32 then copied, as the library needs)."""
    from test_formats import make_samples, parts
    stored = make_samples(parts(dtype), 1000, 0.5).astype(dtype).reshape(-1)
    x = da.from_array(stored, chunks=(chunks,))
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5), scheduler="synchronous")
    want_values, want_indices = thresh.detect(stored, 0.5)
    assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()
    x = da.from_array(stored.reshape(-1, 2), chunks=((500, 500), (1, 1)))  # x and y in separate chunks
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5), scheduler="synchronous")
    assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()
    twice = np.zeros((2000, 2), stored.dtype)
    twice[::2] = stored.reshape(-1, 2)
    x = da.from_array(twice[::2], chunks=((600, 400), (2,)))  # strided chunks
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5), scheduler="synchronous")
    assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()


@pytest.mark.parametrize("path, datatype, words", [
    ("x.cu8", "cu9", 'from_recording(): datatype "cu9" is not read (datatypes read: cf64_le, cf64_be, cf32_le, '
                     "cf32_be, ci32_le, ci32_be, ci16_le, ci16_be, ci8, cu32_le, cu32_be, cu16_le, cu16_be, cu8)"),
    ("x.cu8", "ru8", 'from_recording(): datatype "ru8" is real (only complex recordings are read)'),
    ("x.cu8", "CU8", 'datatype "CU8" is not read'),
    ("rec.sigmf-meta", "cf32_be", 'from_recording(): datatype "cf32_be" contradicts the core:datatype "cf32_le" of '),
], ids=["unknown", "real", "upper case", "contradicts sigmf"])
def test_from_recording_refuses_a_bad_datatype(tmp_path, path, datatype, words):
    write_sigmf(tmp_path, np.zeros(3, np.complex64))
    (tmp_path / "x.cu8").write_bytes(b"\0" * 6)
    with pytest.raises(ValueError) as e:
        thresh.dask.from_recording(tmp_path / path, datatype=datatype)
    assert words in str(e.value) and "\n" not in str(e.value)
    with pytest.raises(TypeError):
        thresh.dask.from_recording(tmp_path / path, datatype=8)
    # The datatype the metadata names is fine.
    assert thresh.dask.from_recording(tmp_path / "rec.sigmf-meta", datatype="cf32_le").shape == (3,)


@pytest.mark.parametrize("chunk", [0, -1, 1.5, True])
def test_chunk_samples_must_be_positive(tmp_path, chunk):
    with pytest.raises(ValueError, match="chunk_samples"):
        thresh.dask.from_recording(write_raw(tmp_path / "x.cf32", np.zeros(4, np.complex64)), chunk_samples=chunk)


# The cluster starts once for the tests below, which come last: once it is up, dask warns
# about the in-process schedulers the tests above use.
@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.mark.parametrize("t", [1.0, 0.7])
def test_detect_on_cluster(client, samples, t):
    assert_detects(da.from_array(samples, chunks=(CHUNKS,)), samples, t)


def test_stored_recording_on_cluster(client, samples, tmp_path):
    """A big-endian SigMF recording, read and converted in the workers."""
    from test_formats import make_samples, oracle
    stored = make_samples(np.dtype("<i2"), 200003, 0.5).astype(">i2")
    meta = write_sigmf(tmp_path, [], fields={"core:datatype": "ci16_be"})
    stored.tofile(meta.replace("meta", "data"))
    x = thresh.dask.from_recording(meta, chunk_samples=50001)
    values, indices = dask.compute(*thresh.dask.detect(x, 0.5))
    want_values, want_indices = reference(oracle(stored), 0.5)
    assert np.array_equal(indices, want_indices) and values.tobytes() == want_values.tobytes()


def test_recording_on_cluster(client, samples, tmp_path):
    meta = write_sigmf(tmp_path, samples)
    x = thresh.dask.from_recording(meta, chunk_samples=300007)
    # The graph names file ranges only: no sample crosses the scheduler.
    for graph in (x.__dask_graph__(), thresh.dask.detect(x, 1.0)[1].__dask_graph__()):
        assert len(pickle.dumps(dict(graph))) < 20_000
    assert_detects(x, samples, 1.0)
