"""``inspect``: one line (or JSON record) per packet and per frame."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from orb_iot.api import inspect
from orb_iot.frames import describe, is_frame
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import _read_bytes, _shown
from orb_iot.cli.packet_files import _split_packets


def _inspect_record(name: str, packet: bytes) -> dict[str, Any]:
    info = inspect(packet, verify=False)
    return {
        "packet": name,
        "bytes": info.length,
        "samples": info.sample_count,
        "layout": info.layout,
        "mode": info.mode,
        "preset": info.preset,
        "preset_id": info.preset_id,
        "adaptive": info.adaptive,
        "first_sample": info.first_sample,
        "step": info.step,
        "step_units": info.step_units,
        "checksum": "ok" if info.checksum_valid else "BAD",
    }


def _frame_record(name: str, data: bytes) -> dict[str, Any]:
    info = describe(data)
    return {
        "frame": name,
        "bytes": len(data),
        "dtype": info["dtype"],
        "shape": list(info["shape"]),
        "elements": info["count"],
        "max_error": info["max_error"],
        "nonfinite": info["nonfinite"],
        "segments": {kind: {"segments": part[0], "elements": part[1]}
                     for kind, part in (("raw", info["segments"]["raw"]),
                                        ("constant", info["segments"]["constant"]),
                                        ("packets", info["segments"]["packets"]),
                                        ("lattice", info["segments"]["lattice"]))},
        "packets": info["packets"],
        "checksum": "ok",  # describe refuses a frame whose checksum does not match
    }


def _frame_line(record: dict[str, Any]) -> str:
    bound = record["max_error"]
    segments = ", ".join(
        f"{kind} {part['segments']} ({part['elements']} values)"
        for kind, part in record["segments"].items() if part["segments"]
    ) or "none"
    return (
        f"{record['frame']}: frame, {record['bytes']} bytes, {record['dtype']}, "
        f"shape {tuple(record['shape'])}, {record['elements']} values, "
        f"bound {'lossless' if bound == 0 else repr(bound)}, segments: {segments}, "
        f"{record['packets']} packets, {record['nonfinite']} NaN or infinite, checksum ok"
    )


def _cmd_inspect(args: argparse.Namespace) -> int:
    failed = False
    records = []
    for path in args.packets:
        try:
            data = _read_bytes(path)
            if is_frame(data):
                try:
                    frame = _frame_record(_shown(path), data)
                except ValueError as error:
                    raise UserError(f"{_shown(path)}: {error}") from None
                records.append(frame)
                if not args.json:
                    print(_frame_line(frame))
                continue
            packets, in_container = _split_packets(path, data)
        except UserError as error:
            print(f"error: {error}", file=sys.stderr)
            failed = True
            continue
        for index, packet in enumerate(packets):
            name = f"{_shown(path)}#{index + 1}" if in_container else _shown(path)
            try:
                record = _inspect_record(name, packet)
            except ValueError as error:
                print(f"error: {name}: {error}", file=sys.stderr)
                failed = True
                continue
            failed = failed or record["checksum"] != "ok"
            records.append(record)
            if not args.json:
                preset = record["preset"] or "-"
                print(
                    f"{name}: {record['bytes']} bytes, {record['samples']} samples, "
                    f"layout {record['layout']}, mode {record['mode']}, "
                    f"preset {preset} ({record['preset_id']}), "
                    f"adaptive {'yes' if record['adaptive'] else 'no'}, "
                    f"first {record['first_sample']!r}, step {record['step']!r} "
                    f"({record['step_units']} units), checksum {record['checksum']}"
                )
    if args.json:
        json.dump(records, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 1 if failed else 0
