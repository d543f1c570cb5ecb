"""The error matrix of encode_packet and decode_packet: argument binding, each
argument's types and ranges, the order of the checks, and the codec's
refusals.  Messages are part of the interface and are compared exactly."""

import re

import pytest

np = pytest.importorskip("numpy")

from conftest import build_packet  # noqa: E402

SIX = np.arange(6.0)
TEMPERATURE = {"mode": 1, "threshold": 0.05, "step": 0.0, "bands": (1.0, 2.0, 4.0),
               "adaptive": True, "thr_min": 0.001, "thr_max": 1.0, "alpha": 0.95, "k": 0.15,
               "preset_id": 0}
ALL_TEN = ("'mode', 'threshold', 'step', 'bands', 'adaptive', 'thr_min', 'thr_max', "
           "'alpha', 'k', and 'preset_id'")
ARRAY = "ndarray[float64, ndim=1]"


def settings(**changes):
    return {**TEMPERATURE, **changes}


def with_samples(samples, **changes):
    return (samples,), settings(**changes)


def mismatch(argument, type_name, target):
    return f"argument '{argument}': '{type_name}' object cannot be converted to '{target}'"


class Weird:
    """Conversions that fail with other exceptions than TypeError."""

    def __float__(self):
        raise ZeroDivisionError("no float today")

    def __index__(self):
        raise ValueError("no index today")


class TypeErrorSubclass(TypeError):
    pass


class RaisesTypeErrorSubclass:
    def __float__(self):
        raise TypeErrorSubclass("from a subclass")


