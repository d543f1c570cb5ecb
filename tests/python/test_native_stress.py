"""Leak check: every path of encode_packet and decode_packet, successes and
errors alike, many thousands of times.  A leaked reference or buffer per call
shows as steady growth of the process's memory; nothing here is timed."""

import os
import sys

import pytest

np = pytest.importorskip("numpy")

from conftest import build_packet  # noqa: E402

SETTINGS = {"mode": 1, "threshold": 0.05, "step": 0.0, "bands": (1.0, 2.0, 4.0),
            "adaptive": True, "thr_min": 0.001, "thr_max": 1.0, "alpha": 0.95, "k": 0.15,
            "preset_id": 0}
ROUNDS = 6
CALLS_PER_ROUND = 2000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def calls(native):
    samples = np.sin(np.arange(2000) / 25.0) * 40.0
    packet = native.encode_packet(samples, **SETTINGS)
    zero_count = build_packet(sample_count=0)

    def expect(error, function, *args, **kwargs):
        def call():
            try:
                function(*args, **kwargs)
            except error:
                return
            raise AssertionError(f"{function.__name__} did not raise {error.__name__}")
        return call

    encode, decode = native.encode_packet, native.decode_packet
    return [
        lambda: encode(samples, **SETTINGS),
        lambda: decode(packet),
        lambda: native.backend_info(),
        expect(TypeError, encode),
        expect(TypeError, encode, samples),
        expect(TypeError, encode, samples, samples, **SETTINGS),
        expect(TypeError, encode, samples, bogus=1, **SETTINGS),
        expect(TypeError, encode, samples, **SETTINGS, samples=samples),
        expect(TypeError, encode, [1.0], **SETTINGS),
        expect(TypeError, encode, samples.astype(np.float32), **SETTINGS),
        expect(TypeError, encode, samples, **{**SETTINGS, "mode": 1.5}),
        expect(OverflowError, encode, samples, **{**SETTINGS, "mode": 300}),
        expect(OverflowError, encode, samples, **{**SETTINGS, "preset_id": 2**80}),
        expect(TypeError, encode, samples, **{**SETTINGS, "threshold": "x"}),
        expect(TypeError, encode, samples, **{**SETTINGS, "bands": [1.0, 2.0, 3.0]}),
        expect(ValueError, encode, samples, **{**SETTINGS, "bands": (1.0,)}),
        expect(TypeError, encode, samples, **{**SETTINGS, "bands": (1.0, 2.0, None)}),
        expect(TypeError, encode, samples, **{**SETTINGS, "adaptive": 1}),
        lambda: encode(samples, **{**SETTINGS, "adaptive": np.True_}),
        expect(ValueError, encode, samples[::2], **SETTINGS),
        expect(RuntimeError, encode, samples[:0], **SETTINGS),
        expect(RuntimeError, encode, samples, **{**SETTINGS, "thr_min": 2.0}),
        expect(TypeError, decode),
        expect(TypeError, decode, packet, packet),
        expect(TypeError, decode, data=packet),
        expect(TypeError, decode, packet, packet=packet),
        expect(TypeError, decode, bytearray(packet)),
        expect(RuntimeError, decode, packet[:-1]),
        expect(RuntimeError, decode, zero_count),
    ]


def test_no_growth_over_many_calls(native):
    paths = calls(native)
    sizes, blocks = [], []
    for _ in range(ROUNDS):
        for _ in range(CALLS_PER_ROUND):
            for call in paths:
                call()
        sizes.append(resident_bytes())
        blocks.append(sys.getallocatedblocks())
    # The first round is warm-up (caches, free lists, NumPy's first use).
    # After it, a leak of one small object per call would add at least
    # ROUNDS * CALLS_PER_ROUND blocks; a leaked decode buffer 16 KB a call.
    growth = sizes[-1] - sizes[1]
    assert growth < 8 * 1024 * 1024, f"resident size grew by {growth} bytes: {sizes}"
    block_growth = blocks[-1] - blocks[1]
    assert block_growth < CALLS_PER_ROUND // 2, f"allocated blocks: {blocks}"
