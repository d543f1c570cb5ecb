"""Shared fixtures for the Python tests.

Nothing here imports NumPy at module level: the same directory is collected in
an environment without NumPy, where only the import and backend_info are
tested.
"""

import ctypes
import struct
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

PRESETS = ("temperature", "vibration", "accelerometer", "pressure", "gps_track",
           "voltage", "current", "flow", "generic")

# Keyword arguments of encode_packet, in signature order.
SETTING_NAMES = ("mode", "threshold", "step", "bands", "adaptive", "thr_min",
                 "thr_max", "alpha", "k", "preset_id")


class Config(ctypes.Structure):
    """The C settings record, member for member."""

    _fields_ = [
        ("mode", ctypes.c_uint8),
        ("threshold", ctypes.c_double),
        ("step", ctypes.c_double),
        ("bands", ctypes.c_double * 3),
        ("adaptive", ctypes.c_uint8),
        ("thr_min", ctypes.c_double),
        ("thr_max", ctypes.c_double),
        ("alpha", ctypes.c_double),
        ("k", ctypes.c_double),
        ("preset_id", ctypes.c_uint8),
    ]


class NativeC:
    """The C functions exported by the extension's own shared object."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.orb_iot_encode.restype = ctypes.c_int32
        self.lib.orb_iot_encode.argtypes = [
            ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(Config),
            ctypes.c_void_p, ctypes.c_uint32]
        self.lib.orb_iot_decode.restype = ctypes.c_int32
        self.lib.orb_iot_decode.argtypes = [
            ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32]
        for name in PRESETS:
            getattr(self.lib, "orb_iot_preset_" + name).restype = Config

    def preset(self, name):
        """The preset's record as encode_packet keyword arguments."""
        c = getattr(self.lib, "orb_iot_preset_" + name)()
        return {
            "mode": c.mode, "threshold": c.threshold, "step": c.step,
            "bands": tuple(c.bands), "adaptive": bool(c.adaptive),
            "thr_min": c.thr_min, "thr_max": c.thr_max, "alpha": c.alpha,
            "k": c.k, "preset_id": c.preset_id,
        }

    @staticmethod
    def config(settings):
        c = Config()
        for name in SETTING_NAMES:
            value = settings[name]
            if name == "bands":
                c.bands[:] = [float(b) for b in value]
            elif name in ("mode", "adaptive", "preset_id"):
                setattr(c, name, int(bool(value)) if name == "adaptive" else int(value))
            else:
                setattr(c, name, float(value))
        return c

    def encode(self, samples, settings):
        """orb_iot_encode into an ample buffer: the packet, or the negative code."""
        import numpy as np

        samples = np.ascontiguousarray(samples, dtype=np.float64)
        n = len(samples)
        capacity = max(4 * n, 256)
        out = ctypes.create_string_buffer(capacity)
        config = self.config(settings)
        result = self.lib.orb_iot_encode(samples.ctypes.data, n, ctypes.byref(config),
                                         out, capacity)
        return result if result < 0 else out.raw[:result]

    def decode(self, packet, capacity=None):
        """orb_iot_decode: (result code, samples written)."""
        import numpy as np

        if capacity is None:
            capacity = max(struct.unpack_from("<H", packet, 4)[0], 1) if len(packet) >= 6 else 1
        out = np.zeros(capacity, dtype=np.float64)
        result = self.lib.orb_iot_decode(packet, len(packet), out.ctypes.data, capacity)
        return result, out[:max(result, 0)]


def crc16(data):
    """CRC-16/CCITT-FALSE, bit by bit: independent of the library's table."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def build_packet(payload=b"", *, flags=0x00, sample_count=1, first=0.0, step_units=1,
                 magic=0x4F52, version=1):
    """A packet with a correct checksum around the given header values."""
    body = struct.pack("<HBBHfH", magic, version, flags, sample_count, first, step_units)
    body += bytes(payload)
    return body + struct.pack("<H", crc16(body))


def sensor_dir():
    """The full set of real series beside the clone, else the repository's
    selection."""
    for candidate in (REPO.parent / "shared" / "data" / "sensors",
                      Path("/work/shared/data/sensors"),
                      REPO / "data" / "sensors"):
        if any(candidate.glob("*.txt")):
            return candidate
    return None


@pytest.fixture(scope="session")
def native():
    from orb_iot import _orb_iot_native

    return _orb_iot_native


@pytest.fixture(scope="session")
def native_c(native):
    return NativeC(native.__file__)


@pytest.fixture(scope="session")
def temperature(native_c):
    """encode_packet keyword arguments of the temperature preset."""
    return native_c.preset("temperature")


@pytest.fixture
def packet_of():
    return build_packet


def pytest_report_header(config):
    try:
        import numpy
        numpy_version = numpy.__version__
    except ImportError:
        numpy_version = "not installed"
    return f"orb_iot tests: numpy {numpy_version}"


def nan_frame(count):
    """A valid frame of `count` NaN values: header, a map of one run, no
    segments, and the checksum over everything."""
    def varint(v):
        out = bytearray()
        while True:
            byte, v = v & 0x7F, v >> 7
            out.append(byte | (0x80 if v else 0))
            if not v:
                return bytes(out)
    body = (b"ORBF" + bytes([1, 1, 0b100, 1]) + varint(count)
            + b"\x01" + struct.pack("<d", float("nan")) + varint(1) + varint(0) + varint(count))
    return body + struct.pack("<I", zlib.crc32(body))
