"""The error-bounded search on every real sensor series, with a bound of 1 %
of the series' range: encode meets it with a packet no larger than the best
preset that also meets it, or names which limit of the format it runs into;
encode_series meets it wherever a packet can start at all."""

import pytest

np = pytest.importorskip("numpy")

from conftest import PRESETS, sensor_dir  # noqa: E402
from orb_iot import api  # noqa: E402
from orb_iot._orb_iot_native import decode_packet, encode_packet  # noqa: E402

SENSORS = sensor_dir()
SERIES = sorted(SENSORS.glob("*.txt")) if SENSORS else []


def within(packet, x, e):
    return bool(np.all(np.abs(decode_packet(packet) - x) <= e))


def best_preset_size(x, e):
    """The smallest preset packet that meets the bound: each preset as the
    codec runs it, and as encode runs it."""
    sizes = []
    for name in PRESETS:
        for make in (lambda: encode_packet(x, **api.PRESETS[name].as_dict()),
                     lambda: api.encode(x, name)):
            try:
                packet = make()
                if within(packet, x, e):
                    sizes.append(len(packet))
            except (RuntimeError, ValueError):  # more tokens than a packet holds
                pass
    return min(sizes, default=None)


def f32_error(value):
    return abs(value - float(np.float32(value)))


@pytest.mark.skipif(not SERIES, reason="no sensor series found")
@pytest.mark.parametrize("path", SERIES, ids=[p.stem for p in SERIES])
def test_one_percent_of_the_range(path):
    x = np.array(path.read_text().split(), dtype=np.float64)
    e = 0.01 * float(np.ptp(x))
    step_unit = 1e-4

    try:
        packet = api.encode(x, max_error=e)
    except ValueError as error:
        # Each refusal names a limit of the format; check that it applies.
        reason = str(error)
        if "32-bit float" in reason:
            assert f32_error(x[0]) > e
        elif "step unit" in reason:
            assert 2 * e < step_unit
        elif "largest increment" in reason:
            assert np.max(np.abs(np.diff(x))) > 255 * 6.5535 + e
        elif "changes by up to" in reason:
            assert np.max(np.abs(np.diff(x))) > 30 * e
        elif "run tokens" in reason:
            assert x.size > 8193
        else:
            pytest.fail(f"refused for no named reason: {reason}")
    else:
        assert within(packet, x, e)
        best = best_preset_size(x, e)
        assert best is None or len(packet) <= best

    try:
        packets = api.encode_series(x, max_error=e)
    except ValueError as error:
        assert "32-bit float" in str(error) and f32_error(x[0]) > e
    else:
        decoded = api.decode_series(packets)
        assert decoded.shape == x.shape
        assert np.max(np.abs(decoded - x)) <= e
