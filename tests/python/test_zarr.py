"""The numcodecs codec OrbIotCodec, alone and inside a Zarr array."""

import json
import struct
import subprocess
import sys
from importlib.metadata import entry_points

import pytest

np = pytest.importorskip("numpy")
numcodecs = pytest.importorskip("numcodecs")

from conftest import REPO  # noqa: E402
from orb_iot import api  # noqa: E402
from orb_iot.api import decode  # noqa: E402
from orb_iot.zarr import OrbIotCodec  # noqa: E402
from test_cli import container_packets  # noqa: E402  (the same container as the CLI's)

VOLTAGE = REPO / "data" / "sensors" / "voltage_ipd_plethysmograph.txt"  # 4096 samples


@pytest.fixture(scope="module")
def voltage():
    return np.array([float(v) for v in VOLTAGE.read_text().split()])


@pytest.mark.parametrize(
    "shape, order",
    [((0,), "C"), ((1,), "C"), ((64, 64), "C"), ((64, 64), "F"),
     ((70000,), "C")],  # more samples than one packet holds
)
def test_chunks_of_any_shape_round_trip(voltage, shape, order):
    size = int(np.prod(shape))
    chunk = np.resize(voltage, size).reshape(shape, order=order)
    codec = OrbIotCodec(max_error=0.01) if size < 10000 else OrbIotCodec("voltage")
    encoded = codec.encode(chunk)
    found = container_packets(encoded)
    assert sum(struct.unpack_from("<H", p, 4)[0] for p in found) == size
    if size > 65535:
        assert len(found) >= 2
    else:
        assert len(found) == min(size, 1)  # an empty chunk is a container of no packets
    decoded = codec.decode(encoded)
    assert decoded.dtype == np.float64 and decoded.size == size
    # The samples are the chunk in its memory order, exactly as the packets decode.
    flat = chunk.reshape(-1, order="A")
    np.testing.assert_array_equal(decoded, np.concatenate([decode(p) for p in found] or [[]]))
    if size < 10000:
        assert np.max(np.abs(decoded - flat), initial=0.0) <= 0.01


def test_decode_into_out(voltage):
    codec = OrbIotCodec(max_error=0.01)
    chunk = voltage[:1000].reshape(10, 100)
    encoded = codec.encode(chunk)
    expected = codec.decode(encoded)

    same = np.empty((10, 100))
    assert codec.decode(encoded, out=same) is same
    np.testing.assert_array_equal(same.reshape(-1), expected)

    raw = bytearray(8000)  # a byte buffer takes the float64 bytes
    codec.decode(encoded, out=raw)
    np.testing.assert_array_equal(np.frombuffer(raw, dtype=np.float64), expected)

    # Also from a bare packet, as another writer might store it.
    bare = np.empty(1000)
    codec.decode(container_packets(encoded)[0], out=bare)
    np.testing.assert_array_equal(bare, expected)

    with pytest.raises(ValueError, match="decodes to 1000"):
        codec.decode(encoded, out=np.empty(999))


def test_config_round_trips_through_json_and_the_registry():
    codec = OrbIotCodec("temperature", mode=0, bands=(1, 2, 3), adaptive=False)
    config = codec.get_config()
    assert config == {"id": "orb_iot", "preset": "temperature", "max_error": None,
                      "mode": 0, "bands": [1.0, 2.0, 3.0], "adaptive": False}
    again = numcodecs.get_codec(json.loads(json.dumps(config)))
    assert isinstance(again, OrbIotCodec) and again == codec
    samples = np.linspace(0.0, 3.0, 300)
    assert again.encode(samples) == codec.encode(samples)
    assert OrbIotCodec.from_config({"max_error": 0.5}).get_config()["max_error"] == 0.5


