"""Round trips through encode_packet and decode_packet, checked against the C
functions of the same shared object: on real sensor series with every
preset, and on the accepted argument forms."""

import struct

import pytest

np = pytest.importorskip("numpy")

from conftest import PRESETS, build_packet, sensor_dir  # noqa: E402

SENSORS = sensor_dir()
SERIES = sorted(SENSORS.glob("*.txt")) if SENSORS else []


def load(path):
    return np.array(path.read_text().split(), dtype=np.float64)


@pytest.fixture(scope="module")
def series():
    if not SERIES:
        pytest.skip("no sensor series found")
    return {path.name: load(path) for path in SERIES}


def check_decoded(native, native_c, packet, n):
    """decode_packet's array: float64, one dimension, C-contiguous, writeable,
    owning its memory through its base, equal to orb_iot_decode's output."""
    decoded = native.decode_packet(packet)
    assert type(decoded) is np.ndarray
    assert decoded.dtype == np.float64 and decoded.ndim == 1
    assert decoded.shape == (n,) and decoded.strides == (8,)
    assert decoded.flags.c_contiguous and decoded.flags.writeable and decoded.flags.aligned
    assert not decoded.flags.owndata and decoded.base is not None
    code, expected = native_c.decode(packet)
    assert code == n
    assert decoded.tobytes() == expected.tobytes()  # bit for bit, NaNs included
    return decoded


@pytest.mark.parametrize("preset", PRESETS)
def test_real_series_with_every_preset(native, native_c, series, preset):
    settings = native_c.preset(preset)
    encoded = 0
    for name, samples in series.items():
        expected = native_c.encode(samples, settings)
        if expected == -2:  # needs more than 8192 tokens with these settings
            with pytest.raises(RuntimeError, match="^native encode failed$"):
                native.encode_packet(samples, **settings)
            continue
        packet = native.encode_packet(samples, **settings)
        assert type(packet) is bytes
        assert packet == expected, name
        assert packet[3] >> 2 & 15 == settings["preset_id"]
        check_decoded(native, native_c, packet, len(samples))
        encoded += 1
    assert encoded > 0


def test_presets_from_the_c_library(native_c):
    assert native_c.preset("temperature") == {
        "mode": 1, "threshold": 0.05, "step": 0.0, "bands": (1.0, 2.0, 4.0), "adaptive": True,
        "thr_min": 0.001, "thr_max": 1.0, "alpha": 0.95, "k": 0.15, "preset_id": 0}
    assert [native_c.preset(p)["preset_id"] for p in PRESETS] == list(range(9))


def test_worked_example(native, native_c, temperature):
    packet = native.encode_packet(np.array([20.0, 20.0, 20.0]), **temperature)
    assert len(packet) == 16
    magic, version, flags, count, first, step_units = struct.unpack_from("<HBBHfH", packet)
    assert (magic, version, flags, count, first, step_units) == (0x4F53, 1, 0x43, 3, 20.0, 10)
    assert native.decode_packet(packet).tolist() == [20.0, 20.0, 20.0]


def ramp():
    return np.linspace(-3.0, 5.0, 64) ** 2


EQUIVALENT_FORMS = [
    # (description, changes to the samples or settings, expected header change)
    ("mode True is mode 1", {"mode": True}, None),
    ("integer threshold", {"threshold": 1}, {"threshold": 1.0}),
    ("integer bands", {"bands": (1, 2, 4)}, {"bands": (1.0, 2.0, 4.0)}),
    ("numpy scalars", {"mode": np.uint8(1), "threshold": np.float32(0.5), "k": np.int64(0)},
     {"mode": 1, "threshold": float(np.float32(0.5)), "k": 0.0}),
    ("numpy true", {"adaptive": np.True_}, {"adaptive": True}),
    ("numpy false", {"adaptive": np.False_}, {"adaptive": False}),
    ("tuple subclass", {"bands": type("Bands", (tuple,), {})((1.0, 2.0, 4.0))},
     {"bands": (1.0, 2.0, 4.0)}),
]


