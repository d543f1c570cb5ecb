"""The Zarr codecs: OrbIotSerializer (format 3) and OrbIotCodec (format 2),
alone and inside Zarr arrays."""

import json
import pickle
import subprocess
import sys
from importlib.metadata import entry_points

import pytest

np = pytest.importorskip("numpy")
numcodecs = pytest.importorskip("numcodecs")

import orb_iot  # noqa: E402
from conftest import REPO, nan_frame  # noqa: E402
from orb_iot.api import decode_series, encode_series  # noqa: E402
from orb_iot.container import pack_container  # noqa: E402
from orb_iot.frames import describe  # noqa: E402
from orb_iot.zarr import OrbIotCodec  # noqa: E402

try:
    import zarr
except ImportError:
    zarr = None
ZARR_3 = zarr is not None and int(zarr.__version__.split(".")[0]) >= 3
if ZARR_3:
    from orb_iot.zarr import OrbIotSerializer
needs_zarr = pytest.mark.skipif(zarr is None, reason="zarr is not installed")
# Zarr 3 needs Python 3.11 or later; Python 3.10 gets Zarr 2, with format 2 only.
needs_format_3 = pytest.mark.skipif(not ZARR_3, reason="Zarr format 3 needs zarr 3")

VOLTAGE = REPO / "data" / "sensors" / "voltage_ipd_plethysmograph.txt"  # 4096 samples, -0.15 to 0.85


@pytest.fixture(scope="module")
def voltage():
    return np.array([float(v) for v in VOLTAGE.read_text().split()])


def make_array(path, zarr_format, shape, chunks, dtype, fill_value, **bound):
    """An array of either format, with this bound, in whichever Zarr is installed."""
    if zarr_format == 3:
        return zarr.create_array(store=str(path), shape=shape, chunks=chunks, dtype=dtype,
                                 fill_value=fill_value, serializer=OrbIotSerializer(**bound),
                                 compressors=None)
    codec = bound.pop("codec", None) or OrbIotCodec(**bound)
    if ZARR_3:
        return zarr.create_array(store=str(path), shape=shape, chunks=chunks, dtype=dtype,
                                 fill_value=fill_value, zarr_format=2, compressors=codec)
    return zarr.open_array(str(path), mode="w", shape=shape, chunks=chunks, dtype=dtype,
                           compressor=codec, fill_value=fill_value)


def chunk_files(path):
    return sorted(p for p in path.rglob("*")
                  if p.is_file() and p.name not in ("zarr.json", ".zarray", ".zattrs"))


# ---------------------------------------------------------------------- arrays

@needs_zarr
@pytest.mark.parametrize("zarr_format", [2, pytest.param(3, marks=needs_format_3)])
@pytest.mark.parametrize("dtype", ["f8", "f4", "i2", "u1", "i8"])
def test_arrays_keep_their_dtype_within_the_bound(tmp_path, voltage, zarr_format, dtype):
    floats = dtype.startswith("f")
    if floats:
        data, fill, bound = voltage.reshape(64, 64).astype(dtype), np.nan, 0.01
        data[5, 5] = np.nan  # a missing reading
    else:
        data, fill, bound = np.round((voltage.reshape(64, 64) + 0.2) * 200).astype(dtype), 7, 2
    path = tmp_path / "a.zarr"
    array = make_array(path, zarr_format, data.shape, (16, 48), dtype, fill, max_error=bound)
    # Partial writes: the chunks of columns 0-47 get 40 columns in two
    # writes, the rest keep the fill value, a NaN for floats; the chunks of
    # columns 48-63 are never written.
    array[:, :20] = data[:, :20]
    array[:, 20:40] = data[:, 20:40]

    back = zarr.open_array(str(path), mode="r")[:]
    assert back.dtype == np.dtype(dtype) and back.shape == data.shape
    error = np.abs(back[:, :40].astype(np.float64) - data[:, :40].astype(np.float64))
    np.testing.assert_array_equal(np.isnan(error), np.isnan(data[:, :40].astype(np.float64)))
    assert np.nanmax(error[:, 20:]) <= bound
    # The first 20 columns were encoded again, from their decoded values, by
    # the second write: their error may have grown by one bound.
    assert np.nanmax(error[:, :20]) <= 2 * bound
    # The fill values in a written chunk are values like any other (NaN
    # exactly); chunks never written give the fill value itself.
    rest = back[:, 40:48].astype(np.float64)
    if floats:
        assert np.isnan(rest).all()
    else:
        assert np.max(np.abs(rest - fill)) <= 2 * bound
    np.testing.assert_array_equal(back[:, 48:], np.full((64, 16), fill, dtype=dtype))
    # Chunks of fill only are not written; every other one is a frame.
    stored = chunk_files(path)
    assert len(stored) == 4 and all(p.read_bytes()[:4] == b"ORBF" for p in stored)


