"""Team sizes in Python: detect(threads=), Detector(threads=) and thresh.dask's teams give the
bytes one thread gives; the argument's checks; how thresh.dask sizes each task's team."""

import numpy as np
import pytest

import thresh
from test_thresh import near_threshold, reference

# One thread, two, odd ones, this machine's cores, the cap, and past the cap.
TEAMS = (None, 2, 3, 7, 15, 64, 1000)


@pytest.fixture(scope="module")
def samples():
    """Past the library's team threshold and its 32 MiB reserved path, with dense stretches."""
    rng = np.random.default_rng(31)
    n = (5 << 20) + 77
    z = ((rng.standard_normal(n, dtype=np.float32) + 1j * rng.standard_normal(n, dtype=np.float32)) * 0.6
         ).astype(np.complex64)
    z[rng.choice(n, 5000, replace=False)] = near_threshold(1.0, 5000)
    z[1 << 20:(1 << 20) + 300000] = 4
    return z


def same(a, b):
    return a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()


@pytest.mark.parametrize("threads", TEAMS)
def test_detect_gives_one_threads_bytes(samples, threads):
    # Read in place above 32 MiB (scanned once), below it (counted first), and converted from uint16.
    pairs = (samples.view(np.float32).reshape(-1, 2)[:1 << 20] * 20000 + 32768).astype(np.uint16)
    for z, t in ((samples, 1.0), (samples[:3000000], 1.0), (pairs, 0.3)):
        one = thresh.detect(z, t, first=-5, threads=1)
        assert same(thresh.detect(z, t, first=-5, threads=threads), one)
    assert np.array_equal(thresh.detect(samples, 1.0, threads=threads)[1], reference(samples, 1.0)[1])


@pytest.mark.parametrize("how", [{"threshold": 1.0}, {"pfa": 1e-3}], ids=["threshold", "pfa"])
@pytest.mark.parametrize("threads", TEAMS)
def test_detector_gives_one_threads_runs(samples, threads, how):
    def runs(threads):
        d = thresh.Detector(**how, gap=3, threads=threads)
        out = [d.scan(samples[at:at + 1500000]) for at in range(0, samples.size, 1500000)]
        return np.concatenate(out + [d.close()])
    assert runs(threads).tobytes() == runs(1).tobytes()
    assert thresh.Detector(**how, threads=threads).threads == threads


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-1, ValueError), (1 << 31, ValueError),
                                            (1.5, TypeError), ("2", TypeError), (True, TypeError)])
def test_threads_is_checked(threads, error):
    z = np.zeros(8, np.complex64)
    with pytest.raises(error, match="threads"):
        thresh.detect(z, 1.0, threads=threads)
    with pytest.raises(error, match="threads"):
        thresh.Detector(1.0, threads=threads)
    with pytest.raises(error, match="threads"):
        thresh.Detector(pfa=1e-3, threads=threads)


def test_threads_max_is_the_librarys_cap():
    assert thresh._detect.THREADS_MAX == 64


dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
import thresh.dask  # noqa: E402  (after the skip)

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def task_teams(scheduler, tasks, **config):
    """What _task_threads gives in each of `tasks` tasks under `scheduler`."""
    parts = [dask.delayed(thresh.dask._task_threads)(tasks) for _ in range(tasks)]
    with dask.config.set(**config):
        return set(dask.compute(*parts, scheduler=scheduler))


def test_dask_sizes_each_tasks_team_to_its_share_of_the_cores():
    cores = dask.system.CPU_COUNT
    assert task_teams("synchronous", 4) == {None}  # one task at a time: the default team
    assert task_teams("threads", 2 * cores) == {1}  # as many tasks at once as cores
    assert task_teams("threads", 2 * cores, num_workers=2) == {max(1, round(cores / 2))}
    assert task_teams("threads", 1) == {cores}  # one task: the whole machine


@pytest.mark.parametrize("threads", [None, 1, 3])
def test_dask_teams_give_the_same_bytes(samples, threads):
    x = da.from_array(samples, chunks=1 << 20)
    got = dask.compute(*thresh.dask.detect(x, 1.0, threads=threads), scheduler="threads")
    assert same(got, thresh.detect(samples, 1.0))


def test_dask_threads_is_checked():
    with pytest.raises(ValueError, match="threads"):
        thresh.dask.detect(da.zeros(4, dtype=np.complex64), 1.0, threads=0)


def test_dask_worker_team_is_its_hosts_share():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        teams = set(client.gather(client.map(thresh.dask._task_threads, [8] * 8, pure=False)))
    assert teams == {max(1, round(dask.system.CPU_COUNT / 4))}  # two workers of two threads on one host
