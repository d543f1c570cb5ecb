"""Error-bounded encoding through the high-level API: encode and
encode_series with max_error=, at both effort levels, with the layouts
restricted by mode=, and the refusals of what cannot be met or combined."""

import math
import sys

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, example, given, settings, strategies as st  # noqa: E402

from orb_iot import api  # noqa: E402
from test_api import series  # noqa: E402  (finite series of many shapes and scales)

PROPERTIES = settings(max_examples=120, deadline=None,
                      suppress_health_check=[HealthCheck.too_slow])
EFFORTS = ("fast", "thorough")
BIT_LAYOUTS = {"bit_plain", "bit_zero_run"}


def f32(value):
    return float(np.float32(value))


def worst(packets, x):
    decoded = api.decode_series(packets)
    assert decoded.shape == x.shape
    return float(np.max(np.abs(decoded - x)))


def walk(n=800, seed=7, scale=0.2):
    return np.cumsum(np.random.default_rng(seed).normal(size=n)) * scale


# ---------------------------------------------------------------------------
# The bound holds
# ---------------------------------------------------------------------------


@PROPERTIES
@given(series(max_size=3000), st.floats(0.0005, 0.3), st.sampled_from(EFFORTS))
@example(np.array([0.0]), 0.1, "fast")
@example(np.arange(70000, dtype=np.float64) % 7, 0.1, "thorough")
def test_every_packet_decodes_within_the_bound(x, share, effort):
    # A bound relative to the values keeps the first sample's 32-bit float
    # form within it, so a packet can always start.
    e = max(share * float(np.ptp(x)), 1e-6 * (1.0 + float(np.max(np.abs(x)))))
    packets = api.encode_series(x, max_error=e, effort=effort)
    assert worst(packets, x) <= e
    start = 0
    for packet in packets:
        info = api.inspect(packet)
        assert 1 <= info.sample_count <= 65535
        assert info.first_sample == f32(x[start])  # each packet starts from a real sample
        start += info.sample_count
    assert start == x.size

    if x.size > 65535:
        return
    # One packet: the first packet of the series when it covers everything,
    # else a refusal that names where that packet ends.
    try:
        packet = api.encode(x, max_error=e, effort=effort)
    except ValueError as error:
        covered = api.inspect(packets[0]).sample_count
        assert len(packets) > 1
        assert f"samples 0 to {covered - 1} of {x.size}" in str(error)
        assert f"sample {covered}" in str(error) and "encode_series" in str(error)
    else:
        assert packets == [packet]


def test_a_long_quiet_series_fills_whole_packets():
    x = np.full(65535 + 10, 21.5)
    for effort in EFFORTS:
        packets = api.encode_series(x, max_error=0.4, effort=effort)
        assert [api.inspect(p).sample_count for p in packets] == [65535, 10]
        assert worst(packets, x) <= 0.4


# ---------------------------------------------------------------------------
# What may be combined with a bound
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("effort", EFFORTS)
def test_mode_restricts_the_layouts(mode, effort):
    x = np.concatenate([walk(3000), np.zeros(500), walk(3000, seed=8) * 20])
    packets = api.encode_series(x, max_error=0.3, mode=mode, effort=effort)
    assert worst(packets, x) <= 0.3
    for packet in packets:
        info = api.inspect(packet)
        assert info.mode == mode
        assert (info.layout == "byte") if mode == 0 else (info.layout in BIT_LAYOUTS)


@pytest.mark.parametrize("effort", EFFORTS)
def test_without_mode_the_packet_is_the_smallest_of_the_modes(effort):
    rng = np.random.default_rng(4)
    shapes = (np.repeat(np.arange(40, dtype=np.float64), 50), np.cumsum(rng.normal(size=2000)),
              np.sin(np.arange(2000) / 50.0), rng.normal(size=300))
    layouts = set()
    for x in shapes:
        free = api.encode(x, max_error=0.5, effort=effort)
        layouts.add(api.inspect(free).layout)
        for mode in (0, 1, 2):
            try:
                restricted = api.encode(x, max_error=0.5, mode=mode, effort=effort)
            except ValueError:
                continue
            assert len(free) <= len(restricted)
    assert len(layouts) > 1


@pytest.mark.parametrize("preset, extra, expected", [
    (None, {}, 8),
    ("vibration", {}, 1),
    (api.PRESETS["flow"], {}, 7),
    (None, {"preset_id": 12}, 12),
    ("pressure", {"preset_id": 15}, 15),
])
def test_preset_sets_only_the_recorded_number(preset, extra, expected):
    x = walk()
    packet = api.encode(x, preset, max_error=0.5, **extra)
    assert api.inspect(packet).preset_id == expected
    # The coding itself does not depend on it: only the header's preset bits
    # (and so the checksum) differ.
    plain = api.encode(x, max_error=0.5)
    assert len(packet) == len(plain) and packet[4:-2] == plain[4:-2]


@pytest.mark.parametrize("setting", [
    {"threshold": 0.1}, {"step": 0.25}, {"bands": (1.0, 2.0, 4.0)}, {"adaptive": False},
    {"thr_min": 0.001}, {"thr_max": 1.0}, {"alpha": 0.9}, {"k": 0.2},
])
@pytest.mark.parametrize("encoder", [api.encode, api.encode_series])
def test_settings_the_encoder_chooses_cannot_be_combined(encoder, setting):
    with pytest.raises(TypeError, match=f"{next(iter(setting))} cannot be combined with max_error"):
        encoder(walk(), max_error=0.5, **setting)


