#!/usr/bin/env python3
"""The JavaScript decoder against the C decoder, packet by packet.

Every packet goes to the C library's orb_iot_decode (through the oracle
program, tests/js/oracle.c) and to js/orb_iot_decoder.js in three engines:
Node (loading the file as a module), QuickJS (the Python package quickjs) and
Duktape (the duk command, an ECMAScript 5.1 engine; both load the file as a
plain script, as a network server's payload formatter does).  For each packet
all four must give the same result: refused, or the same samples, compared as
64-bit patterns (a NaN compares as NaN: JavaScript has only one).

The packets:
  fixtures   the worked packets of every layout, the decode fuzzer's seeds
             (fuzz/seeds/decode), and every packet the library writes of the
             repository's series (data/sensors and tools/determinism/series)
             with twelve preset settings and the error-bounded encoder
  generated  --packets of them from --seed: random bytes; random headers with
             random payloads; short-window packets of the same series mutated
             (bits flipped, bytes set, inserted, removed, the length cut or
             grown); and valid token streams of every layout built at random,
             some mutated.  Most have their checksum set right after the
             change, so that they reach the payload's checks.

  python3 fuzz/js_differential.py --oracle BUILD/oracle --packets 1000000 --seed 1

Exits 1 on any disagreement, printing the first packets that show one.
"""

from __future__ import annotations

import argparse
import binascii
import json
import random
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, List, Optional

ROOT = Path(__file__).resolve().parent.parent
DECODER = ROOT / "js" / "orb_iot_decoder.js"
BATCH = ROOT / "tests" / "js" / "batch.js"
SERIES_DIRS = [ROOT / "data" / "sensors", ROOT / "tools" / "determinism" / "series"]

# The four worked packets, one per payload layout.
WORKED_PACKETS = [
    "524f01410400000000c03f640092810000" "8d3f",
    "534f01810800000000c0c40941d540fc48",
    "524f0100050000002041881322a2b2d1",
    "524f01400400000000001027" "7403f82f",
]

MAGICS = (0x4F52, 0x4F53)


def crc16(data: bytes) -> int:
    # CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection.
    return binascii.crc_hqx(data, 0xFFFF)


def with_checksum(body: bytes) -> bytes:
    """body (everything but the checksum) followed by its checksum."""
    return body + struct.pack("<H", crc16(body))


def fix_checksum(packet: bytes) -> bytes:
    if len(packet) < 2:
        return packet
    return with_checksum(packet[:-2])


class BitWriter:
    def __init__(self) -> None:
        self.bits: List[int] = []

    def put(self, value: int, width: int) -> None:
        for k in range(width - 1, -1, -1):
            self.bits.append((value >> k) & 1)

    def finish(self) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def random_first_sample(rng: random.Random) -> bytes:
    kind = rng.random()
    if kind < 0.7:
        return struct.pack("<f", rng.uniform(-1e4, 1e4) * 10 ** rng.randint(-8, 3))
    if kind < 0.8:
        return rng.choice([b"\x00\x00\x80\x7f", b"\x00\x00\x80\xff", b"\x00\x00\x00\x80",
                           b"\x01\x00\xc0\x7f", b"\x01\x00\x80\xff", b"\x00\x00\x00\x00",
                           b"\x01\x00\x00\x00", b"\xff\xff\x7f\x00", b"\xff\xff\x7f\x7f"])
    return bytes(rng.randrange(256) for _ in range(4))


def random_step_units(rng: random.Random) -> int:
    kind = rng.random()
    if kind < 0.1:
        return rng.choice([0, 1, 3, 7, 10000, 65535])
    if kind < 0.6:
        return rng.randint(1, 500)
    return rng.randrange(65536)


def random_runs(rng: random.Random, total: int, most: int) -> List[int]:
    runs = []
    while total > 0:
        run = min(total, 1 if rng.random() < 0.5 else rng.randint(1, most))
        runs.append(run)
        total -= run
    return runs


