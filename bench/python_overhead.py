"""What the Python layer adds to a codec call: encode_packet and
decode_packet against the C functions of the same shared object (through
ctypes, whose own call cost is measured and taken off), for several series
lengths; then error-bounded encoding, orb_iot.encode_series(x, max_error=e)
against orb_iot_fit_encode_series of the extension orb_iot._orb_iot_fit
(reached through the module's _C_API capsule), at both effort levels.

    python bench/python_overhead.py
"""
from __future__ import annotations

import ctypes
import statistics
import timeit

import numpy as np

import orb_iot
from orb_iot import _orb_iot_fit, _orb_iot_native, decode_packet, encode_packet

SETTINGS = dict(mode=1, threshold=0.02, step=0.01, bands=(1.0, 2.0, 4.0), adaptive=False,
                thr_min=0.001, thr_max=1.0, alpha=0.95, k=0.15, preset_id=0)


class Config(ctypes.Structure):
    _fields_ = [("mode", ctypes.c_uint8), ("threshold", ctypes.c_double),
                ("step", ctypes.c_double), ("bands", ctypes.c_double * 3),
                ("adaptive", ctypes.c_uint8), ("thr_min", ctypes.c_double),
                ("thr_max", ctypes.c_double), ("alpha", ctypes.c_double),
                ("k", ctypes.c_double), ("preset_id", ctypes.c_uint8)]


class FitOptions(ctypes.Structure):
    _fields_ = [("effort", ctypes.c_uint8), ("mode", ctypes.c_uint8),
                ("preset_id", ctypes.c_uint8), ("scratch", ctypes.c_void_p),
                ("scratch_size", ctypes.c_size_t)]


class FitDetail(ctypes.Structure):
    _fields_ = [("limit", ctypes.c_uint32), ("index", ctypes.c_uint64), ("value", ctypes.c_double)]


def fit_functions():
    """orb_iot_fit_scratch_size and orb_iot_fit_encode_series from the capsule's
    table (default_options, scratch_size, encode, encode_series)."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = ctypes.cast(get(_orb_iot_fit._C_API, b"orb_iot._orb_iot_fit._C_API"),
                        ctypes.POINTER(ctypes.c_void_p * 4)).contents
    scratch_size = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint8)(table[1])
    encode_series = ctypes.CFUNCTYPE(
        ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_double,
        ctypes.POINTER(FitOptions), ctypes.c_void_p, ctypes.c_uint64,
        ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64),
        ctypes.POINTER(FitDetail))(table[3])
    return scratch_size, encode_series


def per_call(fn, seconds: float = 0.2, runs: int = 7) -> float:
    """Median seconds per call."""
    number = max(1, int(seconds / max(timeit.timeit(fn, number=1), 1e-7)))
    return statistics.median(timeit.repeat(fn, number=number, repeat=runs)) / number


def main() -> None:
    lib = ctypes.CDLL(_orb_iot_native.__file__)
    lib.orb_iot_encode.restype = ctypes.c_int32
    lib.orb_iot_decode.restype = ctypes.c_int32
    config = Config(1, 0.02, 0.01, (ctypes.c_double * 3)(1.0, 2.0, 4.0), 0, 0.001, 1.0, 0.95, 0.15, 0)
    ctypes_cost = per_call(lambda: lib.orb_iot_compression_ratio(14, 1))
    rng = np.random.default_rng(1)
    print(f"ctypes call cost, taken off the C times: {ctypes_cost * 1e6:.2f} us "
          "(so the C times of tiny calls are only rough)")
    print(f"{'samples':>8} {'encode py us':>13} {'encode C us':>12} {'ratio':>6} "
          f"{'decode py us':>13} {'decode C us':>12} {'ratio':>6}")
    for n in (1, 1000, 10000, 65535):
        # A slow wave with a little noise: one packet at every length.
        x = 20.0 + 5.0 * np.sin(2 * np.pi * np.arange(n) / n) + rng.normal(0.0, 0.0005, n)
        packet = encode_packet(x, **SETTINGS)
        out = (ctypes.c_uint8 * (4 * n + 256))()
        decoded = np.empty(n)
        xp = x.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        dp = decoded.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        pp = (ctypes.c_uint8 * len(packet)).from_buffer_copy(packet)
        enc_py = per_call(lambda: encode_packet(x, **SETTINGS))
        enc_c = max(per_call(lambda: lib.orb_iot_encode(xp, n, ctypes.byref(config), out, len(out)))
                    - ctypes_cost, 1e-8)
        dec_py = per_call(lambda: decode_packet(packet))
        dec_c = max(per_call(lambda: lib.orb_iot_decode(pp, len(packet), dp, n)) - ctypes_cost, 1e-8)
        if n == 1:  # the whole call is the fixed cost
            print(f"{n:>8} {enc_py * 1e6:>13.2f} {'':>12} {'':>6} {dec_py * 1e6:>13.2f}")
            continue
        print(f"{n:>8} {enc_py * 1e6:>13.2f} {enc_c * 1e6:>12.2f} {enc_py / enc_c:>6.2f} "
              f"{dec_py * 1e6:>13.2f} {dec_c * 1e6:>12.2f} {dec_py / dec_c:>6.2f}")
    bounded(rng, ctypes_cost)


def bounded(rng, ctypes_cost: float) -> None:
    """encode_series(x, max_error=e) against orb_iot_fit_encode_series.  The C
    call gets the buffers a C caller would allocate once and reuse (output,
    packet lengths, scratch); the Python call includes making its packets."""
    scratch_size, encode_series = fit_functions()
    print()
    print("error-bounded: orb_iot.encode_series(x, max_error=e) against orb_iot_fit_encode_series")
    print(f"{'samples':>8} {'effort':>9} {'packets':>8} {'bytes':>7} {'Python us':>11} "
          f"{'C us':>11} {'ratio':>6}")
    for n in (1000, 10000, 65535):
        x = 20.0 + 5.0 * np.sin(2 * np.pi * np.arange(n) / n) + rng.normal(0.0, 0.02, n)
        e = 0.01 * float(np.ptp(x))
        for effort, level in (("fast", 0), ("thorough", 1)):
            packets = orb_iot.encode_series(x, max_error=e, effort=effort)
            out = ctypes.create_string_buffer(14 * n)
            lengths = (ctypes.c_uint32 * n)()
            count, detail = ctypes.c_uint64(), FitDetail()
            scratch = ctypes.create_string_buffer(max(scratch_size(n, level), 1))
            options = FitOptions(level, 255, 8, ctypes.addressof(scratch), len(scratch))
            args = (x.ctypes.data, n, e, ctypes.byref(options), out, len(out), lengths, n,
                    ctypes.byref(count), ctypes.byref(detail))
            total = encode_series(*args)
            assert total == sum(map(len, packets)) and count.value == len(packets)
            py = per_call(lambda: orb_iot.encode_series(x, max_error=e, effort=effort))
            c = max(per_call(lambda: encode_series(*args)) - ctypes_cost, 1e-8)
            print(f"{n:>8} {effort:>9} {len(packets):>8} {total:>7} {py * 1e6:>11.2f} "
                  f"{c * 1e6:>11.2f} {py / c:>6.2f}")


if __name__ == "__main__":
    main()
