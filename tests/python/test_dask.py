"""The Zarr codecs under Dask: pickled to worker processes, found there
without an import, chunks written and read in parallel within the bound.

Runs where dask.distributed, xarray and Zarr 3 are installed (one test
environment); skipped elsewhere.
"""

import pickle
import runpy
import types

import pytest

pytest.importorskip("numpy")
pytest.importorskip("xarray")
distributed = pytest.importorskip("dask.distributed")
zarr = pytest.importorskip("zarr")
if int(zarr.__version__.split(".")[0]) < 3:
    pytest.skip("Zarr format 3 needs zarr 3", allow_module_level=True)

from conftest import REPO  # noqa: E402
from orb_iot.zarr import OrbIotCodec, OrbIotSerializer  # noqa: E402


def load_example():
    """The example's functions and names (its main part does not run)."""
    path = REPO / "examples" / "python" / "dask_xarray.py"
    return types.SimpleNamespace(**runpy.run_path(str(path)))


@pytest.mark.parametrize("codec", [
    OrbIotSerializer(max_error_rel=0.01, data_range=3.5, effort="thorough"),
    OrbIotSerializer(max_error=0.5),
    OrbIotCodec(max_error_rel=0.02),
])
def test_codecs_pickle(codec):
    back = pickle.loads(pickle.dumps(codec))
    assert back == codec and type(back) is type(codec)


# A lambda travels by value: a function of this module would make the
# workers import the module, and orb_iot with it.
orb_iot_loaded = lambda: "orb_iot" in __import__("sys").modules  # noqa: E731


def test_a_two_process_cluster_writes_and_reads_within_the_bound(tmp_path):
    example = load_example()
    directory = REPO / "data" / "sensors"
    original = example.dataset(directory).compute()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert not any(client.run(orb_iot_loaded).values())
        example.write(example.dataset(directory), tmp_path / "s.zarr")
        found = example.errors(original, tmp_path / "s.zarr")
        # The workers did the coding: the codec reached them in the tasks.
        assert all(client.run(orb_iot_loaded).values())
    assert set(found) == set(example.SERIES)
    for name, (error, bound) in found.items():
        assert error <= bound, name
    # Opened again by a process that never imported orb_iot: the entry point.
    reopened = zarr.open_array(tmp_path / "s.zarr" / example.SERIES[0], mode="r")
    assert reopened.metadata.codecs[0].to_dict()["name"] == "orb_iot"