@pytest.mark.parametrize("changes, plain", [c[1:] for c in EQUIVALENT_FORMS],
                         ids=[c[0] for c in EQUIVALENT_FORMS])
def test_equivalent_argument_forms(native, native_c, temperature, changes, plain):
    """Accepted Python forms give the packet of their plain values, and the
    packet orb_iot_encode writes."""
    plain_settings = {**temperature, **changes, **(plain or {})}
    packet = native.encode_packet(ramp(), **{**temperature, **changes})
    assert packet == native.encode_packet(ramp(), **plain_settings)
    assert packet == native_c.encode(ramp(), plain_settings)


@pytest.mark.parametrize("mode, preset_id, recorded_mode, recorded_preset", [
    (7, 1, 1, 1), (2, 0, 2, 0), (0, 20, 0, 4), (1, 255, 1, 15), (255, 17, 1, 1)])
def test_values_reach_the_codec_unchanged(native, native_c, temperature, mode, preset_id,
                                          recorded_mode, recorded_preset):
    settings = {**temperature, "mode": mode, "preset_id": preset_id}
    packet = native.encode_packet(ramp(), **settings)
    assert packet == native_c.encode(ramp(), settings)
    assert packet[3] >> 6 == recorded_mode
    assert packet[3] >> 2 & 15 == recorded_preset
    check_decoded(native, native_c, packet, 64)


def test_unusual_values_are_coded_not_refused(native, native_c, temperature):
    samples = ramp()
    samples[10] = np.nan
    samples[20] = np.inf
    for changes in ({}, {"threshold": float("nan")}, {"step": -1.0}, {"bands": (16, 4, 1)},
                    {"alpha": float("inf"), "adaptive": False}):
        settings = {**temperature, **changes}
        packet = native.encode_packet(samples, **settings)
        assert packet == native_c.encode(samples, settings)
        check_decoded(native, native_c, packet, 64)


def test_array_forms_read_in_place(native, temperature):
    expected = native.encode_packet(ramp(), **temperature)

    read_only = ramp()
    read_only.flags.writeable = False
    assert native.encode_packet(read_only, **temperature) == expected

    class Samples(np.ndarray):
        pass

    assert native.encode_packet(ramp().view(Samples), **temperature) == expected
    assert native.encode_packet(np.asfortranarray(ramp()), **temperature) == expected
    assert native.encode_packet(samples=ramp(), **temperature) == expected

    # Unaligned data: a float64 view one byte into a byte buffer.
    raw = np.zeros(64 * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    unaligned[:] = ramp()
    assert not unaligned.flags.aligned
    assert native.encode_packet(unaligned, **temperature) == expected

    # A one-element view of a strided array is contiguous.
    single = ramp()[5::7][:1]
    assert native.encode_packet(single, **temperature) == native.encode_packet(
        np.array([ramp()[5]]), **temperature)


def test_samples_are_not_written(native, temperature):
    samples = ramp()
    before = samples.copy()
    native.encode_packet(samples, **temperature)
    assert samples.tobytes() == before.tobytes()


def test_decoded_array_is_independent_and_outlives_the_packet(native, temperature):
    packet = native.encode_packet(ramp(), **temperature)
    first = native.decode_packet(packet)
    second = native.decode_packet(packet)
    first[:] = 0.0
    assert np.array_equal(second, native.decode_packet(packet))
    del packet
    view = second[10:20]
    del second
    assert view.shape == (10,) and np.isfinite(view).all()


def test_short_byte_layout_packet(native, native_c):
    # Step mode, five samples announced, runs adding up to two: three samples.
    packet = build_packet(bytes([0x01, 0x01]), flags=0x00, sample_count=5, first=1.5)
    decoded = check_decoded(native, native_c, packet, 3)
    assert decoded.tolist() == [1.5, 1.5, 1.5]
    # An empty payload: the first sample alone.
    assert native.decode_packet(build_packet(sample_count=1, first=-2.0)).tolist() == [-2.0]