def synthesised_packet(rng: random.Random) -> bytes:
    """A well-formed packet of a random layout, tokens and header values."""
    layout = rng.choice(["byte", "word", "bit_plain", "bit_zero_run", "bit_zero_run"])
    r = rng.random()
    count = rng.choice([0, 1, 2]) if r < 0.05 else rng.randint(2, 40) if r < 0.6 else rng.randint(2, 400)
    payload: bytes
    zero_run = False
    if layout == "byte":
        mode, bit_layout = 0, rng.random() < 0.2
        # The runs need not add up to the header's count here.
        total = max(0, count - 1 + rng.choice([0, 0, 0, -3, 5]))
        payload = bytes(rng.randrange(8) << 5 | run for run in random_runs(rng, total, 31))
        if rng.random() < 0.2:
            payload += bytes(rng.randrange(8) << 5 for _ in range(rng.randint(1, 3)))  # skipped bytes
    elif layout == "word":
        mode, bit_layout = rng.choice([1, 2]), False
        total = max(0, count - 1 + rng.choice([0, 0, 0, -3, 5]))
        words = [rng.randrange(8) << 13 | rng.randrange(64) << 7 | run for run in random_runs(rng, total, 127)]
        payload = b"".join(struct.pack(">H", w) for w in words)
    else:
        mode, bit_layout = rng.choice([1, 2]), True
        zero_run = layout == "bit_zero_run"
        w = BitWriter()
        for run in random_runs(rng, max(0, count - 1), 129 if zero_run else 127):
            symbol, magnitude = rng.randrange(8), rng.randrange(64)
            if rng.random() < 0.3:
                symbol, magnitude = 0, 0
            if zero_run and symbol == 0 and magnitude == 0 and run <= 129 and rng.random() < 0.8:
                if run == 1:
                    w.put(0b00, 2)
                else:
                    w.put(0b01, 2)
                    w.put(run - 2, 7)
                continue
            if run > 127:
                run = 127  # the sum then falls short: refused, which is fine too
            # A run of 1 may also be written out.
            explicit = run > 1 or rng.random() < 0.1
            if zero_run:
                w.put(0b11 if explicit else 0b10, 2)
            else:
                w.put(int(explicit), 1)
            w.put(symbol, 3)
            w.put(magnitude, 6)
            if explicit:
                w.put(run, 7)
        payload = w.finish()
        if rng.random() < 0.1:
            payload += bytes(rng.randint(1, 3))  # trailing zero bytes are accepted
    preset = rng.randrange(16)
    flags = mode << 6 | preset << 2 | rng.randrange(2) << 1 | int(bit_layout)
    magic = MAGICS[1] if zero_run else rng.choice(MAGICS) if not bit_layout else MAGICS[0]
    header = struct.pack("<HBBH", magic, 1, flags, count) + random_first_sample(rng) + \
        struct.pack("<H", random_step_units(rng))
    return with_checksum(header + payload)


def mutated(rng: random.Random, packet: bytes) -> bytes:
    data = bytearray(packet)
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        op = rng.random()
        if op < 0.35 and data:
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        elif op < 0.55 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op < 0.65:
            data.insert(rng.randint(0, len(data)), rng.randrange(256))
        elif op < 0.75 and data:
            del data[rng.randrange(len(data))]
        elif op < 0.82:
            del data[rng.randint(0, len(data)):]
        elif op < 0.88:
            grow = rng.randint(1, 4)
            data += bytes(grow) if rng.random() < 0.5 else bytes(rng.randrange(256) for _ in range(grow))
        elif op < 0.94 and len(data) >= 6:
            # A different sample count, near the old one.
            count = (data[4] | data[5] << 8) + rng.choice([-2, -1, 1, 2, 100])
            data[4:6] = struct.pack("<H", count % 65536)
        elif len(data) >= 4:
            data[3] = rng.randrange(256)  # flags: mode, layout bit, preset
    out = bytes(data)
    return fix_checksum(out) if rng.random() < 0.7 else out


