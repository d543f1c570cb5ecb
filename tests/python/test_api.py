"""The high-level API: presets, encode with stored steps and first samples,
series of any length, decode and inspect.  Error-bounded encoding
(max_error=) has its own file, test_bounded.py."""

import math
import struct
import sys
import typing

import pytest

np = pytest.importorskip("numpy")
hypothesis = pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, example, given, settings, strategies as st  # noqa: E402

from conftest import PRESETS as PRESET_NAMES, REPO, build_packet  # noqa: E402
from orb_iot import api, series as series_module  # noqa: E402
from orb_iot._orb_iot_native import decode_packet, encode_packet  # noqa: E402

CHECKS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

FIXED = dict(mode=1, threshold=0.05, step=0.01, bands=(1.0, 4.0, 16.0), adaptive=False,
             thr_min=0.001, thr_max=1.0, alpha=0.95, k=0.15, preset_id=8)


def f32(value):
    return float(np.float32(value))


def max_error(packet_or_packets, samples):
    decoded = (api.decode(packet_or_packets) if isinstance(packet_or_packets, bytes)
               else api.decode_series(packet_or_packets))
    assert decoded.shape == (len(samples),)
    return float(np.max(np.abs(decoded - samples)))


@st.composite
def series(draw, min_size=1, max_size=3000):
    """Finite series of many shapes and scales, generated from a drawn seed."""
    n = draw(st.integers(min_size, max_size))
    shape = draw(st.sampled_from(["walk", "sine", "jumps", "constant", "integers", "noise",
                                  "ramp"]))
    scale = 10.0 ** draw(st.integers(-3, 6))
    offset = draw(st.sampled_from([0.0, 1.0, -37.4, 101325.0, 1e6])) * scale
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    t = np.arange(n, dtype=np.float64)
    if shape == "walk":
        x = np.cumsum(rng.normal(size=n))
    elif shape == "sine":
        x = np.sin(t / rng.uniform(3, 300)) + 0.05 * rng.normal(size=n)
    elif shape == "jumps":
        x = np.repeat(rng.normal(size=n // 20 + 1) * 10, 20)[:n] + 0.01 * rng.normal(size=n)
    elif shape == "constant":
        x = np.zeros(n)
    elif shape == "integers":
        x = np.cumsum(rng.integers(-3, 4, size=n)).astype(np.float64)
    elif shape == "noise":
        x = rng.normal(size=n)
    else:
        x = t * rng.uniform(-1, 1)
    return offset + scale * x


# ---------------------------------------------------------------------------
# Presets and settings
# ---------------------------------------------------------------------------


def test_presets_equal_the_c_presets_and_are_read_only(native_c):
    assert list(api.PRESETS) == list(PRESET_NAMES)
    # The names callers' type checkers accept are the ones that exist.
    assert typing.get_args(api.PresetName) == tuple(PRESET_NAMES)
    for name in PRESET_NAMES:
        assert api.PRESETS[name].as_dict() == native_c.preset(name), name
    with pytest.raises(TypeError):
        api.PRESETS["mine"] = api.PRESETS["generic"]
    with pytest.raises(AttributeError):
        api.PRESETS["generic"].step = 1.0


@pytest.mark.parametrize("changes, error, message", [
    ({"colour": 1}, TypeError, "colour"),
    ({"mode": 1.0}, TypeError, "mode"),
    ({"mode": 256}, ValueError, "mode"),
    ({"preset_id": 16}, ValueError, "preset_id"),
    ({"adaptive": 1}, TypeError, "adaptive"),
    ({"threshold": "0.1"}, TypeError, "threshold"),
    ({"threshold": complex(1, 1)}, TypeError, "threshold"),
    ({"threshold": math.nan}, ValueError, "NaN"),
    ({"step": math.inf}, ValueError, "step"),
    ({"bands": (1.0, 2.0)}, ValueError, "three"),
    ({"thr_min": 0.5, "thr_max": 0.1}, ValueError, "thr_min <= thr_max"),
])
def test_bad_settings_are_refused_before_coding(changes, error, message):
    with pytest.raises(error, match=message):
        api.encode([1.0, 2.0, 3.0], "generic", **changes)


def test_without_a_bound_or_a_preset_nothing_is_chosen_for_the_caller():
    # A preset bounds no error: on the wrong scale it flattens a series.
    # Settings alone do not name one either.
    for call in (lambda: api.encode([1.0, 2.0]), lambda: api.encode_series([1.0, 2.0]),
                 lambda: api.encode([1.0, 2.0], step=0.1)):
        with pytest.raises(TypeError, match="needs a bound or a preset: max_error=.*max_error_rel"
                                            ".*temperature, vibration.*generic"):
            call()


def test_preset_forms_and_unknown_names():
    x = np.linspace(0.0, 3.0, 50)
    own = api.PRESETS["pressure"].replace(bands=[1, 2, 8], adaptive=np.bool_(True))
    assert own == api.PRESETS["pressure"]
    assert api.encode(x, own) == api.encode(x, "pressure")
    assert api.inspect(api.encode(x, "pressure", preset_id=12)).preset_id == 12
    with pytest.raises(ValueError, match="unknown preset 'thermo'"):
        api.encode(x, "thermo")
    with pytest.raises(TypeError):
        api.encode(x, 3)


# ---------------------------------------------------------------------------
# What the codec is handed: the estimate, stored steps, stored first samples
# ---------------------------------------------------------------------------


@CHECKS
@given(series(min_size=2, max_size=2000))
def test_step_estimate_is_the_codecs_own(x):
    # The codec's arithmetic, one operation at a time: a left-to-right sum
    # (NumPy's own sum adds pairwise and differs in the last bits), the
    # mean, a left-to-right sum of rounded squares, the population variance.
    total = 0.0
    for value in x.tolist():
        total += value
    mean = total / len(x)
    acc = 0.0
    for value in x.tolist():
        acc += (value - mean) * (value - mean)
    sd = math.sqrt(acc / len(x))
    estimate = series_module._estimate_step(x)
    assert estimate == (sd * 0.015625 if sd > 0 else 0.001)
    # The quantiser tracks increments with the unrounded step, so the tokens
    # (and so the packet) change with its last bits.
    for mode in (0, 1):
        settings_ = dict(FIXED, mode=mode, threshold=0.0)
        assert (encode_packet(x, **dict(settings_, step=0.0))
                == encode_packet(x, **dict(settings_, step=estimate)))


def test_step_estimate_worked_values():
    assert series_module._estimate_step(np.array([1.0, 2.0, 3.0, 4.0])) == 0.017469281074217108
    assert series_module._estimate_step(np.array([5.0, 5.0])) == 0.001
    assert series_module._estimate_step(np.array([0.0, 1e-12])) == 5e-13 / 64


def test_every_stored_step_survives_the_header_round_trip():
    # A step of k units passed as k / 10000.0 is stored as k and rebuilt by
    # the decoder as k / 10000.0: the same double the encoder tracked.
    k = np.arange(1, 65536)
    step = k / 10000.0
    assert np.array_equal(np.round(step * 10000.0), k)
    assert all(series_module._step_units(s) == i for i, s in zip(k.tolist(), step.tolist()))


@pytest.mark.parametrize("step, units", [
    (0.01, 100), (0.0625, 625), (0.00025, 3), (0.00015, 1), (1e-9, 1),
    (6.5534, 65534), (6.55345, 65535), (7.0, 65535), (1.23456789e-3, 12),
])
def test_given_steps_are_stored_to_the_nearest_unit(step, units):
    info = api.inspect(api.encode([0.0, 1.0, 3.0], "generic", **dict(FIXED, step=step)))
    assert info.step_units == units and info.step == units / 10000.0


@CHECKS
@given(st.floats(-1e4, 1e4), st.floats(1e-4, 0.01), st.integers(0, 2**32 - 1),
       st.integers(2, 3000))
def test_decoder_rebuilds_what_the_encoder_tracked(first, step, seed, n):
    # Without adaptation, with every difference within 10 steps, a closed
    # loop keeps each sample after the first within half a stored step of
    # the input: a dead zone of half a step, and the nearest level (levels 1
    # to 15 lie one step apart) for the rest.  That holds only if the
    # decoder starts from and adds the very values the encoder tracked; the
    # step given here is no whole number of units, and the first sample no
    # 32-bit float: up to 0.0005 off near 1e4, which adds at most 5 steps to
    # the first difference.
    rng = np.random.default_rng(seed)
    x = first + np.cumsum(rng.uniform(-10.0, 10.0, size=n)) * step
    stored = round(step * 10000.0) / 10000.0
    packet = api.encode(x, "generic", **dict(FIXED, step=step, threshold=stored / 2))
    decoded = api.decode(packet)
    assert decoded[0] == f32(x[0])
    slack = 1e-12 * (1.0 + np.max(np.abs(x)))
    assert np.max(np.abs(decoded[1:] - x[1:])) <= stored / 2 + slack


def test_gps_track_with_an_estimated_step_stays_on_track():
    # The estimated step of a 10 Hz track is about 1e-5 degrees and is stored
    # as one unit, 1e-4.  Coded with the estimate, every increment decodes
    # several times too large; coded with the stored step, each sample stays
    # within the dead zone (0.001 degrees) of the track.
    x = np.loadtxt(REPO / "data" / "sensors" / "gps_virb-ultra30_lat.txt")
    settings_ = api.PRESETS["gps_track"].replace(adaptive=False)
    assert series_module._estimate_step(x) < 0.5e-4
    raw = decode_packet(encode_packet(x, **settings_.as_dict()))
    assert np.max(np.abs(raw - x)) > 0.002
    assert max_error(api.encode(x, settings_), x) <= 0.001 + abs(x[0] - f32(x[0]))


# ---------------------------------------------------------------------------
# Samples
# ---------------------------------------------------------------------------


def test_every_array_like_form_gives_the_same_packet():
    values = np.array([3.0, 4.0, 1.0, -2.0, 8.0, 8.0, 5.0])
    expected = api.encode(values, "temperature")
    big_endian = values.astype(">f8")
    strided = np.repeat(values, 2)[::2]
    read_only = values.copy()
    read_only.flags.writeable = False
    for form in (values.tolist(), tuple(values.tolist()), values.astype(np.int32),
                 values.astype(np.float32), values.astype(np.int64), big_endian, strided,
                 read_only, [np.int8(v) for v in values]):
        assert api.encode(form, "temperature") == expected
    caller = values.copy()
    api.encode(caller, max_error=1.0)
    assert np.array_equal(caller, values)  # the first sample is replaced in a copy only


@pytest.mark.parametrize("samples, error, message", [
    ([], ValueError, "empty"),
    ([1.0, math.nan, 2.0], ValueError, "sample 1 is nan"),
    ([1.0, 2.0, -math.inf], ValueError, "sample 2 is -inf"),
    ([[1.0, 2.0], [3.0, 4.0]], ValueError, "one-dimensional"),
    (5.0, ValueError, "one-dimensional"),
    (["a", "b"], TypeError, "real numbers"),
    ([1 + 2j, 3.0], TypeError, "real numbers"),
    (np.zeros(65536), ValueError, "at most 65535 samples.*encode_series"),
    ([3.5e38, 1.0], ValueError, "32-bit float range"),
])
def test_unusable_samples_are_refused(samples, error, message):
    with pytest.raises(error, match=message):
        api.encode(samples, "generic")
    if len(np.shape(samples)) == 1 and np.size(samples) <= 65535:
        with pytest.raises(error, match=message):
            api.encode_series(samples, max_error=0.1)


def test_no_packet_is_returned_that_a_decoder_refuses():
    # 8000 tokens, but the long quiet run is cut into 127-sample codes in the
    # payload and the codes exceed the 8192 a decoder accepts: the native
    # encoder refuses it, and the high-level layer splits it.
    x = np.concatenate([np.zeros(50000), np.arange(8000) % 2 * 1.0])
    settings_ = dict(FIXED, threshold=0.5, step=1.0)
    with pytest.raises(RuntimeError, match="native encode failed"):
        encode_packet(x, **settings_)
    with pytest.raises(ValueError, match="more than 8192 run tokens.*encode_series"):
        api.encode(x, "generic", **settings_)
    packets = api.encode_series(x, "generic", **settings_)
    assert len(packets) == 2
    assert np.array_equal(api.decode_series(packets), x)


# ---------------------------------------------------------------------------
# Series of any length
# ---------------------------------------------------------------------------


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(1, 140000), st.sampled_from(["noise", "walk"]),
       st.sampled_from(["vibration", "temperature"]), st.integers(0, 2**32 - 1))
@example(65535, "walk", "vibration", 1)
@example(65536, "walk", "temperature", 2)
@example(20000, "noise", "vibration", 3)
def test_series_split_into_packets_that_start_from_real_samples(n, kind, preset, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) if kind == "noise" else np.cumsum(rng.normal(size=n)) * 0.01
    packets = api.encode_series(x, preset)
    decoded = api.decode_series(packets)
    assert decoded.shape == x.shape
    start = 0
    for packet in packets:
        count = api.inspect(packet).sample_count
        assert 1 <= count <= 65535
        # Each packet is the series' own slice, coded on its own.
        assert packet == api.encode(x[start:start + count], preset)
        assert decoded[start] == f32(x[start])
        start += count
    assert start == n
    # Noise needs about a token a sample, but equal neighbours share one: a
    # series just past the 8192 tokens may still fit, twice as long may not.
    if kind == "noise" and preset == "vibration" and n > 2 * 8193:
        assert len(packets) > math.ceil(n / 65535)  # split by tokens, not only by length


def test_decode_series_of_nothing():
    assert api.decode_series([]).shape == (0,)


# ---------------------------------------------------------------------------
# decode and inspect
# ---------------------------------------------------------------------------

WORKED = bytes.fromhex("534F014D06000000000071 02C800A47A006102".replace(" ", ""))


def test_decode_takes_any_bytes_like_packet():
    expected = decode_packet(WORKED)
    for form in (WORKED, bytearray(WORKED), memoryview(WORKED),
                 memoryview(b"xx" + WORKED)[2:]):
        decoded = api.decode(form)
        assert decoded.dtype == np.float64 and np.array_equal(decoded, expected)
    with pytest.raises(TypeError, match="bytes"):
        api.decode(WORKED.hex())


def test_inspect_reads_the_header():
    info = api.inspect(WORKED)
    assert info == api.PacketInfo(layout="bit_zero_run", mode=1, preset_id=3, adaptive=False,
                                  sample_count=6, first_sample=0.0, step=0.0625,
                                  step_units=625, checksum_valid=True, length=19)
    assert info.preset == "pressure"
    with pytest.raises(AttributeError):
        info.mode = 2
    layouts = {
        "byte": build_packet(flags=0x00), "word": build_packet(flags=0x40),
        "bit_plain": build_packet(flags=0x41), "bit_zero_run": build_packet(flags=0x81,
                                                                            magic=0x4F53),
    }
    for layout, packet in layouts.items():
        assert api.inspect(packet).layout == layout


def corrupt(packet, offset, value):
    return packet[:offset] + bytes([value]) + packet[offset + 1:]


@pytest.mark.parametrize("packet, message", [
    (b"", "too short: 0 bytes"),
    (WORKED[:13], "too short: 13 bytes"),
    (corrupt(WORKED, 1, 0x52), "bad magic"),
    (build_packet(version=2), "version 2"),
    (corrupt(WORKED, 9, 1), "checksum"),
    (build_packet(flags=0xC0), "mode 3"),
])
def test_malformed_packets_say_why(packet, message):
    with pytest.raises(ValueError, match=message):
        api.inspect(packet)
    with pytest.raises(ValueError, match=message):
        api.decode(packet)


def test_checksum_state_without_verification():
    bad = corrupt(WORKED, 12, 0xFF)
    assert api.inspect(bad, verify=False).checksum_valid is False
    assert api.inspect(WORKED, verify=False).checksum_valid is True


def test_decode_of_a_payload_that_does_not_match_its_header():
    with pytest.raises(ValueError, match="payload"):
        api.decode(build_packet(flags=0x41, sample_count=3))  # bits missing
    assert api.decode(build_packet(flags=0x00, sample_count=0)).shape == (0,)


# Nine samples: runs must sum to 8.  One zero run per payload; the bit layouts
# refuse a wrong sum natively, the byte and word layouts decode natively to
# fewer samples or a cut series, and only the check above them refuses.
RUN_SUM_PAYLOADS = {
    "byte": lambda run: build_packet(bytes([run]), sample_count=9),
    "word": lambda run: build_packet(bytes([0, run]), flags=0x40, sample_count=9),
    "bit_plain": lambda run: build_packet(bytes([0x80, run >> 1, (run & 1) << 7]), flags=0x41,
                                          sample_count=9),
    "bit_zero_run": lambda run: build_packet(bytes([0x40 | (run - 2) >> 1, (run - 2) << 7 & 0x80]),
                                             flags=0x41, sample_count=9, magic=0x4F53),
}


@pytest.mark.parametrize("layout", RUN_SUM_PAYLOADS)
@pytest.mark.parametrize("run", [2, 8, 12])
def test_runs_must_cover_the_samples_the_header_announces(layout, run):
    packet = RUN_SUM_PAYLOADS[layout](run)
    if run == 8:
        assert api.decode(packet).shape == (9,)
        assert api.decode_series([packet, packet]).shape == (18,)
        return
    if layout in ("byte", "word"):
        assert decode_packet(packet).shape == (min(run + 1, 9),)  # the native layer as it is
        message = rf"header says 9 samples, but the runs of its {layout} payload sum to {run}, not 8"
    else:
        message = f"its {layout} payload does not code 9 samples"
    for decoder in (api.decode, lambda p: api.decode_series([build_packet(), p])):
        with pytest.raises(ValueError, match=message):
            decoder(packet)


HUGE = [1e39, 1e305, sys.float_info.max]


@pytest.mark.parametrize("value", HUGE)
@pytest.mark.parametrize("setting", ["max_error", "step", "threshold", "thr_max", "k", "alpha"])
def test_huge_bounds_and_settings_give_a_packet(setting, value):
    x = np.arange(10.0)
    for encoder in (api.encode, api.encode_series):
        packets = encoder(x, "generic", **{setting: value})
        packets = [packets] if isinstance(packets, bytes) else packets
        decoded = api.decode_series(packets)
        assert decoded.shape == x.shape
        if setting == "max_error":
            assert np.max(np.abs(decoded - x)) <= value
        if setting == "step":
            assert api.inspect(packets[0]).step_units == 65535  # the largest stored step


@pytest.mark.parametrize("samples, changes, message", [
    ([1e300, 0.0], {"max_error": 1e305}, "sample 0 .*32-bit float range"),
    ([1e300, 0.0], {"step": 1e305}, "beyond the 32-bit float range"),
    ([1.0, 1e300], {"max_error": 1e38}, "sample 1 .*32-bit float range"),
    ([1.0, 2.0], {"thr_min": 1e305}, "thr_min <= thr_max, got 1e[+]305 and 1.0"),
])
def test_huge_values_beyond_what_a_packet_stores_say_why(samples, changes, message):
    with pytest.raises(ValueError, match=message):
        api.encode_series(samples, "generic", **changes)


@CHECKS
@given(series(max_size=300), st.sampled_from(PRESET_NAMES),
       st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), max_size=3),
       st.integers(-3, 3))
def test_inspect_agrees_with_the_native_decoder(x, preset, changes, resize):
    packet = bytearray(api.encode(x, preset))
    for offset, value in changes:
        packet[offset % len(packet)] = value
    if resize < 0:
        del packet[resize:]
    else:
        packet += bytes(resize)
    packet = bytes(packet)
    try:
        decoded = decode_packet(packet)
    except RuntimeError:
        decoded = None
    try:
        info = api.inspect(packet)
    except ValueError:
        assert decoded is None
        return
    assert info.length == len(packet) and info.checksum_valid
    assert info.mode == packet[3] >> 6 and info.sample_count == struct.unpack_from("<H", packet, 4)[0]
    if decoded is not None:
        assert decoded[0] == info.first_sample or math.isnan(info.first_sample)
        if info.layout.startswith("bit"):
            assert decoded.size == info.sample_count
        assert np.array_equal(api.decode(packet), decoded, equal_nan=True)
