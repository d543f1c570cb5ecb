"""orb_iot.compress / orb_iot.decompress: whole arrays in one frame."""

import struct
import threading
import zlib

import pytest

np = pytest.importorskip("numpy")

import orb_iot  # noqa: E402
from conftest import REPO, nan_frame, sensor_dir  # noqa: E402
from orb_iot.container import pack_container  # noqa: E402
from orb_iot.frames import describe  # noqa: E402

DTYPES = ["float64", "float32", "int8", "int16", "int32", "int64",
          "uint8", "uint16", "uint32", "uint64"]


def walk(dtype, n, seed=0):
    """A random walk that fills much of the dtype's range (64-bit integers
    beyond 2**53, where a double cannot hold every value)."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=n).cumsum()
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (steps * 3.0 + 100.0).astype(dtype)
    info = np.iinfo(dtype)
    if dtype.itemsize == 8:
        base = 2**60 + 12345
        return (np.int64(base) + np.round(steps * 40).astype(np.int64)).astype(dtype)
    span = float(info.max) - float(info.min)
    centred = (steps - steps.min()) / max(np.ptp(steps), 1.0)
    return np.round(info.min + centred * span * 0.9 + span * 0.05).astype(dtype)


def largest_error(a, b):
    """max |a - b| without wrapping around in the integer types."""
    if a.size == 0:
        return 0
    if a.dtype.kind == "f":
        return float(np.max(np.abs(a.astype(np.float64) - b.astype(np.float64))))
    return int(np.max(np.maximum(a, b) - np.minimum(a, b)))


def shaped(dtype, case):
    """The arrays of each shape case; views and Fortran order are copied by
    the binding, in C order."""
    if case == "0-d":
        return np.asarray(walk(dtype, 1)[0])
    if case == "empty":
        return np.zeros((0, 3), dtype=dtype)
    if case == "long":
        return walk(dtype, 70_000)
    if case == "2-D C":
        return walk(dtype, 3000).reshape(60, 50)
    if case == "2-D Fortran":
        return np.asfortranarray(walk(dtype, 3000).reshape(60, 50))
    return walk(dtype, 9000).reshape(90, 100)[::3, 1::2]  # strided view


SHAPES = ["0-d", "empty", "long", "2-D C", "2-D Fortran", "strided"]


@pytest.mark.parametrize("case", SHAPES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_round_trip_keeps_dtype_shape_and_bound(dtype, case):
    x = shaped(dtype, case)
    # On the values themselves: 64-bit integers past 2**53 lose digits as floats.
    span = float(x.max().item() - x.min().item()) if x.size else 0.0
    for kwargs, allowed in (({"max_error": 2.5}, 2.5),
                            ({"max_error_rel": 0.01}, 0.01 * span),
                            ({"max_error": 0}, 0)):
        y = orb_iot.decompress(orb_iot.compress(x, **kwargs))
        assert y.dtype == x.dtype and y.shape == x.shape, kwargs
        assert y.flags.c_contiguous and y.flags.writeable
        assert largest_error(x, y) <= allowed, kwargs
        if allowed == 0:
            assert y.tobytes() == np.ascontiguousarray(x).tobytes()


def test_array_likes_and_the_other_byte_order():
    assert orb_iot.decompress(orb_iot.compress([[1, 2], [3, 4]], max_error=0)).tolist() == [
        [1, 2], [3, 4]]
    swapped = walk("float64", 500).astype(">f8")
    y = orb_iot.decompress(orb_iot.compress(swapped, max_error=0))
    assert y.dtype == np.float64 and np.array_equal(y, swapped)


@pytest.mark.parametrize("dtype, bits, patterns", [
    # quiet NaN, two payloads, a negative NaN, a signalling NaN
    ("float64", np.uint64, [0x7FF8000000000000, 0x7FF8000000000001, 0x7FF800000000004D,
                            0xFFF8000000000000, 0x7FF0000000000001]),
    ("float32", np.uint32, [0x7FC00000, 0x7FC00001, 0x7FC0004D, 0xFFC00000, 0x7F800001]),
])
def test_nonfinite_values_keep_their_bits(dtype, bits, patterns):
    x = walk(dtype, 5000)
    raw = x.view(bits)
    for i, position in enumerate([0, 1, 2, 500, 501, 2000, 4999]):
        raw[position] = patterns[i % len(patterns)]
    x[3000:3100] = np.inf
    x[3100] = -np.inf
    finite = np.isfinite(x)
    for bound in (0.1, 0):
        y = orb_iot.decompress(orb_iot.compress(x, max_error=bound))
        assert np.array_equal(y.view(bits)[~finite], x.view(bits)[~finite])
        assert largest_error(x[finite], y[finite]) <= bound


def test_only_nonfinite_values():
    x = np.full((40, 25), np.nan)
    x[3, 4] = -np.inf
    frame = orb_iot.compress(x, max_error_rel=0.01)
    assert len(frame) < 64
    assert orb_iot.decompress(frame).tobytes() == x.tobytes()


def test_relative_bound_on_a_constant_array_stores_the_constant():
    x = np.full(100_000, 273.15, dtype=np.float32)
    frame = orb_iot.compress(x, max_error_rel=0.01)
    assert len(frame) < 40
    assert np.array_equal(orb_iot.decompress(frame), x)


@pytest.mark.parametrize("x, allowed", [
    # A range past the largest double: the bound is its share, not infinity.
    (np.concatenate([[-9e307, 9e307], np.linspace(18, 25, 1000)]), 1.8e302),
    # 64-bit integers beyond 2**53: the range is taken on the integers.
    (np.int64(2**62) + np.arange(100_000), 0.01 * 99_999),
    (np.uint64(2**63) + np.arange(3_000, dtype=np.uint64) * 1_000_000_000, 0.01 * 2_999e9),
], ids=["float64-overflowing-range", "int64-past-2**53", "uint64-timestamps"])
def test_relative_bound_is_a_share_of_the_true_range(x, allowed):
    rel = 1e-6 if x.dtype.kind == "f" else 0.01
    y = orb_iot.decompress(orb_iot.compress(x, max_error_rel=rel))
    assert y.dtype == x.dtype
    assert largest_error(x, y) <= allowed


# ------------------------------------------------------------------ refusals


def test_a_tiny_frame_claiming_many_elements_is_refused_before_allocating():
    frame = nan_frame(10**12)
    assert len(frame) < 40
    with pytest.raises(ValueError, match=r"holds 1000000000000 elements, more than "
                                         r"max_elements=1000000"):
        orb_iot.decompress(frame, max_elements=10**6)
    assert orb_iot.decompress(nan_frame(7), max_elements=7).shape == (7,)


def test_max_elements_applies_to_every_kind_of_data():
    x = walk("float64", 300)
    packets = orb_iot.encode_series(x, max_error=0.01)
    container = pack_container(packets)
    for data in (orb_iot.compress(x, max_error=0.01), container, packets[0]):
        holds = orb_iot.decompress(data).size
        assert orb_iot.decompress(data, max_elements=holds).size == holds
        with pytest.raises(ValueError, match="more than max_elements"):
            orb_iot.decompress(data, max_elements=holds - 1)


def test_decompress_reads_containers_and_bare_packets():
    x = walk("float64", 70_000)
    packets = orb_iot.encode_series(x, max_error=0.05)
    y = orb_iot.decompress(bytearray(pack_container(packets)))
    assert y.dtype == np.float64 and np.array_equal(y, orb_iot.decode_series(packets))
    assert np.array_equal(orb_iot.decompress(memoryview(packets[0])), orb_iot.decode(packets[0]))


def test_damaged_frames_raise_value_error():
    frame = orb_iot.compress(walk("float32", 200).reshape(20, 10), max_error=0.5)
    damaged = {f"cut to {n} bytes": frame[:n] for n in (0, 3, 4, 9, len(frame) // 2,
                                                        len(frame) - 1)}
    damaged["a byte after the end"] = frame + b"\x00"
    damaged["version 5"] = frame[:4] + b"\x05" + frame[5:]
    for position in range(len(frame)):  # every single flipped byte is caught
        damaged[f"byte {position} flipped"] = (frame[:position] + bytes([frame[position] ^ 0x5A])
                                               + frame[position + 1:])
    for name, data in damaged.items():
        with pytest.raises(ValueError):
            orb_iot.decompress(data)
            pytest.fail(name)
    with pytest.raises(ValueError, match="version 5"):
        orb_iot.decompress(damaged["version 5"])
    with pytest.raises(ValueError, match="truncated"):
        orb_iot.decompress(damaged["cut to 9 bytes"])


@pytest.mark.parametrize("call, error, message", [
    (lambda: orb_iot.compress([1.0]), TypeError, "exactly one of max_error and max_error_rel"),
    (lambda: orb_iot.compress([1.0], max_error=1, max_error_rel=0.1), TypeError, "exactly one"),
    (lambda: orb_iot.compress([1.0], max_error=-1), ValueError, "0 .lossless. or a positive"),
    (lambda: orb_iot.compress([1.0], max_error_rel=float("inf")), ValueError, "finite"),
    (lambda: orb_iot.compress([1.0], max_error="1"), TypeError, "real number"),
    (lambda: orb_iot.compress([True], max_error=1), TypeError, "dtype bool cannot be compressed"),
    (lambda: orb_iot.compress(np.zeros(3, np.float16), max_error=1), TypeError, "float16"),
    (lambda: orb_iot.compress([1.0], max_error=1, effort="slow"), ValueError, "effort must be"),
    (lambda: orb_iot.decompress("ORBF"), TypeError, "bytes, bytearray or memoryview"),
    (lambda: orb_iot.decompress(b"PK\x03\x04"), ValueError, "not orb_iot data"),
    (lambda: orb_iot.decompress(b"ORBF", max_elements=-1), ValueError, "must not be negative"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ------------------------------------------------------------------ threads


def test_threads_compressing_at_once_give_what_one_thread_gives():
    arrays = [walk(dtype, 40_000, seed=i).reshape(200, 200)
              for i, dtype in enumerate(["float64", "float32", "int32", "uint16"] * 2)]
    alone = [orb_iot.compress(a, max_error_rel=0.01, effort="thorough") for a in arrays]
    results = [None] * len(arrays)
    barrier = threading.Barrier(len(arrays))

    def work(i):
        barrier.wait()
        frame = orb_iot.compress(arrays[i], max_error_rel=0.01, effort="thorough")
        results[i] = (frame, orb_iot.decompress(frame))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i, (frame, back) in enumerate(results):
        assert frame == alone[i]
        assert np.array_equal(back, orb_iot.decompress(alone[i]))


# ------------------------------------------------------------------ real series


# The full collection beside the clone where there is one, else the
# repository's selection (which holds the series the targets name).
SERIES = sorted(sensor_dir().glob("*.txt"))
SENSORS = REPO / "data" / "sensors"


@pytest.mark.parametrize("path", SERIES, ids=[p.stem for p in SERIES])
def test_sizes_do_not_depend_on_the_scale_of_the_numbers(path):
    x = np.loadtxt(path)
    sizes = {}
    for scale in (1e-12, 1.0, 1e6):
        scaled = x * scale
        frame = orb_iot.compress(scaled, max_error_rel=0.01)
        back = orb_iot.decompress(frame)
        assert largest_error(scaled, back) <= 0.01 * np.ptp(scaled)
        sizes[scale] = len(frame)
    # A lattice's step takes 4 bytes where it is a binary32, 8 where not.
    assert max(sizes.values()) <= 1.05 * min(sizes.values()) + 8, sizes


@pytest.mark.parametrize("name, least", [
    ("vibration_kobe_seismograph", 6.0),   # changes of up to 15,431 a sample
    ("current_goes17-xrsb2_diode0", 3.5),  # 51 readings near 1e-14 A
])
def test_ratio_at_one_percent_of_range_on_hard_series(name, least):
    x = np.loadtxt(SENSORS / f"{name}.txt")
    frame = orb_iot.compress(x, max_error_rel=0.01)
    assert largest_error(x, orb_iot.decompress(frame)) <= 0.01 * np.ptp(x)
    assert x.nbytes / len(frame) >= least


def test_no_real_series_is_refused_at_a_tenth_of_a_percent():
    # Latitudes to 1e-8 degrees, where a packet's binary32 first sample is
    # too coarse, and readings near 1e-14 among them.
    for path in SERIES:
        x = np.loadtxt(path)
        frame = orb_iot.compress(x, max_error_rel=0.001)
        assert largest_error(x, orb_iot.decompress(frame)) <= 0.001 * np.ptp(x), path.stem


def test_describe_counts_every_value_in_some_segment():
    x = walk("float64", 140_000)  # two blocks
    info = describe(orb_iot.compress(x, max_error=0.05))
    assert sum(elements for _, elements in info["segments"].values()) == x.size
    assert info["segments"]["lattice"] == (2, x.size)