def random_packet(rng: random.Random) -> bytes:
    n = rng.randint(0, 40)
    if rng.random() < 0.5:
        return bytes(rng.randrange(256) for _ in range(n))
    # A header that passes the first checks, random flags and payload.
    header = struct.pack("<HBB", rng.choice(MAGICS), 1, rng.randrange(256)) + bytes(
        rng.randrange(256) for _ in range(8))
    if rng.random() < 0.8:
        header = header[:4] + struct.pack("<H", rng.randint(0, 60)) + header[6:]
    return with_checksum(header + bytes(rng.randrange(256) for _ in range(n)))


def generated(rng: random.Random, count: int, windows: List[bytes]) -> Iterator[bytes]:
    for _ in range(count):
        r = rng.random()
        if r < 0.1:
            yield random_packet(rng)
        elif r < 0.55:
            yield mutated(rng, rng.choice(windows))
        elif r < 0.8:
            yield synthesised_packet(rng)
        else:
            yield mutated(rng, synthesised_packet(rng))


def oracle_packets(oracle: str, mode: str) -> List[bytes]:
    text = subprocess.run([oracle, mode, *map(str, SERIES_DIRS)], check=True, capture_output=True,
                          text=True).stdout
    return [bytes.fromhex(line.split()[2]) for line in text.splitlines()]


def fixtures(oracle: str) -> List[bytes]:
    packets = [bytes.fromhex(h) for h in WORKED_PACKETS]
    seeds = ROOT / "fuzz" / "seeds" / "decode"
    packets += [p.read_bytes() for p in sorted(seeds.iterdir()) if p.is_file()]
    return packets + oracle_packets(oracle, "encode")


# ------------------------------------------------------------ the engines

def run_oracle(oracle: str, text: str) -> List[str]:
    return subprocess.run([oracle, "decode"], input=text, check=True, capture_output=True,
                          text=True).stdout.splitlines()


class Engine:
    """One JavaScript engine with the decoder and tests/js/batch.js loaded."""

    name = ""

    def run(self, text: str) -> List[str]:
        """The batch's lines for packets given one a line in hexadecimal."""
        return self.evaluate("orbIotBatch.run(%s, decodeUplink)" % json.dumps(text)).splitlines()

    def evaluate(self, expression: str) -> str:
        raise NotImplementedError


class Node(Engine):
    """Node, loading the decoder as a module."""

    name = "node"
    GLUE = """
const { decodeUplink } = require(%s);
const orbIotBatch = require(%s);
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => process.stdout.write(String(eval(Buffer.concat(chunks).toString()))));
""" % (json.dumps(str(DECODER)), json.dumps(str(BATCH)))

    def evaluate(self, expression: str) -> str:
        return subprocess.run(["node", "-e", self.GLUE], input=expression, check=True,
                              capture_output=True, text=True).stdout


class Duktape(Engine):
    """Duktape's command, loading the decoder as a plain script."""

    name = "duktape"

    def evaluate(self, expression: str) -> str:
        source = "%s\n%s\nprint(String(%s));\n" % (DECODER.read_text(), BATCH.read_text(), expression)
        out = subprocess.run(["duk", "--run-stdin"], input=source, check=True, capture_output=True,
                             text=True).stdout
        return out[:-1] if out.endswith("\n") else out


class QuickJS(Engine):
    """QuickJS through its Python binding, loading the decoder as a plain script."""

    name = "quickjs"

    def __init__(self) -> None:
        import quickjs  # type: ignore[import-not-found]

        self.context = quickjs.Context()
        self.context.eval(DECODER.read_text())
        self.context.eval(BATCH.read_text())
        self.call = self.context.eval("(function (text) { return String(eval(text)); })")

    def evaluate(self, expression: str) -> str:
        return str(self.call(expression))


def engines(names: List[str]) -> List[Engine]:
    kinds = {"node": Node, "quickjs": QuickJS, "duktape": Duktape}
    return [kinds[name]() for name in names]


