"""The ``orb-iot`` command line: encode, decode, inspect and evaluate.

Run it as ``orb-iot`` or ``python -m orb_iot``; ``orb-iot COMMAND --help``
describes each command.

Series files
    A series is read from, and written to, one of three forms, chosen by the
    file name:

    * ``.npy``: a NumPy array file of real numbers, one-dimensional (or
      two-dimensional with ``--column`` picking a column);
    * ``.csv``, or any file when ``--column`` is given: one column of a
      comma-separated file, named by its header or given as a 0-based index
      (default: the first column); a first row that is not a number there is
      taken as the header;
    * anything else: plain text, one number per line; blank lines are skipped.

    Every sample must be a finite number: NaN, infinities, empty cells and
    text are reported with the file and line, and nothing is encoded.

Packet files and the container
    A series of up to 65535 samples that fits one packet is written as the
    bare packet, the bytes any decoder reads.  A longer series (or one that
    needs more run tokens than one packet holds) becomes several packets,
    written one after another in a single container file:

    ======  =====  ==============================================
    offset  size   content
    ======  =====  ==============================================
    0       4      magic, the ASCII bytes ``ORBS``
    4       4      number of packets, unsigned, little-endian
    8       4      length of packet 1 in bytes, little-endian
    12      len 1  packet 1
    ...            length and bytes of each further packet
    ======  =====  ==============================================

    Nothing follows the last packet.  The packets are consecutive stretches
    of the series, each starting from a real sample, so decoding them in
    order and joining the samples gives the whole series back.  A packet
    starts with the bytes ``RO`` or ``SO``, so the magic tells the two kinds
    of file apart; ``decode`` and ``inspect`` read both.  The Zarr codec
    (:mod:`orb_iot.zarr`) stores every chunk in this container, which
    :mod:`orb_iot.container` reads and writes for both.

Error-bounded encoding
    ``--max-error E`` hands the series to the native error-bounded encoder:
    every decoded sample lies within E of the input, and each packet is as
    long as one packet can follow the series within E.  ``--effort thorough``
    searches wider for smaller packets (default ``fast``).  With it, only
    ``--mode`` (0: the byte layout; 1 or 2: the bit layouts) and
    ``--preset-id`` may be given among the settings.

Exit status
    0 on success; 1 when a file is missing or unreadable, holds something
    other than finite numbers, a packet is malformed, or a setting cannot be
    used or met, with a one-line message on stderr; 2 for a wrong command
    line.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Sequence

import numpy as np

from orb_iot.api import PRESETS, decode, encode_series, inspect
# Re-exported: the container's functions were first offered here.
from orb_iot.container import CONTAINER_MAGIC, is_container, pack_container, unpack_container

__all__ = ["main", "pack_container", "unpack_container", "is_container", "CONTAINER_MAGIC"]
_PLOT_HINT = "pip install 'orb_iot[plot]'"


class UserError(Exception):
    """A problem with the user's files or arguments: a message, not a traceback."""


# ----------------------------------------------------------------------------
# Packet files
# ----------------------------------------------------------------------------


def _read_packets(path: str) -> tuple[list[bytes], bool]:
    """The packets of a packet file, and whether it is a container."""
    data = _read_bytes(path)
    if is_container(data):
        try:
            return unpack_container(data), True
        except ValueError as error:
            raise UserError(f"{path}: {error}") from None
    return [data], False


# ----------------------------------------------------------------------------
# Series files
# ----------------------------------------------------------------------------


def _read_bytes(path: str) -> bytes:
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"{path}: is a directory, not a file") from None
    except OSError as error:
        raise UserError(f"{path}: cannot read: {error.strerror or error}") from None


def _read_text(path: str) -> str:
    data = _read_bytes(path)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise UserError(f"{path}: not a text file (use .npy for binary arrays)") from None


