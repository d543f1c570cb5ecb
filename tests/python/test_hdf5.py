"""The HDF5 filter through h5py's own HDF5 library, and the same files read
by the system's h5dump through HDF5_PLUGIN_PATH."""

import math
import os
import re
import shutil
import subprocess

import pytest

np = pytest.importorskip("numpy")
h5py = pytest.importorskip("h5py")

import orb_iot  # noqa: E402
from orb_iot.hdf5 import FILTER_ID, PLUGIN_DIR, OrbIot, client_data  # noqa: E402


def h5dump_or_skip():
    found = shutil.which("h5dump")
    if found is None:
        if os.environ.get("CI") == "true":
            pytest.fail("h5dump (hdf5-tools) is missing; CI must have it")
        pytest.skip("h5dump (hdf5-tools) is not installed")
    return found


def h5dump(path, *args):
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(PLUGIN_DIR))
    return subprocess.run([h5dump_or_skip(), *args, str(path)], capture_output=True, text=True,
                          env=env, timeout=120)


def series(shape, dtype):
    """A smooth signal with noise, as sensors give, in the dataset's dtype."""
    rng = np.random.default_rng(7)
    n = math.prod(shape)
    t = np.arange(n)
    values = 20 + 5 * np.sin(t / 200) + np.cumsum(rng.normal(0, 0.01, n))
    return values.reshape(shape).astype(dtype)


# dataset name, dtype, shape, chunks (edge chunks included), filter arguments
CASES = [
    ("f64_absolute", np.float64, (5000,), (1024,), dict(max_error=1e-3)),
    # Whole chunks: an edge chunk's padding (the fill value) counts in its range.
    ("f32_relative", np.float32, (300, 40), (60, 20), dict(max_error_rel=1e-3)),
    ("f64_thorough", np.float64, (2, 3000), (1, 3000), dict(max_error=1e-2, effort="thorough")),
]


def allowed_error(data, chunks, arguments):
    if "max_error" in arguments:
        return arguments["max_error"]
    # A relative bound is a fraction of each chunk's range, at most the whole array's.
    return arguments["max_error_rel"] * float(np.max(data) - np.min(data))


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A file with one dataset per case, written through h5py, and the data."""
    path = tmp_path_factory.mktemp("hdf5") / "cases.h5"
    data = {}
    with h5py.File(path, "w") as f:
        for name, dtype, shape, chunks, arguments in CASES:
            data[name] = series(shape, dtype)
            f.create_dataset(name, data=data[name], chunks=chunks, **OrbIot(**arguments))
    return path, data


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_h5py_reads_back_within_the_bound(written, case):
    path, data = written
    name, dtype, shape, chunks, arguments = case
    with h5py.File(path, "r") as f:
        dataset = f[name]
        back = dataset[...]
        # Stored through the filter (h5py adds it as optional: a refusal
        # would have stored the chunk raw), each chunk one frame.
        mask, chunk = dataset.id.read_direct_chunk((0,) * len(shape))
        recorded = dataset.id.get_create_plist().get_filter_by_id(FILTER_ID)[1]
        stored = dataset.id.get_storage_size()
    assert back.dtype == dtype and back.shape == shape
    error = np.max(np.abs(back.astype(np.float64) - data[name].astype(np.float64)))
    assert error <= allowed_error(data[name], chunks, arguments)
    assert stored < data[name].nbytes / 2
    assert mask == 0 and chunk[:4] == b"ORBF"
    assert orb_iot.decompress(chunk).shape == chunks
    assert recorded == (*client_data(**arguments), 2 - (dtype == np.float64), len(chunks), *chunks)


def test_h5dump_reads_the_same_values(written):
    path, data = written
    with h5py.File(path, "r") as f:
        through_h5py = {name: f[name][...] for name in data}
    for name, values in through_h5py.items():
        dumped = h5dump(path, "-d", f"/{name}", "-y", "-w", "0", "-m", "%.17g")
        assert dumped.returncode == 0, dumped.stderr
        body = dumped.stdout.split("DATA {", 1)[1]
        numbers = np.array([float(v) for v in re.findall(r"[-+0-9.eE]+", body.rsplit("}", 2)[0])])
        # The system's HDF5 and h5py's, through the same plugin: the same bits.
        np.testing.assert_array_equal(numbers, values.ravel().astype(np.float64))


def test_a_corrupt_chunk_is_an_hdf5_error(tmp_path):
    path = tmp_path / "corrupt.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=series((4000,), np.float64), chunks=(1000,),
                         **OrbIot(max_error=1e-3))
    with h5py.File(path, "r") as f:
        where = f["x"].id.get_chunk_info(1)
    with open(path, "r+b") as raw:
        raw.seek(where.byte_offset + where.size // 2)
        byte = raw.read(1)
        raw.seek(-1, os.SEEK_CUR)
        raw.write(bytes([byte[0] ^ 0x20]))

    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["x"][:1000], f["x"][:1000])  # other chunks still read
        # HDF5 1.10 adds the filter's own reason; h5py's 2.0 keeps it from the stack.
        with pytest.raises(OSError, match="filter returned failure during read|orb_iot filter"):
            f["x"][...]
    dumped = h5dump(path, "--enable-error-stack", "-d", "/x")
    assert dumped.returncode > 0  # an error, not a signal
    # Caught by the frame's checksum before reading, or while reading.
    assert re.search("orb_iot filter: (a chunk is not a readable frame|cannot read a chunk)", dumped.stderr)


@pytest.mark.parametrize("options, fault", [
    ((), "fewer than 5 values"),
    ((1, 0, 0, 0), "fewer than 5 values"),
    ((1, 0, 0, 0, 0, 1), "lacks the element type"),
    ((1, 0, 0, 0, 0, 1, 2, 8), "length does not match"),
    ((2, 0, 0, 0, 0), "version"),
    ((1, 2, 0, 0, 0), "bound kind"),
    ((1, 0, 0, 0, 2), "effort"),
    ((1, 0, 0, 0xBFF00000, 0), "negative, NaN or infinite"),  # -1.0
    ((1, 1, 0, 0x7FF80000, 0), "negative, NaN or infinite"),  # NaN
])
def test_malformed_client_data_is_refused(tmp_path, options, fault):
    OrbIot(max_error=0)  # registers the filter
    with h5py.File(tmp_path / "refused.h5", "w") as f:
        with pytest.raises(ValueError, match=f"orb_iot filter: .*{fault}"):
            f.create_dataset("x", data=np.zeros(100), chunks=(10,), compression=FILTER_ID,
                             compression_opts=options)


def test_arguments_and_types_that_are_refused(tmp_path):
    for arguments, error in [
        (dict(), TypeError),
        (dict(max_error=0.1, max_error_rel=0.1), TypeError),
        (dict(max_error=-1.0), ValueError),
        (dict(max_error=math.inf), ValueError),
        (dict(max_error=0.1, effort="best"), ValueError),
    ]:
        with pytest.raises(error):
            OrbIot(**arguments)
    with h5py.File(tmp_path / "types.h5", "w") as f:
        for data in (np.zeros(10, np.complex128), np.array([b"ab"] * 10), np.zeros(10, ">f8")):
            with pytest.raises(ValueError, match="orb_iot filter: the element type"):
                f.create_dataset(str(data.dtype), data=data, chunks=(5,), compression=OrbIot(max_error=0))