@needs_format_3
def test_format_3_metadata_and_refused_dtypes(tmp_path):
    array = make_array(tmp_path / "a.zarr", 3, (10,), (10,), "f4", 0.0,
                       max_error_rel=0.01, data_range=5.0, effort="thorough")
    array[:] = np.linspace(0.0, 5.0, 10)
    metadata = json.loads((tmp_path / "a.zarr" / "zarr.json").read_text())
    assert metadata["codecs"] == [{"name": "orb_iot", "configuration": {
        "max_error_rel": 0.01, "data_range": 5.0, "effort": "thorough"}}]
    for dtype in ("c16", "f2", "bool"):
        with pytest.raises(ValueError, match="float64, float32 and integer"):
            make_array(tmp_path / f"{dtype}.zarr", 3, (10,), (10,), dtype, 0,
                       max_error=0.1)


# ---------------------------------------------------------------------- chunks

def test_a_long_chunk_in_memory_order(voltage):
    # More samples than one packet holds, in Fortran order as Zarr 2 may hand
    # it over: stored and given back as one series in memory order.
    chunk = np.asfortranarray(np.resize(voltage, (700, 100)).astype(np.float32))
    chunk[3, 3] = np.nan
    codec = OrbIotCodec(max_error_rel=0.01)
    decoded = codec.decode(codec.encode(chunk))
    flat = chunk.reshape(-1, order="A")
    assert decoded.dtype == np.float32 and decoded.shape == (70000,)
    np.testing.assert_array_equal(np.isnan(decoded), np.isnan(flat))
    assert np.nanmax(np.abs(decoded - flat)) <= 0.01 * np.nanmax(np.ptp(voltage))


def test_relative_bounds_follow_each_chunk_or_the_data_range():
    narrow, wide = np.linspace(0.0, 1.0, 500), np.linspace(0.0, 100.0, 500)
    per_chunk = OrbIotCodec(max_error_rel=0.01)
    whole = OrbIotCodec(max_error_rel=0.01, data_range=1000.0)
    for chunk in (narrow, wide):
        assert describe(per_chunk.encode(chunk))["max_error"] == pytest.approx(0.01 * np.ptp(chunk))
        assert describe(whole.encode(chunk))["max_error"] == pytest.approx(10.0)
    assert describe(OrbIotCodec(max_error=0).encode(wide))["max_error"] == 0.0


def test_decode_into_out(voltage):
    codec = OrbIotCodec(max_error=0.01)
    chunk = voltage[:1000].astype(np.float32).reshape(10, 100)
    encoded = codec.encode(chunk)
    expected = codec.decode(encoded)
    same = np.empty((10, 100), dtype=np.float32)
    assert codec.decode(encoded, out=same) is same
    np.testing.assert_array_equal(same.reshape(-1), expected)
    raw = bytearray(4000)  # a byte buffer takes the values' bytes
    codec.decode(encoded, out=raw)
    np.testing.assert_array_equal(np.frombuffer(raw, dtype=np.float32), expected)
    # A chunk that holds more than out is refused before it is decoded.
    with pytest.raises(ValueError, match="more than max_elements"):
        codec.decode(encoded, out=np.empty(100))
    with pytest.raises(ValueError, match="decodes to 1000 elements of float32"):
        codec.decode(encoded, out=np.empty(999))


def test_bad_chunks_are_refused():
    good = OrbIotCodec(max_error=0.01).encode(np.arange(10.0))
    container = OrbIotCodec().encode(np.arange(10.0))
    for broken, message in [
        (good[:-3], "frame truncated"),
        (good[:12] + bytes([good[12] ^ 1]) + good[13:], "frame"),
        (container[:-1] + bytes([container[-1] ^ 1]), "checksum mismatch"),
        (container + b"\x00", "stray bytes"),
        (b"ORBS\x01", "not a packet container"),
        # A packet whose runs cover 2 of the 100 samples its header gives.
        (bytes.fromhex("524f010064000000803f640021b135"), "says 100 samples, but the runs"),
        (b"zstd", "not orb_iot data"),
    ]:
        with pytest.raises(ValueError, match=message):
            OrbIotCodec(max_error=0.01).decode(broken)