def _number(path: str, line: int, text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        shown = text if len(text) <= 40 else text[:37] + "..."
        raise UserError(f"{path}:{line}: not a number: {shown!r}") from None
    if not math.isfinite(value):
        raise UserError(
            f"{path}:{line}: sample is {text.strip()!r}; only finite numbers can be encoded "
            "(drop or fill missing readings first)"
        )
    return value


def _column_index(column: Optional[str]) -> Optional[int]:
    if column is None:
        return None
    try:
        return int(column)
    except ValueError:
        return None


def read_series(path: str, column: Optional[str] = None) -> np.ndarray:
    """Read a series file (see the module's docstring) as finite float64 samples."""
    if path.lower().endswith(".npy"):
        values = _read_npy(path, column)
    elif column is not None or path.lower().endswith(".csv"):
        values = _read_csv(path, column if column is not None else "0")
    else:
        values = []
        for line, text in enumerate(_read_text(path).splitlines(), start=1):
            if text.strip():
                values.append(_number(path, line, text))
        values = np.array(values, dtype=np.float64)
    if values.size == 0:
        raise UserError(f"{path}: no samples")
    return values


def _read_npy(path: str, column: Optional[str]) -> np.ndarray:
    if not os.path.exists(path):
        raise UserError(f"{path}: no such file")
    try:
        array = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"{path}: not a readable .npy array: {error}") from None
    if not isinstance(array, np.ndarray) or array.dtype.kind not in "biuf":
        kind = array.dtype if isinstance(array, np.ndarray) else type(array).__name__
        raise UserError(f"{path}: holds {kind}, not real numbers")
    index = _column_index(column)
    if column is not None and index is None:
        raise UserError(f"{path}: a .npy array has no named columns; give --column as a number")
    if array.ndim == 2 and index is not None:
        if not -array.shape[1] <= index < array.shape[1]:
            raise UserError(f"{path}: no column {index}; the array has {array.shape[1]}")
        array = array[:, index]
    elif array.ndim != 1:
        raise UserError(
            f"{path}: the array has shape {array.shape}; a series is one-dimensional "
            "(or pick a column of a 2-D array with --column)"
        )
    values = array.astype(np.float64)
    bad = ~np.isfinite(values)
    if bad.any():
        at = int(np.argmax(bad))
        raise UserError(
            f"{path}: sample {at} is {values[at]!r}; only finite numbers can be encoded "
            "(drop or fill missing readings first)"
        )
    return values


def _read_csv(path: str, column: str) -> np.ndarray:
    rows = list(csv.reader(_read_text(path).splitlines()))
    rows = [(line, row) for line, row in enumerate(rows, start=1) if row]
    if not rows:
        return np.empty(0)
    index = _column_index(column)
    header = rows[0][1]
    if column in header:
        index, rows = header.index(column), rows[1:]
    elif index is None:
        raise UserError(f"{path}: no column named {column!r}; the header has {', '.join(header)}")
    elif not -len(header) <= index < len(header):
        raise UserError(f"{path}: no column {index}; the first row has {len(header)}")
    else:
        try:
            float(header[index])
        except ValueError:
            rows = rows[1:]  # a header row
    values = []
    for line, row in rows:
        if not -len(row) <= index < len(row):
            raise UserError(f"{path}:{line}: the row has no column {index}")
        cell = row[index]
        if not cell.strip():
            raise UserError(f"{path}:{line}: empty cell; only finite numbers can be encoded")
        values.append(_number(path, line, cell))
    return np.array(values, dtype=np.float64)


def write_series(path: str, samples: np.ndarray, column: Optional[str] = None) -> None:
    """Write samples as ``.npy``, a one-column CSV, or one number per line."""
    try:
        if path.lower().endswith(".npy"):
            with open(path, "wb") as handle:
                np.save(handle, samples, allow_pickle=False)
            return
        lines = [repr(value) for value in samples.tolist()]
        if path.lower().endswith(".csv"):
            name = column if column is not None and _column_index(column) is None else "value"
            lines.insert(0, name)
        text = "\n".join(lines) + "\n"
        if path == "-":
            sys.stdout.write(text)
        else:
            Path(path).write_text(text)
    except OSError as error:
        raise UserError(f"{path}: cannot write: {error.strerror or error}") from None


