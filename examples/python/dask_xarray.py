"""Several real sensor series as one xarray Dataset, written to Zarr by a
Dask cluster of two worker processes with every chunk stored as a frame,
then read back by the cluster and checked against the bound.

    python examples/python/dask_xarray.py [SERIES_DIR] [STORE]

It needs dask[distributed], xarray and zarr (format 3, Python 3.11 or later):

    pip install 'dask[distributed]' xarray zarr

This is the way past one machine: the same code runs on a cluster of many
(give ``Client`` the scheduler's address instead of a ``LocalCluster``).  The
workers import nothing by hand: the codec travels to them inside the pickled
tasks, and a fresh process that opens the store finds the "orb_iot" codec
through the package's entry point.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import xarray as xr
from dask.distributed import Client, LocalCluster

from orb_iot.zarr import OrbIotSerializer

# Series of different kinds and lengths, each its own variable and dimension.
SERIES = [
    "temperature_chicago_daily",
    "voltage_ipd_plethysmograph",
    "heartrate_babyecg_infant",
    "vibration_kobe_seismograph",
    "gps_ublox-f9p_lat",
]
BOUND = 0.01  # of each variable's range
CHUNK = 1024  # samples per chunk, and so per Dask task


def dataset(directory: Path) -> xr.Dataset:
    variables = {}
    for name in SERIES:
        values = np.loadtxt(directory / f"{name}.txt")
        variables[name] = xr.Variable((f"{name}_index",), values)
    return xr.Dataset(variables).chunk(CHUNK)


def encoding(ds: xr.Dataset) -> dict[str, dict[str, object]]:
    """One serializer per variable, bounded relative to the whole variable's
    range (not each chunk's), with no general-purpose compressor after it."""
    result: dict[str, dict[str, object]] = {}
    for name, variable in ds.data_vars.items():
        span = float(variable.max() - variable.min())
        result[str(name)] = {"serializer": OrbIotSerializer(max_error_rel=BOUND, data_range=span),
                             "compressors": None}
    return result


def write(ds: xr.Dataset, store: Path) -> None:
    """The Dataset to a Zarr store, its chunks encoded by the cluster's workers."""
    ds.to_zarr(store, mode="w", zarr_format=3, consolidated=False, encoding=encoding(ds))


def errors(original: xr.Dataset, store: Path) -> dict[str, tuple[float, float]]:
    """Largest error and bound of every variable, the chunks decoded by the workers."""
    back = xr.open_zarr(store, consolidated=False)
    result = {}
    for name in SERIES:
        x = original[name].values
        y = back[name].data.compute()
        result[name] = float(np.max(np.abs(y - x))), BOUND * float(np.ptp(x))
    return result


def main(directory: Path, store: Path) -> int:
    original = dataset(directory).compute()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        write(dataset(directory), store)
        found = errors(original, store)
    for name, (error, bound) in found.items():
        print(f"{name:<30} {original[name].size:>6} samples, largest error {error:.3g} "
              f"(bound {bound:.3g})")
    stored = sum(f.stat().st_size for f in store.rglob("c/*") if f.is_file())
    raw = sum(original[name].nbytes for name in SERIES)
    print(f"stored chunks: {stored} bytes for {raw} bytes of float64 (ratio {raw / stored:.2f})")
    beyond = [name for name, (error, bound) in found.items() if not error <= bound]
    for name in beyond:
        print(f"error: {name}: the bound is not met", file=sys.stderr)
    return 1 if beyond else 0


if __name__ == "__main__":
    series_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("data/sensors")
    if len(sys.argv) > 2:
        sys.exit(main(series_dir, Path(sys.argv[2])))
    scratch = Path(tempfile.mkdtemp())
    try:
        sys.exit(main(series_dir, scratch / "sensors.zarr"))
    finally:
        shutil.rmtree(scratch)
