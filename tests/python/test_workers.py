"""workers=: the same output for every number of threads, the error of the
first block that fails, and the checks of the argument."""

import random
import threading

import pytest

np = pytest.importorskip("numpy")

import orb_iot  # noqa: E402
from orb_iot import _orb_iot_fit  # noqa: E402
from orb_iot._orb_iot_native import decode_packet  # noqa: E402

WORKERS = (1, 2, 0)
BLOCK = 131070  # series and frames are cut into blocks of this many samples


def walk(n, seed=3):
    return np.cumsum(np.random.default_rng(seed).normal(size=n)) * 0.05


@pytest.fixture(scope="module")
def x():
    return walk(3 * BLOCK + 20_000)


@pytest.mark.parametrize("call", [
    lambda x, w: orb_iot.encode_series(x, max_error=0.01, workers=w),
    lambda x, w: orb_iot.encode_series(x[:BLOCK + 5000], max_error=0.2, effort="thorough",
                                       workers=w),
    lambda x, w: orb_iot.encode_series(x[:2 * BLOCK], "generic", workers=w),
    lambda x, w: orb_iot.compress(x, max_error=0.01, workers=w),
], ids=["bounded", "thorough", "without a bound", "compress"])
def test_every_number_of_workers_writes_the_same_bytes(x, call):
    first, *others = [call(x, w) for w in WORKERS]
    assert all(other == first for other in others)


def test_long_series_keep_the_bound_and_read_back_alike(x):
    packets = orb_iot.encode_series(x, max_error=0.01, workers=2)
    # Stretches that start at a cut encode to the packets of the whole.
    assert packets == (orb_iot.encode_series(x[:2 * BLOCK], max_error=0.01)
                       + orb_iot.encode_series(x[2 * BLOCK:], max_error=0.01))
    expected = np.concatenate([decode_packet(p) for p in packets])
    assert np.abs(expected - x).max() <= 0.01
    y = x.copy()
    y[1000:1050] = np.nan
    y[BLOCK - 7:BLOCK + 3] = np.inf
    frame = orb_iot.compress(y, max_error=0.01)
    for w in WORKERS:
        assert np.array_equal(orb_iot.decode_series(packets, workers=w), expected)
        back = orb_iot.decompress(frame, workers=w)
        assert np.array_equal(back.view(np.uint64)[np.isnan(y)], y.view(np.uint64)[np.isnan(y)])
        finite = np.isfinite(y)
        assert np.array_equal(np.isfinite(back), finite)
        assert np.abs(back[finite] - y[finite]).max() <= 0.01


def test_a_series_is_refused_at_its_first_failing_block():
    y = walk(6 * BLOCK)
    first, later = 3 * BLOCK + 500, 5 * BLOCK + 500
    # No packet follows a jump to 1e10 + 0.3, and none can start there
    # within 0.01 (its 32-bit float is 1e10).
    y[first] = y[later] = 1e10 + 0.3
    for w in WORKERS:
        with pytest.raises(ValueError, match=f"storing sample {first} "):
            orb_iot.encode_series(y, max_error=0.01, workers=w)


def flip(packet, offset):
    return packet[:offset] + bytes([packet[offset] ^ 0xFF]) + packet[offset + 1:]


def test_decode_series_reports_the_first_bad_packet(x):
    packets = orb_iot.encode_series(x, max_error=0.01)
    third, fifth = 3 * len(packets) // 8, 5 * len(packets) // 8
    every_later = {i: packets[i][:10] for i in range(third + 1, len(packets))}
    cases = [
        ({third: flip(packets[third], 13), fifth: packets[fifth][:10]}, ValueError, "checksum"),
        ({**every_later, third: flip(packets[third], 13)}, ValueError, "checksum"),
        ({third: packets[third][:10], fifth: flip(packets[fifth], 13)}, ValueError, "too short"),
        ({third: flip(packets[third], 13), fifth: "not a packet"}, ValueError, "checksum"),
        ({third: "not a packet", fifth: flip(packets[fifth], 13)}, TypeError, "not str"),
    ]
    for changes, error, message in cases:
        damaged = [changes.get(i, p) for i, p in enumerate(packets)]
        for w in WORKERS:
            with pytest.raises(error, match=message):
                orb_iot.decode_series(iter(damaged), workers=w)