def _write_bytes(path: str, data: bytes) -> None:
    try:
        Path(path).write_bytes(data)
    except OSError as error:
        raise UserError(f"{path}: cannot write: {error.strerror or error}") from None


# ----------------------------------------------------------------------------
# Settings from the command line
# ----------------------------------------------------------------------------


def _bands(text: str) -> tuple[float, float, float]:
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {text!r}") from None
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {len(values)}")
    return values  # type: ignore[return-value]


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0.0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got {text!r}")
    return value


_SETTING_FLAGS = (
    # (flag, keyword, type, help)
    ("--mode", "mode", int, "0: step mode; 1 or 2: magnitude modes (with --max-error: the "
                            "layouts of that mode only)"),
    ("--threshold", "threshold", float, "dead zone: smaller differences are coded as no change"),
    ("--step", "step", float, "unit of every increment (0: estimate from the series)"),
    ("--bands", "bands", _bands, "three band factors A,B,C (step mode)"),
    ("--thr-min", "thr_min", float, "lower bound of the adaptive dead zone"),
    ("--thr-max", "thr_max", float, "upper bound of the adaptive dead zone"),
    ("--alpha", "alpha", float, "decay of the adaptive envelope per sample"),
    ("--k", "k", float, "factor from the envelope to the adaptive dead zone"),
    ("--preset-id", "preset_id", int, "preset number recorded in the packet (0-15)"),
)