@pytest.mark.parametrize("arguments, error, message", [
    ({"colour": 1}, TypeError, "unknown setting 'colour'"),
    ({"mode": 1.0}, TypeError, "mode"),
    ({"mode": 3}, ValueError, "mode must be 0 .* or 1 or 2"),
    ({"mode": 256}, ValueError, "mode"),
    ({"preset_id": 16}, ValueError, "preset_id"),
    ({"effort": "slow"}, ValueError, "effort must be 'fast' or 'thorough'"),
    ({"effort": 1}, ValueError, "effort"),
    ({"effort": None}, ValueError, "effort"),
])
def test_bad_options_with_a_bound(arguments, error, message):
    for encoder in (api.encode, api.encode_series):
        with pytest.raises(error, match=message):
            encoder([1.0, 2.0, 3.0], max_error=0.1, **arguments)


def test_effort_without_a_bound():
    with pytest.raises(TypeError, match="effort applies only with max_error"):
        api.encode([1.0, 2.0], "generic", effort="thorough")
    with pytest.raises(ValueError, match="effort"):
        api.encode_series([1.0, 2.0], effort="quick")
    assert api.encode([1.0, 2.0], "generic", effort="fast") == api.encode([1.0, 2.0], "generic")


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("bound", [0.0, -1.0, math.nan, math.inf, 10**400, "0.1", 1j])
def test_bounds_that_are_no_bounds_are_refused(bound):
    for encoder in (api.encode, api.encode_series):
        with pytest.raises((ValueError, TypeError), match="max_error") as caught:
            encoder([1.0, 2.0], max_error=bound)
        assert caught.type is (TypeError if isinstance(bound, (str, complex)) else ValueError)


@pytest.mark.parametrize("bound", [1e305, sys.float_info.max])
def test_huge_bounds_give_a_packet(bound):
    x = np.array([1.0, -3e38, 2.5e38, 7.0])
    for effort in EFFORTS:
        packet = api.encode(x, max_error=bound, effort=effort)
        assert worst([packet], x) <= bound
        assert api.encode_series(x, max_error=bound, effort=effort) == [packet]


def test_a_first_sample_beyond_the_float_range_is_a_value_error():
    for encoder in (api.encode, api.encode_series):
        with pytest.raises(ValueError, match="sample 0 .*32-bit float range"):
            encoder([1e300, 0.0], max_error=1e305)


@pytest.mark.parametrize("samples, message", [
    ([1.0, math.nan, 2.0], "sample 1 is nan"),
    ([1.0, 2.0, 3.0, -math.inf], "sample 3 is -inf"),
    ([], "empty"),
])
def test_unusable_samples_are_named(samples, message):
    for encoder in (api.encode, api.encode_series):
        with pytest.raises(ValueError, match=message):
            encoder(samples, max_error=0.5)


def test_a_bound_below_a_packet_starts_float_error_names_the_sample():
    # The first sample; then a later start: no packet follows the jump to
    # 1e6 + 0.1 within 1e-3, so a packet must start at sample 3, whose
    # 32-bit float form is off by 0.025.
    for encoder in (api.encode, api.encode_series):
        with pytest.raises(ValueError, match=r"max_error=1e-12 .* sample 0 \(0\.1\) .*32-bit float"):
            encoder([0.1, 0.2], max_error=1e-12)
    x = np.array([0.5, 0.5, 0.5, 1e6 + 0.1, 1e6 + 0.1])
    with pytest.raises(ValueError, match=r"sample 3 \(1000000\.1\) as a 32-bit float"):
        api.encode_series(x, max_error=1e-3)


def test_tiny_changes_are_too_fine_for_one_packet():
    # Changes of 1e-9 are far below one step unit (1e-4): one packet can only
    # stay near its first sample, so encode refuses, naming where that ends,
    # and encode_series cuts the series there.
    x = 1e-7 + 1e-9 * np.cumsum(np.random.default_rng(3).normal(size=300))
    e = 0.01 * float(np.ptp(x))
    packets = api.encode_series(x, max_error=e)
    covered = api.inspect(packets[0]).sample_count
    with pytest.raises(ValueError, match=f"sample {covered} .*step unit.*encode_series"):
        api.encode(x, max_error=e)
    assert len(packets) > 1 and worst(packets, x) <= e


def test_a_jump_beyond_the_largest_increment_is_named():
    x = np.zeros(200)
    x[120:] = 5000.0
    with pytest.raises(ValueError, match="sample 120 .*changes by 5000 .*largest increment"):
        api.encode(x, max_error=0.5)
    packets = api.encode_series(x, max_error=0.5)
    assert [api.inspect(p).sample_count for p in packets] == [120, 80]
    assert worst(packets, x) <= 0.5


def test_more_samples_than_a_packet_holds():
    with pytest.raises(ValueError, match="at most 65535 samples.*encode_series"):
        api.encode(np.zeros(65536), max_error=1.0)
    assert len(api.encode_series(np.zeros(65536), max_error=1.0)) == 2


# ---------------------------------------------------------------------------
# Samples as given
# ---------------------------------------------------------------------------


def test_every_array_like_form_gives_the_same_packets():
    values = walk(500)
    expected = api.encode_series(values, max_error=0.3)
    strided = np.repeat(values, 2)[::2]
    unaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    read_only = values.copy()
    read_only.flags.writeable = False
    for form in (values.tolist(), values.astype(">f8"), strided, unaligned, read_only):
        assert api.encode_series(form, max_error=0.3) == expected
    caller = values.copy()
    api.encode(caller, max_error=0.3)
    assert np.array_equal(caller, values)
    assert api.encode(np.arange(10), max_error=0.3) == api.encode(np.arange(10.0), max_error=0.3)