def test_bounded_config_keeps_effort_and_mode():
    codec = OrbIotCodec("voltage", max_error=0.05, mode=0)
    config = codec.get_config()
    assert config == {"id": "orb_iot", "preset": "voltage", "max_error": 0.05, "effort": "fast",
                      "mode": 0}
    # Metadata written before effort existed opens with the default.
    assert OrbIotCodec.from_config({"max_error": 0.05}).get_config()["effort"] == "fast"
    again = numcodecs.get_codec(json.loads(json.dumps(dict(config, effort="thorough"))))
    samples = np.cumsum(np.random.default_rng(1).normal(size=3000)) * 0.01
    for made in (codec, again):
        packets = container_packets(made.encode(samples))
        assert all(api.inspect(p).mode == 0 and api.inspect(p).preset_id == 5 for p in packets)
        assert np.max(np.abs(made.decode(made.encode(samples)) - samples)) <= 0.05


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"preset": "lukewarm"}, ValueError),
        ({"max_error": 0.0}, ValueError),
        ({"max_error": float("nan")}, ValueError),
        ({"gain": 2.0}, TypeError),
        ({"threshold": float("nan")}, ValueError),
        ({"mode": 256}, ValueError),
        ({"max_error": 0.1, "effort": "slow"}, ValueError),
        ({"max_error": 0.1, "mode": 3}, ValueError),
        ({"max_error": 0.1, "threshold": 0.2}, TypeError),
        ({"effort": "thorough"}, TypeError),
    ],
)
def test_bad_settings_are_refused_when_made(arguments, error):
    with pytest.raises(error):
        OrbIotCodec(**arguments)


def test_bad_chunks_and_containers():
    codec = OrbIotCodec()
    with pytest.raises(ValueError, match="finite"):
        codec.encode(np.array([1.0, np.nan, 2.0]))
    with pytest.raises(TypeError):
        codec.encode(np.array(["a", "b"]))
    good = codec.encode(np.arange(10.0))
    for broken, message in [
        (good[:-1] + bytes([good[-1] ^ 1]), "checksum mismatch"),
        (good + b"\x00", "stray bytes"),
        (good[:10], "truncated"),
        (b"ORBS\x01", "not a packet container"),
        # A packet whose runs cover 2 of the 100 samples its header gives.
        (bytes.fromhex("524f010064000000803f640021b135"), "says 100 samples, but the runs"),
    ]:
        with pytest.raises(ValueError, match=message):
            codec.decode(broken)


def _zarr_array(path, data, chunks, codec):
    """A Zarr format 2 array with the codec as compressor, in either Zarr."""
    zarr = pytest.importorskip("zarr")
    if int(zarr.__version__.split(".")[0]) >= 3:
        array = zarr.create_array(store=str(path), shape=data.shape, chunks=chunks, dtype="f8",
                                  zarr_format=2, compressors=codec, fill_value=0.0)
    else:
        array = zarr.open_array(str(path), mode="w", shape=data.shape, chunks=chunks,
                                dtype="f8", compressor=codec, fill_value=0.0)
    array[:] = data
    return zarr.open_array(str(path), mode="r")


def test_zarr_array_round_trip(tmp_path, voltage):
    data = voltage.reshape(64, 64)
    reopened = _zarr_array(tmp_path / "v.zarr", data, (16, 48),
                           OrbIotCodec(max_error=0.01, effort="thorough"))
    back = reopened[:]
    assert back.shape == data.shape and back.dtype == np.float64
    assert np.max(np.abs(back - data)) <= 0.01
    # Partial reads go through the same chunks.
    np.testing.assert_array_equal(reopened[5:40, 47:50], back[5:40, 47:50])
    metadata = json.loads((tmp_path / "v.zarr" / ".zarray").read_text())
    assert metadata["compressor"] == {"id": "orb_iot", "preset": None, "max_error": 0.01,
                                      "effort": "thorough"}
    # Every stored chunk is a container, edge chunks included.
    chunk_files = [p for p in (tmp_path / "v.zarr").iterdir() if not p.name.startswith(".")]
    assert len(chunk_files) == 4 * 2
    assert all(p.read_bytes()[:4] == b"ORBS" for p in chunk_files)


def test_the_codec_does_not_load_the_command_line():
    # The container is a module of its own, below both of them.
    out = subprocess.run([sys.executable, "-c", "import sys, orb_iot.zarr; "
                          "print('orb_iot.cli' in sys.modules)"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_found_by_id_through_the_entry_point(tmp_path):
    declared = [e for e in entry_points(group="numcodecs.codecs") if e.name == "orb_iot"]
    if not declared:
        pytest.skip("the installed package declares no numcodecs.codecs entry point")
    assert declared[0].value == "orb_iot.zarr:OrbIotCodec"
    # A fresh interpreter that never imports orb_iot.zarr itself.
    script = (
        "import numcodecs, numpy as np\n"
        "codec = numcodecs.get_codec({'id': 'orb_iot', 'preset': 'voltage'})\n"
        "print(type(codec).__module__, codec.decode(codec.encode(np.zeros(5))).size)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["orb_iot.zarr", "5"]