def compare(packets: List[bytes], runners: List[Engine], oracle: str, chunk: int,
            stats: dict, shown: List[str]) -> None:
    for start in range(0, len(packets), chunk):
        part = packets[start:start + chunk]
        text = "".join(p.hex() + "\n" for p in part)
        expected = run_oracle(oracle, text)
        if len(expected) != len(part):
            raise SystemExit("the oracle printed %d lines for %d packets" % (len(expected), len(part)))
        for line in expected:
            stats["refused" if line.startswith("-") else "decoded"] += 1
            if not line.startswith("-"):
                stats["samples"] += int(line.split(" ", 1)[0])
        for engine in runners:
            name = engine.name
            t = time.monotonic()
            got = engine.run(text)
            stats["seconds"][name] = stats["seconds"].get(name, 0.0) + time.monotonic() - t
            for i, packet in enumerate(part):
                line = got[i] if i < len(got) else "<no output>"
                if line != expected[i]:
                    stats["disagreements"][name] = stats["disagreements"].get(name, 0) + 1
                    if len(shown) < 10:
                        shown.append("%s: packet %s\n  C:  %.200s\n  JS: %.200s" % (
                            name, packet.hex(), expected[i], line))
        stats["packets"] += len(part)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--oracle", required=True, help="the built tests/js/oracle.c")
    parser.add_argument("--packets", type=int, default=20000, help="generated packets (default 20000)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--engines", default="node,quickjs,duktape")
    parser.add_argument("--chunk", type=int, default=5000, help="packets per engine run")
    parser.add_argument("--no-fixtures", action="store_true")
    args = parser.parse_args(argv)

    for tool in ["node", "duk"]:
        if tool == "duk" and "duktape" not in args.engines:
            continue
        if tool == "node" and "node" not in args.engines:
            continue
        if shutil.which(tool) is None:
            print("error: %s not found" % tool, file=sys.stderr)
            return 2
    runners = engines(args.engines.split(","))
    stats: dict = {"packets": 0, "decoded": 0, "refused": 0, "samples": 0, "seconds": {},
                   "disagreements": {}}
    shown: List[str] = []
    started = time.monotonic()
    for engine in runners:
        verdict = engine.evaluate("orbIotBatch.refuseBadInput(decodeUplink)")
        print("%s: input that is not a packet: %s" % (engine.name, verdict))
        if not verdict.endswith(" refused"):
            stats["disagreements"][engine.name] = stats["disagreements"].get(engine.name, 0) + 1
    if not args.no_fixtures:
        fixture_packets = fixtures(args.oracle)
        compare(fixture_packets, runners, args.oracle, args.chunk, stats, shown)
        print("fixtures: %d packets (%d decoded, %d refused)" % (
            stats["packets"], stats["decoded"], stats["refused"]))
    rng = random.Random(args.seed)
    windows = oracle_packets(args.oracle, "windows")
    pending: List[bytes] = []
    for packet in generated(rng, args.packets, windows):
        pending.append(packet)
        if len(pending) == args.chunk * 4:
            compare(pending, runners, args.oracle, args.chunk, stats, shown)
            pending = []
            if stats["packets"] % 100000 < args.chunk * 4:
                print("... %d packets, %d disagreements, %.0f s" % (
                    stats["packets"], sum(stats["disagreements"].values()), time.monotonic() - started),
                    flush=True)
    compare(pending, runners, args.oracle, args.chunk, stats, shown)

    total = sum(stats["disagreements"].values())
    print("packets: %d (%d generated from seed %d), %d decoded to %d samples, %d refused" % (
        stats["packets"], args.packets, args.seed, stats["decoded"], stats["samples"], stats["refused"]))
    for engine in runners:
        print("  %-8s %d disagreements, %.1f s" % (
            engine.name, stats["disagreements"].get(engine.name, 0), stats["seconds"].get(engine.name, 0.0)))
    print("took %.0f s" % (time.monotonic() - started))
    for s in shown:
        print(s)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