@needs_zarr
@pytest.mark.parametrize("zarr_format", [2, pytest.param(3, marks=needs_format_3)])
def test_a_chunk_declaring_more_than_its_array_holds_is_refused(tmp_path, zarr_format):
    z = make_array(tmp_path / "a.zarr", zarr_format, (1024,), (1024,), "f8", 0.0, max_error=0.01)
    z[:] = np.linspace(0.0, 1.0, 1024)
    (chunk,) = chunk_files(tmp_path / "a.zarr")
    # 31 bytes that honestly declare 2**50 NaN: a reader must not allocate them.
    chunk.write_bytes(nan_frame(2**50))
    reopened = zarr.open_array(str(tmp_path / "a.zarr"), mode="r")
    with pytest.raises(ValueError, match="more than max_elements"):
        reopened[:]
    if zarr_format == 3:
        # As many elements as the chunk, in another shape.
        flat = make_array(tmp_path / "b.zarr", 3, (4, 256), (4, 256), "f8", 0.0, max_error=0.01)
        flat[:] = 1.5
        (chunk,) = chunk_files(tmp_path / "b.zarr")
        chunk.write_bytes(nan_frame(1024))
        with pytest.raises(ValueError, match=r"has shape \(1024,\), the array's chunks \(4, 256\)"):
            zarr.open_array(str(tmp_path / "b.zarr"), mode="r")[:]


# ---------------------------------------------------------------------- earlier versions

@needs_zarr
@pytest.mark.parametrize("config", [
    {"id": "orb_iot", "preset": None, "max_error": 0.01, "effort": "fast"},
    {"id": "orb_iot", "preset": "voltage", "max_error": None},
])
def test_arrays_of_earlier_versions(tmp_path, voltage, config):
    """Their configurations load, their chunks (containers) read; a new chunk
    is a frame with a bound, and a container as before without one."""
    path = tmp_path / "old.zarr"
    make_array(path, 2, (2048,), (1024,), "f8", 0.0, codec=numcodecs.get_codec(config))
    zarray = json.loads((path / ".zarray").read_text())
    zarray["compressor"] = config  # exactly as the earlier version stored it
    (path / ".zarray").write_text(json.dumps(zarray))
    old_packets = encode_series(voltage[:1024], config["preset"], max_error=config["max_error"])
    (path / "0").write_bytes(pack_container(old_packets))

    array = zarr.open_array(str(path), mode="r+")
    np.testing.assert_array_equal(array[:1024], decode_series(old_packets))
    array[1024:] = voltage[1024:2048]
    assert (path / "1").read_bytes()[:4] == (b"ORBS" if config["max_error"] is None else b"ORBF")
    if config["max_error"] is not None:
        assert np.max(np.abs(array[1024:] - voltage[1024:2048])) <= 0.01
    # An old chunk in a float32 array is converted to it.
    out = np.empty(1024, dtype=np.float32)
    numcodecs.get_codec(config).decode((path / "0").read_bytes(), out=out)
    np.testing.assert_array_equal(out, decode_series(old_packets).astype(np.float32))


def test_a_codec_without_bound_writes_containers_of_finite_samples():
    codec = OrbIotCodec("voltage")
    assert codec.encode(np.arange(10.0))[:4] == b"ORBS"
    with pytest.raises(ValueError, match="give max_error or max_error_rel to store NaN"):
        codec.encode(np.array([1.0, np.nan, 2.0]))


# ---------------------------------------------------------------------- settings

def test_numcodecs_configs_round_trip_through_json_and_pickle():
    samples = np.linspace(0.0, 3.0, 300)
    for codec, config in [
        (OrbIotCodec(max_error=0.01),
         {"id": "orb_iot", "max_error": 0.01, "effort": "fast"}),
        (OrbIotCodec(max_error_rel=0.02, data_range=5, effort="thorough"),
         {"id": "orb_iot", "max_error_rel": 0.02, "data_range": 5.0, "effort": "thorough"}),
        (OrbIotCodec("temperature", mode=0, bands=(1, 2, 3), adaptive=False),
         {"id": "orb_iot", "preset": "temperature", "max_error": None, "mode": 0,
          "bands": [1.0, 2.0, 3.0], "adaptive": False}),
    ]:
        assert codec.get_config() == config
        for again in (numcodecs.get_codec(json.loads(json.dumps(config))),
                      pickle.loads(pickle.dumps(codec))):
            assert isinstance(again, OrbIotCodec) and again == codec
            assert again.encode(samples) == codec.encode(samples)


