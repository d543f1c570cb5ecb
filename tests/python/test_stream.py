"""Byte budgets and the streaming encoder through the Python API: the
stream's packets are encode_series' for the same samples and options however
the pushes cut them, every packet keeps to max_bytes, and bad input is
refused without losing what the stream holds."""

import math

import pytest

np = pytest.importorskip("numpy")

from conftest import REPO  # noqa: E402
from orb_iot import StreamEncoder, api  # noqa: E402

SERIES = sorted((REPO / "data" / "sensors").glob("*.txt"))
LIMITS = [dict(), dict(max_bytes=51, max_samples=64), dict(max_bytes=222), dict(max_bytes=20, max_samples=300)]


def streamed(x, e, chunks, **options):
    stream = StreamEncoder(e, **options)
    packets, at = [], 0
    for size in chunks:
        packets += stream.push(x[at:at + size])
        at += size
    assert at == x.size
    return packets + stream.flush()


@pytest.mark.parametrize("path", SERIES, ids=lambda p: p.stem)
def test_stream_writes_the_packets_of_encode_series_for_any_chunking(path):
    x = np.loadtxt(path)
    rng = np.random.default_rng(len(path.stem))
    for share in (0.001, 0.01, 0.05):
        e = share * float(np.ptp(x))
        for limits in LIMITS:
            try:
                expected = api.encode_series(x, max_error=e, **limits)
            except ValueError:  # a start beyond binary32 at a tight bound
                continue
            if limits.get("max_bytes"):
                assert max(map(len, expected)) <= limits["max_bytes"]
            assert np.abs(api.decode_series(expected) - x).max() <= e
            assert streamed(x, e, [1] * x.size, **limits) == expected
            sizes = []
            while sum(sizes) < x.size:
                sizes.append(min(int(rng.integers(1, 500)), x.size - sum(sizes)))
            assert streamed(x, e, sizes, **limits) == expected


def test_a_push_of_one_number_and_the_packet_leaving_at_a_jump():
    stream = StreamEncoder(0.01, max_samples=1000)
    assert all(stream.push(1.0) == [] for _ in range(20))
    (packet,) = stream.push([1.0e6, 1.0e6])  # beyond any increment: the packet of 20 ends
    assert api.inspect(packet).sample_count == 20
    assert [api.inspect(p).sample_count for p in stream.flush()] == [2]
    assert stream.flush() == []


def test_bad_input_is_refused_and_the_packet_being_built_is_kept():
    x = np.linspace(0.0, 1.0, 40)
    stream = StreamEncoder(0.01, max_bytes=51, preset="temperature")
    assert stream.push(x) == []
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match="sample 41 of the stream"):
            stream.push([0.5, bad])
    assert stream.flush() == api.encode_series(x, max_error=0.01, max_bytes=51, preset="temperature")
    with pytest.raises(ValueError, match="32-bit float"):
        stream.push(16777217.0)  # 2^24 + 1, 1 from its binary32 value: no packet starts there
    with pytest.raises(ValueError, match="one-dimensional"):
        stream.push(np.zeros((2, 2)))


@pytest.mark.parametrize("arguments, error, match", [
    (dict(max_error=0.0), ValueError, "positive finite"),
    (dict(max_error=math.nan), ValueError, "NaN"),
    (dict(max_error=1.0, max_bytes=13), ValueError, "at least 14"),
    (dict(max_error=1.0, max_samples=0), ValueError, "between 1 and 65535"),
    (dict(max_error=1.0, max_samples=65536), ValueError, "between 1 and 65535"),
    (dict(max_error=1.0, max_bytes=51.5), TypeError, "integer"),
    (dict(max_error=1.0, mode=3), ValueError, "mode"),
    (dict(max_error=1.0, step=0.1), TypeError, "cannot be combined"),
])
def test_stream_refuses_bad_settings(arguments, error, match):
    with pytest.raises(error, match=match):
        StreamEncoder(**arguments)


def test_budgets_in_encode_and_encode_series():
    x = np.sin(np.arange(3000) / 50.0) + np.random.default_rng(3).normal(0, 0.01, 3000)
    for budget in (14, 20, 51, 115, 222, 244):
        packets = api.encode_series(x, max_error=0.02, max_bytes=budget, effort="thorough")
        assert max(map(len, packets)) <= budget
        assert np.abs(api.decode_series(packets) - x).max() <= 0.02
    assert len(api.encode(x[:40], max_error=0.02, max_bytes=51)) <= 51
    with pytest.raises(ValueError, match="at most 51 bytes holds only samples 0 to"):
        api.encode(x, max_error=0.02, max_bytes=51)
    for name in ("max_bytes", "max_samples"):
        with pytest.raises(TypeError, match=f"{name} applies only with max_error"):
            api.encode_series(x, "generic", **{name: 51})
    assert [api.inspect(p).sample_count for p in api.encode_series(x, max_error=1.0, max_samples=1000)] == [1000] * 3