def test_decode_series_survives_an_item_that_empties_the_list(x):
    packets = orb_iot.encode_series(x, max_error=0.01)
    assert len(packets) >= 3
    items = []

    class Emptying(bytearray):
        def __bytes__(self):
            items.clear()
            return bytes(bytearray(self))

    for w in WORKERS:
        items[:] = [packets[0], Emptying(packets[1]), *packets[2:]]
        assert np.array_equal(orb_iot.decode_series(items, workers=w),
                              orb_iot.decode_series(packets))


def test_a_damaged_frame_is_refused(x):
    frame = orb_iot.compress(x, max_error=0.01)
    damaged = flip(frame, len(frame) // 2)
    for w in WORKERS:
        # The checksum covers lattice segments; packets check their own.
        with pytest.raises(ValueError, match="checksum does not match|"
                                             "a packet or lattice segment inside it is malformed"):
            orb_iot.decompress(damaged, workers=w)


@pytest.mark.parametrize("call", [
    lambda w: orb_iot.encode_series([1.0, 2.0], max_error=0.1, workers=w),
    lambda w: orb_iot.encode_series([1.0, 2.0], "generic", workers=w),
    lambda w: orb_iot.decode_series([], workers=w),
    lambda w: orb_iot.compress([1.0], max_error=0.1, workers=w),
    lambda w: orb_iot.decompress(orb_iot.compress([1.0], max_error=0.1), workers=w),
], ids=["encode_series bounded", "encode_series", "decode_series", "compress", "decompress"])
@pytest.mark.parametrize("workers, error, message", [
    (-1, ValueError, r"workers must be 0 \(one per core\) or a positive integer, got -1"),
    (1.0, TypeError, "workers must be an integer, not float"),
    ("2", TypeError, "workers must be an integer, not str"),
])
def test_workers_must_be_a_non_negative_integer(call, workers, error, message):
    with pytest.raises(error, match=message):
        call(workers)


@pytest.mark.parametrize("call", [
    lambda w: _orb_iot_fit.encode_series_bounded(np.ones(3), 0.1, workers=w),
    lambda w: _orb_iot_fit.decode_packets([], workers=w),
    lambda w: _orb_iot_fit.compress_frame(np.ones(3), 0.1, workers=w),
    lambda w: _orb_iot_fit.decompress_frame(orb_iot.compress([1.0], max_error=0.1), 9, workers=w),
])
def test_the_native_functions_check_workers_too(call):
    with pytest.raises(ValueError, match="workers must be 0"):
        call(-(2**70))
    with pytest.raises(TypeError, match="argument 'workers'"):
        call(1.5)
    assert call(2**70) is not None  # as many threads as there is work for


def test_bytearrays_changed_by_another_thread_while_decoding(x):
    packets = [bytearray(p) for p in orb_iot.encode_series(x[:BLOCK], max_error=0.01)]
    stop = threading.Event()

    def scribble():
        rng = random.Random(1)
        while not stop.is_set():
            packet = packets[rng.randrange(len(packets))]
            packet[rng.randrange(len(packet))] ^= 0xFF

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        for _ in range(30):
            try:
                orb_iot.decode_series(packets, workers=2)
            except ValueError:
                pass
    finally:
        stop.set()
        thread.join()


@pytest.mark.parametrize("workers", [1, 2])
def test_compress_reports_each_block_as_it_is_done(x, workers):
    done = []
    frame = orb_iot.compress(x, max_error=0.01, workers=workers, progress=done.append)
    assert frame == orb_iot.compress(x, max_error=0.01)
    assert sorted(done) == [20_000, BLOCK, BLOCK, BLOCK]
    # One block: no calls, the work is one piece.
    orb_iot.compress(x[:BLOCK], max_error=0.01, progress=done.append)
    assert len(done) == 4
    with pytest.raises(TypeError, match="progress must be callable"):
        orb_iot.compress(x, max_error=0.01, progress=3)