def _add_settings(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("settings (change single fields of the preset)")
    for flag, dest, kind, text in _SETTING_FLAGS:
        metavar = "A,B,C" if dest == "bands" else dest.upper()
        group.add_argument(flag, dest=dest, type=kind, metavar=metavar, help=text)
    group.add_argument(
        "--adaptive", dest="adaptive", action=argparse.BooleanOptionalAction,
        help="adaptive dead zone on or off",
    )


_EFFORTS = ("fast", "thorough")
# Settings that the error-bounded encoder takes; it chooses the others itself.
_BOUNDED_SETTINGS = ("mode", "preset_id")


def _flag(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def _settings(args: argparse.Namespace) -> dict[str, Any]:
    names = [dest for _, dest, _, _ in _SETTING_FLAGS] + ["adaptive"]
    return {name: getattr(args, name) for name in names if getattr(args, name) is not None}


def _check_bounded_flags(args: argparse.Namespace, settings: dict[str, Any]) -> None:
    """The error-bounded encoder's flags: --effort needs --max-error, and
    --max-error takes no setting that it chooses itself."""
    if args.max_error is None:
        if args.effort is not None:
            raise UserError("--effort applies only with --max-error")
        return
    others = [name for name in settings if name not in _BOUNDED_SETTINGS]
    if others:
        raise UserError(
            f"{_flag(others[0])} cannot be combined with --max-error: the error-bounded "
            "encoder chooses the step, the dead zone and the layout itself (only --mode and "
            "--preset-id can be given with it)"
        )


def _encode(samples: np.ndarray, preset: Optional[str], max_error: Optional[float],
            effort: Optional[str], settings: dict[str, Any]) -> list[bytes]:
    bounded = {} if max_error is None else {"effort": effort or "fast"}
    try:
        return encode_series(samples, preset, max_error=max_error, **bounded, **settings)
    except (ValueError, TypeError) as error:
        raise UserError(str(error)) from None


# ----------------------------------------------------------------------------
# Commands
# ----------------------------------------------------------------------------


def _cmd_encode(args: argparse.Namespace) -> int:
    settings = _settings(args)
    _check_bounded_flags(args, settings)
    samples = read_series(args.input, args.column)
    packets = _encode(samples, args.preset, args.max_error, args.effort, settings)
    data = packets[0] if len(packets) == 1 else pack_container(packets)
    _write_bytes(args.output, data)
    kind = "1 packet" if len(packets) == 1 else f"a container of {len(packets)} packets"
    print(f"{args.output}: {samples.size} samples in {kind}, {len(data)} bytes, "
          f"ratio {8 * samples.size / len(data):.2f}")
    return 0


def _decode_all(path: str, packets: Sequence[bytes]) -> np.ndarray:
    parts = []
    for index, packet in enumerate(packets):
        try:
            parts.append(decode(packet))
        except ValueError as error:
            where = path if len(packets) == 1 else f"{path}: packet {index + 1} of {len(packets)}"
            raise UserError(f"{where}: {error}") from None
    return np.concatenate(parts) if parts else np.empty(0, dtype=np.float64)


def _cmd_decode(args: argparse.Namespace) -> int:
    packets, _ = _read_packets(args.packet)
    samples = _decode_all(args.packet, packets)
    write_series(args.output, samples, args.column)
    if args.output != "-":
        print(f"{args.output}: {samples.size} samples from {len(packets)} "
              f"packet{'s' if len(packets) != 1 else ''}")
    return 0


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


def _cmd_inspect(args: argparse.Namespace) -> int:
    failed = False
    records = []
    for path in args.packets:
        try:
            packets, in_container = _read_packets(path)
        except UserError as error:
            print(f"error: {error}", file=sys.stderr)
            failed = True
            continue
        for index, packet in enumerate(packets):
            name = f"{path}#{index + 1}" if in_container else path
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


@dataclass
class _Result:
    input: str
    setting: str
    samples: int
    packets: int = 0
    bytes: int = 0
    bits_per_sample: float = math.nan
    ratio: float = math.nan
    max_abs_error: float = math.nan
    rmse: float = math.nan
    error_of_range: Optional[float] = None
    error: Optional[str] = None
    decoded: Optional[np.ndarray] = None

    def as_json(self) -> dict[str, Any]:
        record = {key: value for key, value in vars(self).items() if key != "decoded"}
        for key, value in record.items():
            if isinstance(value, float) and not math.isfinite(value):
                record[key] = None
        return record


def _evaluate_one(name: str, samples: np.ndarray, label: str, preset: Optional[str],
                  max_error: Optional[float], effort: Optional[str],
                  settings: dict[str, Any]) -> _Result:
    result = _Result(name, label, int(samples.size))
    if max_error is not None:
        # The error-bounded encoder takes only the settings it does not choose.
        settings = {key: value for key, value in settings.items() if key in _BOUNDED_SETTINGS}
    try:
        packets = _encode(samples, preset, max_error, effort, settings)
    except UserError as error:
        result.error = str(error)
        return result
    decoded = np.concatenate([decode(packet) for packet in packets])
    size = sum(len(packet) for packet in packets)
    error = np.abs(decoded - samples)
    span = float(samples.max() - samples.min())
    result.packets = len(packets)
    result.bytes = size
    result.bits_per_sample = 8.0 * size / samples.size
    result.ratio = 8.0 * samples.size / size
    result.max_abs_error = float(error.max())
    result.rmse = float(np.sqrt(np.mean(np.square(error))))
    if span > 0.0:
        result.error_of_range = result.max_abs_error / span
    elif result.max_abs_error == 0.0:
        result.error_of_range = 0.0
    result.decoded = decoded
    return result


def _table(results: Sequence[_Result]) -> str:
    header = ("input", "setting", "samples", "bytes", "bits/sample", "ratio",
              "max |error|", "RMSE", "error/range")
    rows = []
    for r in results:
        if r.error is not None:
            rows.append((r.input, r.setting, str(r.samples), f"failed: {r.error}"))
            continue
        share = "-" if r.error_of_range is None else f"{100.0 * r.error_of_range:.3f}%"
        rows.append((r.input, r.setting, str(r.samples), str(r.bytes), f"{r.bits_per_sample:.3f}",
                     f"{r.ratio:.2f}", f"{r.max_abs_error:.6g}", f"{r.rmse:.6g}", share))
    widths = [len(h) for h in header]
    for row in rows:
        if len(row) == len(header):
            widths = [max(w, len(cell)) for w, cell in zip(widths, row)]
    # Text columns to the left, numbers to the right.
    def line(row: Sequence[str]) -> str:
        cells = [cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i])
                 for i, cell in enumerate(row[:3])]
        if len(row) == len(header):
            cells += [cell.rjust(widths[i]) for i, cell in enumerate(row[3:], start=3)]
        else:
            cells += list(row[3:])
        return "  ".join(cells).rstrip()
    return "\n".join([line(header)] + [line(row) for row in rows])