@needs_format_3
def test_serializer_config_round_trips_through_json_pickle_and_the_registry():
    from zarr.registry import get_codec_class

    codec = OrbIotSerializer(max_error_rel=0.01, data_range=2.0)
    assert codec.to_dict() == {"name": "orb_iot", "configuration": {
        "max_error_rel": 0.01, "data_range": 2.0, "effort": "fast"}}
    assert get_codec_class("orb_iot") is OrbIotSerializer
    for again in (OrbIotSerializer.from_dict(json.loads(json.dumps(codec.to_dict()))),
                  pickle.loads(pickle.dumps(codec))):
        assert again == codec and hash(again) == hash(codec)
    with pytest.raises(TypeError):
        OrbIotSerializer.from_dict({"name": "orb_iot", "configuration": {"gain": 2}})


BAD_SETTINGS = [
    ({"max_error": -1.0}, ValueError),
    ({"max_error": float("nan")}, ValueError),
    ({"max_error_rel": float("inf")}, ValueError),
    ({"max_error": 0.1, "max_error_rel": 0.01}, TypeError),
    ({"max_error": 0.1, "data_range": 1.0}, TypeError),
    ({"max_error_rel": 0.1, "data_range": -1.0}, ValueError),
    ({"max_error": 0.1, "effort": "slow"}, ValueError),
]


@pytest.mark.parametrize("arguments, error", BAD_SETTINGS + [
    ({"preset": "lukewarm"}, ValueError),
    ({"gain": 2.0}, TypeError),
    ({"threshold": float("nan")}, ValueError),
    ({"mode": 256}, ValueError),
    ({"max_error": 0.1, "mode": 3}, ValueError),
    ({"max_error": 0.1, "threshold": 0.2}, TypeError),
    ({"effort": "thorough"}, TypeError),
])
def test_bad_numcodecs_settings_are_refused_when_made(arguments, error):
    with pytest.raises(error):
        OrbIotCodec(**arguments)


@needs_format_3
@pytest.mark.parametrize("arguments, error", BAD_SETTINGS + [({}, TypeError)])
def test_bad_serializer_settings_are_refused_when_made(arguments, error):
    with pytest.raises(error):
        OrbIotSerializer(**arguments)


# ---------------------------------------------------------------------- finding the codecs

def test_the_codec_does_not_load_the_command_line():
    # The container is a module of its own, below both of them.
    out = subprocess.run([sys.executable, "-c", "import sys, orb_iot.zarr; "
                          "print('orb_iot.cli' in sys.modules)"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


@needs_zarr
def test_arrays_open_without_importing_the_package(tmp_path, voltage):
    groups = {"numcodecs.codecs": "orb_iot.zarr:OrbIotCodec"}
    if ZARR_3:
        groups["zarr.codecs"] = "orb_iot.zarr:OrbIotSerializer"
    for group, value in groups.items():
        declared = [e.value for e in entry_points(group=group) if e.name == "orb_iot"]
        if not declared:
            pytest.skip(f"the installed package declares no {group} entry point")
        assert declared == [value]
    data = voltage[:1000].astype(np.float32)
    data[10] = np.nan
    paths = []
    for zarr_format in [2, 3] if ZARR_3 else [2]:
        path = tmp_path / f"v{zarr_format}.zarr"
        make_array(path, zarr_format, data.shape, (300,), "f4", np.nan, max_error=0.01)[:] = data
        paths.append(str(path))
    expected = zarr.open_array(paths[0], mode="r")[:]
    # A fresh interpreter that never imports orb_iot itself.
    script = (
        "import sys, numpy as np, zarr\n"
        "for path in sys.argv[1:]:\n"
        "    np.save(path + '.npy', zarr.open_array(path, mode='r')[:])\n"
    )
    out = subprocess.run([sys.executable, "-c", script, *paths], capture_output=True,
                         text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    for path in paths:
        np.testing.assert_array_equal(np.load(path + ".npy"), expected)