ENCODE_CASES = [
    # --- argument binding
    ("nothing", (), {}, TypeError,
     "encode_packet() missing 1 required positional argument: 'samples'"),
    ("only keywords", (), settings(), TypeError,
     "encode_packet() missing 1 required positional argument: 'samples'"),
    ("samples alone", (SIX,), {}, TypeError,
     f"encode_packet() missing 10 required keyword arguments: {ALL_TEN}"),
    ("two missing", (SIX,), {k: v for k, v in TEMPERATURE.items() if k not in ("k", "step")},
     TypeError, "encode_packet() missing 2 required keyword arguments: 'step' and 'k'"),
    ("one missing", (SIX,), {k: v for k, v in TEMPERATURE.items() if k != "alpha"},
     TypeError, "encode_packet() missing 1 required keyword argument: 'alpha'"),
    ("second positional", (SIX, SIX), settings(), TypeError,
     "encode_packet() takes 1 positional arguments but 2 were given"),
    ("samples twice", (SIX,), settings(samples=SIX), TypeError,
     "encode_packet() got multiple values for argument 'samples'"),
    ("unknown keyword", (SIX,), settings(size=3), TypeError,
     "encode_packet() got an unexpected keyword argument 'size'"),
    ("unknown keyword before missing", (SIX,), {"size": 3}, TypeError,
     "encode_packet() got an unexpected keyword argument 'size'"),
    # --- samples, tested before any setting
    ("list", *with_samples([1.0, 2.0], mode=1.0), TypeError, mismatch("samples", "list", ARRAY)),
    ("float32", *with_samples(SIX.astype(np.float32)), TypeError,
     mismatch("samples", "ndarray", ARRAY)),
    ("int64", *with_samples(np.arange(6)), TypeError, mismatch("samples", "ndarray", ARRAY)),
    ("two dimensions", *with_samples(SIX.reshape(2, 3)), TypeError,
     mismatch("samples", "ndarray", ARRAY)),
    ("zero dimensions", *with_samples(np.array(1.0)), TypeError,
     mismatch("samples", "ndarray", ARRAY)),
    ("big-endian float64", *with_samples(SIX.astype(">f8")), TypeError,
     mismatch("samples", "ndarray", ARRAY)),
    ("scalar", *with_samples(np.float64(1.0)), TypeError, mismatch("samples", "float64", ARRAY)),
    # --- mode and preset_id
    ("mode float", *with_samples(SIX, mode=1.0), TypeError,
     "argument 'mode': 'float' object cannot be interpreted as an integer"),
    ("mode None", *with_samples(SIX, mode=None), TypeError,
     "argument 'mode': 'NoneType' object cannot be interpreted as an integer"),
    ("mode 256", *with_samples(SIX, mode=256), OverflowError,
     "out of range integral type conversion attempted"),
    ("mode -1", *with_samples(SIX, mode=-1), OverflowError,
     "out of range integral type conversion attempted"),
    ("mode beyond C long", *with_samples(SIX, mode=2**70), OverflowError, None),
    ("mode index raises", *with_samples(SIX, mode=Weird()), ValueError, "no index today"),
    ("preset_id str", *with_samples(SIX, preset_id="4"), TypeError,
     "argument 'preset_id': 'str' object cannot be interpreted as an integer"),
    ("preset_id 256", *with_samples(SIX, preset_id=256), OverflowError,
     "out of range integral type conversion attempted"),
    # --- the float settings
    ("threshold str", *with_samples(SIX, threshold="0.1"), TypeError, "argument 'threshold': "),
    ("step None", *with_samples(SIX, step=None), TypeError, "argument 'step': "),
    ("thr_min list", *with_samples(SIX, thr_min=[0.1]), TypeError, "argument 'thr_min': "),
    ("thr_max complex", *with_samples(SIX, thr_max=1j), TypeError, "argument 'thr_max': "),
    ("alpha str", *with_samples(SIX, alpha="a"), TypeError, "argument 'alpha': "),
    ("k str", *with_samples(SIX, k="k"), TypeError, "argument 'k': "),
    ("threshold huge int", *with_samples(SIX, threshold=10**400), OverflowError, None),
    ("float raises other", *with_samples(SIX, step=Weird()), ZeroDivisionError, "no float today"),
    ("TypeError subclass unprefixed", *with_samples(SIX, alpha=RaisesTypeErrorSubclass()),
     TypeErrorSubclass, "from a subclass"),
    # --- bands
    ("bands list", *with_samples(SIX, bands=[1.0, 2.0, 4.0]), TypeError,
     mismatch("bands", "list", "tuple")),
    ("bands short", *with_samples(SIX, bands=(1.0, 2.0)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    ("bands long", *with_samples(SIX, bands=(1.0, 2.0, 3.0, 4.0)), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    ("bands item str", *with_samples(SIX, bands=(1.0, 2.0, "4")), TypeError,
     "argument 'bands': "),
    # --- adaptive
    ("adaptive 1", *with_samples(SIX, adaptive=1), TypeError, mismatch("adaptive", "int", "bool")),
    ("adaptive 0", *with_samples(SIX, adaptive=0), TypeError, mismatch("adaptive", "int", "bool")),
    ("adaptive None", *with_samples(SIX, adaptive=None), TypeError,
     mismatch("adaptive", "NoneType", "bool")),
    ("adaptive numpy int", *with_samples(SIX, adaptive=np.int8(1)), TypeError,
     mismatch("adaptive", "int8", "bool")),
    # --- check order: the first failing argument decides
    ("mode before bands", *with_samples(SIX, mode=1.5, bands=[1]), TypeError, "argument 'mode': "),
    ("bands before adaptive", *with_samples(SIX, bands=(1.0,), adaptive=1), ValueError,
     "expected tuple of length 3, but got tuple of length 1"),
    ("adaptive before preset_id", *with_samples(SIX, adaptive=1, preset_id=-5), TypeError,
     "argument 'adaptive': "),
    ("conversion before contiguity", *with_samples(SIX[::2], mode=1.0), TypeError,
     "argument 'mode': "),
    ("conversion before empty", *with_samples(np.array([]), preset_id=300), OverflowError,
     "out of range integral type conversion attempted"),
    # --- the array's form, only after every conversion
    ("strided", *with_samples(SIX[::2]), ValueError, "samples must be a contiguous float64 array"),
    ("reversed", *with_samples(SIX[::-1]), ValueError,
     "samples must be a contiguous float64 array"),
    ("empty", *with_samples(np.array([], dtype=np.float64)), RuntimeError,
     "native encode failed"),
    ("65536 samples", *with_samples(np.zeros(65536)), RuntimeError, "native encode failed"),
    # --- the quantiser's refusals
    ("inverted adaptive range", *with_samples(SIX, thr_min=0.5, thr_max=0.1), RuntimeError,
     "native encode failed"),
    ("NaN adaptive bound", *with_samples(SIX, thr_max=float("nan")), RuntimeError,
     "native encode failed"),
]


@pytest.mark.parametrize("args, kwargs, error, message",
                         [case[1:] for case in ENCODE_CASES],
                         ids=[case[0] for case in ENCODE_CASES])
def test_encode_packet_errors(native, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        native.encode_packet(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        text = str(raised.value)
        assert text == message or (message.endswith(": ") and text.startswith(message)), text
    assert raised.value.__cause__ is None


def alternating(n):
    """A series whose every difference needs a token of its own."""
    return np.where(np.arange(n) % 2 == 0, 0.0, 1.0)


def test_token_limit(native, native_c):
    fixed = settings(adaptive=False, threshold=0.01, step=0.01, mode=0)
    packet = native.encode_packet(alternating(8193), **fixed)  # 8192 tokens
    assert len(native.decode_packet(packet)) == 8193
    assert native_c.encode(alternating(8193), fixed) == packet
    with pytest.raises(RuntimeError, match="^native encode failed$"):
        native.encode_packet(alternating(8194), **fixed)
    assert native_c.encode(alternating(8194), fixed) == -2


def test_sample_count_limits(native):
    packet = native.encode_packet(np.zeros(65535), **settings(step=0.01))
    assert int.from_bytes(packet[4:6], "little") == 65535
    assert len(native.decode_packet(packet)) == 65535
    assert len(native.encode_packet(np.ones(1), **TEMPERATURE)) == 14


@pytest.fixture(scope="module")
def valid_packet(native):
    return native.encode_packet(np.linspace(0.0, 1.0, 5), **TEMPERATURE)


DECODE_BINDING_CASES = [
    ("nothing", lambda p: ((), {}),
     "decode_packet() missing 1 required positional argument: 'packet'"),
    ("two positional", lambda p: ((p, p), {}),
     "decode_packet() takes 1 positional arguments but 2 were given"),
    ("three positional", lambda p: ((p, p, p), {}),
     "decode_packet() takes 1 positional arguments but 3 were given"),
    ("unknown keyword", lambda p: ((), {"data": p}),
     "decode_packet() got an unexpected keyword argument 'data'"),
    ("twice", lambda p: ((p,), {"packet": p}),
     "decode_packet() got multiple values for argument 'packet'"),
    ("bytearray", lambda p: ((bytearray(p),), {}), mismatch("packet", "bytearray", "bytes")),
    ("memoryview", lambda p: ((memoryview(p),), {}), mismatch("packet", "memoryview", "bytes")),
    ("str", lambda p: ((p.decode("latin-1"),), {}), mismatch("packet", "str", "bytes")),
    ("None by keyword", lambda p: ((), {"packet": None}), mismatch("packet", "NoneType", "bytes")),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in DECODE_BINDING_CASES],
                         ids=[c[0] for c in DECODE_BINDING_CASES])
def test_decode_packet_argument_errors(native, valid_packet, make, message):
    args, kwargs = make(valid_packet)
    with pytest.raises(TypeError) as raised:
        native.decode_packet(*args, **kwargs)
    assert str(raised.value) == message


def corrupted(packet, offset, value):
    data = bytearray(packet)
    data[offset] = value
    return bytes(data)


def test_decode_packet_codec_errors(native, valid_packet):
    bad = [b"", valid_packet[:13], b"\x00" * 14,
           corrupted(valid_packet, 0, 0x4F),             # magic
           build_packet(version=2),                      # version, good checksum
           build_packet(flags=0xC0),                     # mode 3, good checksum
           valid_packet[:-2] + valid_packet[-1:-3:-1]]   # checksum bytes swapped
    bad += [corrupted(valid_packet, i, valid_packet[i] ^ 0x01) for i in range(len(valid_packet))]
    for packet in bad:
        with pytest.raises(RuntimeError, match="^native unpack failed$"):
            native.decode_packet(packet)
    with pytest.raises(RuntimeError, match="^native decode failed$"):
        native.decode_packet(build_packet(sample_count=0))


def test_decode_packet_subclass_of_bytes_and_keyword(native, valid_packet):
    class Packet(bytes):
        pass

    expected = native.decode_packet(valid_packet)
    assert np.array_equal(native.decode_packet(Packet(valid_packet)), expected)
    assert np.array_equal(native.decode_packet(packet=valid_packet), expected)


def test_codec_failures_have_no_cause(native):
    for call in (lambda: native.decode_packet(b""),
                 lambda: native.encode_packet(np.array([]), **TEMPERATURE)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert raised.value.__cause__ is None
        assert re.fullmatch(r"native \w+ failed", str(raised.value))