class _Progress:
    """A one-line progress bar on stderr, redrawn in place."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.enabled, self.done = total, enabled, 0

    def step(self, label: str) -> None:
        if not self.enabled:
            return
        self.done += 1
        width = 30
        filled = width * self.done // self.total
        bar = "#" * filled + "-" * (width - filled)
        shown = label if len(label) <= 40 else "..." + label[-37:]
        sys.stderr.write(f"\r[{bar}] {self.done}/{self.total} {shown}".ljust(80))
        if self.done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _setting_plan(args: argparse.Namespace) -> list[tuple[str, Optional[str], Optional[float]]]:
    names = args.presets
    if names is None:
        names = [] if args.max_error is not None else ["all"]
    if "all" in names:
        names = list(PRESETS)
    plan: list[tuple[str, Optional[str], Optional[float]]] = [(name, name, None) for name in names]
    if args.max_error is not None:
        label = f"max_error={args.max_error:g}"
        if args.effort == "thorough":
            label += ",thorough"
        plan.append((label, None, args.max_error))
    return plan


def _cmd_evaluate(args: argparse.Namespace) -> int:
    plotter = _plotting_module() if args.plot else None
    for name in args.presets or ():
        if name != "all" and name not in PRESETS:
            raise UserError(f"unknown preset {name!r}; choose all or any of: {', '.join(PRESETS)}")
    settings = _settings(args)
    if args.max_error is None and args.effort is not None:
        raise UserError("--effort applies only with --max-error")
    series = [(path, read_series(path, args.column)) for path in args.inputs]
    plan = _setting_plan(args)
    many = len(series) >= 4
    progress = _Progress(len(series), args.progress if args.progress is not None
                         else many and sys.stderr.isatty())
    results: list[_Result] = []
    for path, samples in series:
        for label, preset, max_error in plan:
            results.append(_evaluate_one(path, samples, label, preset, max_error, args.effort,
                                         settings))
        progress.step(path)
    if args.json:
        json.dump([r.as_json() for r in results], sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        print(_table(results))
    if plotter is not None:
        _plot(plotter, args.plot, series, results)
        if not args.json:
            print(f"plot written to {args.plot}")
    return 1 if any(r.error is not None for r in results) else 0


# ----------------------------------------------------------------------------
# Plot
# ----------------------------------------------------------------------------


def _plotting_module() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise UserError(f"--plot needs matplotlib, which is not installed: {_PLOT_HINT}") from None
    matplotlib.use("Agg")  # files only: no display needed
    import matplotlib.pyplot as plt

    return plt


def _plot(plt: Any, path: str, series: Sequence[tuple[str, np.ndarray]],
          results: Sequence[_Result]) -> None:
    """Per input: the series and its decodings above, their errors below."""
    figure, axes = plt.subplots(
        2 * len(series), 1, figsize=(10, 4.5 * len(series)), squeeze=False,
        gridspec_kw={"height_ratios": [2, 1] * len(series)},
    )
    for number, (name, samples) in enumerate(series):
        top, bottom = axes[2 * number][0], axes[2 * number + 1][0]
        index = np.arange(samples.size)
        top.plot(index, samples, color="black", linewidth=1.2, label="original")
        for r in results:
            if r.input != name or r.decoded is None:
                continue
            label = f"{r.setting}: {r.bytes} B, ratio {r.ratio:.1f}"
            top.plot(index, r.decoded, linewidth=0.9, alpha=0.85, label=label)
            bottom.plot(index, r.decoded - samples, linewidth=0.8, label=r.setting)
        top.set_title(os.path.basename(name))
        top.set_ylabel("value")
        top.legend(fontsize="small", loc="best")
        bottom.axhline(0.0, color="grey", linewidth=0.6)
        bottom.set_ylabel("decoded - original")
        bottom.set_xlabel("sample")
        for axis in (top, bottom):
            axis.grid(True, linewidth=0.3)
            axis.set_xlim(0, max(samples.size - 1, 1))
    figure.tight_layout()
    try:
        figure.savefig(path, dpi=100)
    except OSError as error:
        raise UserError(f"{path}: cannot write: {error.strerror or error}") from None
    finally:
        plt.close(figure)


# ----------------------------------------------------------------------------
# Entry point
# ----------------------------------------------------------------------------


def _parser(prog: Optional[str]) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog or "orb-iot",
        description="Encode sensor series into small CRC-guarded packets, decode, "
                    "inspect and evaluate them.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    column_help = "CSV column: header name or 0-based index (default: the first)"

    enc = commands.add_parser("encode", help="encode a series into a packet (or a container)",
                              description="Encode a series. One packet is written as it is; a "
                              "series that needs several is written as a container of them.")
    enc.add_argument("input", metavar="INPUT", help="series: .npy, .csv, or one number per line")
    enc.add_argument("-o", "--output", metavar="PACKET", required=True, help="packet file to write")
    enc.add_argument("--column", metavar="COLUMN", help=column_help)
    choice = enc.add_mutually_exclusive_group()
    choice.add_argument("--preset", choices=list(PRESETS), metavar="NAME",
                        help=f"settings preset (default generic): {', '.join(PRESETS)}")
    choice.add_argument("--max-error", type=_positive, metavar="E",
                        help="error-bounded encoding: the smallest packets the encoder finds "
                             "whose samples all decode within E")
    enc.add_argument("--effort", choices=_EFFORTS,
                     help="with --max-error: fast (default) or thorough (a wider search for "
                          "smaller packets)")
    _add_settings(enc)
    enc.set_defaults(run=_cmd_encode)

    dec = commands.add_parser("decode", help="decode a packet (or a container) into a series")
    dec.add_argument("packet", metavar="PACKET")
    dec.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                     help="series file: .npy, .csv, or one number per line; - for stdout")
    dec.add_argument("--column", metavar="NAME", help="header of the CSV column (default value)")
    dec.set_defaults(run=_cmd_decode)

    ins = commands.add_parser("inspect", help="show packet headers, one line per packet")
    ins.add_argument("packets", metavar="PACKET", nargs="+")
    ins.add_argument("--json", action="store_true", help="print JSON instead of lines")
    ins.set_defaults(run=_cmd_inspect)

    ev = commands.add_parser("evaluate", help="compare packet sizes and errors of settings",
                             description="Encode and decode each input with each setting and "
                             "report size and error.")
    ev.add_argument("inputs", metavar="INPUT", nargs="+")
    ev.add_argument("--presets", nargs="+", metavar="NAME",
                    help="'all' (the default without --max-error) or preset names")
    ev.add_argument("--max-error", type=_positive, metavar="E",
                    help="also evaluate error-bounded encoding within E (of the settings, "
                         "only --mode and --preset-id apply to it)")
    ev.add_argument("--effort", choices=_EFFORTS,
                    help="with --max-error: fast (default) or thorough")
    ev.add_argument("--column", metavar="COLUMN", help=column_help)
    ev.add_argument("--json", action="store_true", help="print JSON instead of a table")
    ev.add_argument("--plot", metavar="FILE.png",
                    help=f"draw series, decodings and errors (needs matplotlib: {_PLOT_HINT})")
    ev.add_argument("--progress", action=argparse.BooleanOptionalAction,
                    help="progress bar on stderr (default: for 4 or more inputs on a terminal)")
    _add_settings(ev)
    ev.set_defaults(run=_cmd_evaluate)
    return parser


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser(prog).parse_args(argv)
    try:
        return args.run(args)
    except UserError as error:
        sys.stdout.flush()
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # Output piped into a program that stopped reading (head): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
