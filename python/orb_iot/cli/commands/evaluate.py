"""``evaluate``: each input encoded with each setting, as encode would,
with its size and its error, as a table or JSON."""

from __future__ import annotations

import argparse
import json
import math
import sys
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from orb_iot import plotting
from orb_iot.api import Effort, PresetName, PRESETS
from orb_iot.cli.bounds import LARGE_ERROR_SHARE, _Bound, _chosen_bound, _error_of
from orb_iot.cli.coding import _bounded_output, _encode, _packet_count, _packet_output
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import STDIO, _shown, write_output
from orb_iot.cli.plots import _plot_files, _plot_form
from orb_iot.cli.progress import _progress_bar
from orb_iot.cli.series_files import read_series
from orb_iot.cli.settings import _BOUNDED_SETTINGS, _check_bounded_flags, _settings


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
    # The absolute bound of a bounded row (a share of the range resolved).
    bound: Optional[float] = None
    error: Optional[str] = None
    decoded: Optional[NDArray[np.float64]] = None

    def as_json(self) -> dict[str, Any]:
        record = {key: value for key, value in vars(self).items() if key != "decoded"}
        for key, value in record.items():
            if isinstance(value, float) and not math.isfinite(value):
                record[key] = None
        return record


def _evaluate_one(name: str, samples: NDArray[np.float64], label: str,
                  preset: Optional[PresetName], bound: Optional[_Bound],
                  effort: Optional[Effort], settings: dict[str, Any]) -> _Result:
    """One row: what encode writes with these settings, its size and its error."""
    result = _Result(name, label, int(samples.size))
    try:
        if bound is None:
            data, _, decoded = _packet_output(_encode(samples, preset, settings))
        else:
            # The error-bounded encoder takes only the settings it does not choose.
            kept = {key: value for key, value in settings.items() if key in _BOUNDED_SETTINGS}
            data, _, decoded = _bounded_output(samples, bound, effort, kept)
            result.bound = bound.absolute(samples)
    except UserError as error:
        result.error = str(error)
        return result
    result.packets = _packet_count(data)
    result.bytes = len(data)
    result.bits_per_sample = 8.0 * len(data) / samples.size
    result.ratio = 8.0 * samples.size / len(data)
    result.max_abs_error, result.error_of_range = _error_of(samples, decoded)
    result.rmse = float(np.sqrt(np.mean(np.square(decoded - samples))))
    result.decoded = decoded
    return result


def _table(results: Sequence[_Result]) -> str:
    header = ("input", "setting", "samples", "bytes", "bits/sample", "ratio",
              "max |error|", "RMSE", "error/range")
    rows: list[tuple[str, ...]] = []
    for r in results:
        if r.error is not None:
            rows.append((r.input, r.setting, str(r.samples), f"failed: {r.error}"))
            continue
        share = "-" if r.error_of_range is None else f"{100.0 * r.error_of_range:.3f}%"
        if r.error_of_range is not None and r.error_of_range > LARGE_ERROR_SHARE:
            share += " !"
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


def _setting_plan(
    args: argparse.Namespace, settings: dict[str, Any],
) -> list[tuple[str, Optional[PresetName], Optional[_Bound]]]:
    """evaluate's rows for each input: a label, and the preset or the bound to
    encode with.  With none named, all presets and encode's default bound."""
    given: Optional[list[str]] = args.presets
    bound = _chosen_bound(args.max_error, given, settings)
    _check_bounded_flags(args, bound, {})
    if given is None:
        given = [] if args.max_error is not None else ["all"]
    by_name: dict[str, PresetName] = {name: name for name in PRESETS}
    for name in given:
        if name != "all" and name not in by_name:
            raise UserError(f"unknown preset {name!r}; choose all or any of: {', '.join(PRESETS)}")
    names = list(PRESETS) if "all" in given else [by_name[name] for name in given]
    plan: list[tuple[str, Optional[PresetName], Optional[_Bound]]] = [
        (name, name, None) for name in names
    ]
    if bound is not None:
        label = f"max_error={bound}"
        if args.effort == "thorough":
            label += ",thorough"
        plan.append((label, None, bound))
    return plan


def _cmd_evaluate(args: argparse.Namespace) -> int:
    plots = _plot_files(args)
    settings = _settings(args)
    plan = _setting_plan(args, settings)
    series = [(_shown(path), read_series(path, args.column, args.format)) for path in args.inputs]
    results: list[_Result] = []
    with _progress_bar(len(series) * len(plan), " encodings", args.progress) as bar:
        for path, samples in series:
            for label, preset, bound in plan:
                results.append(_evaluate_one(path, samples, label, preset, bound, args.effort,
                                             settings))
                bar.update()
    # With the plot on standard output, the report goes to standard error.
    report = sys.stderr if args.plot == STDIO else sys.stdout
    if args.json:
        json.dump([r.as_json() for r in results], report, indent=2)
        report.write("\n")
    else:
        print(_table(results), file=report)
        if any(r.error_of_range is not None and r.error_of_range > LARGE_ERROR_SHARE
               for r in results):
            print(f"! the largest error is more than {100 * LARGE_ERROR_SHARE:g}% of the "
                  "series' range: give --max-error to choose the error", file=report)
    _plot(plots, series, results, args.unit)
    if not args.json and args.plot != STDIO:
        for file in plots:
            print(f"plot written to {file}")
    return 1 if any(r.error is not None for r in results) else 0


def _plot(files: Sequence[str], series: Sequence[tuple[str, NDArray[np.float64]]],
          results: Sequence[_Result], unit: Optional[str]) -> None:
    """One image per input: its series, decodings and errors."""
    for file, (name, samples) in zip(files, series):
        decodings = [plotting.Decoding(r.setting, r.decoded, r.bytes, r.bound)
                     for r in results if r.input == name and r.decoded is not None]
        figure = plotting.figure(name, samples, decodings, unit=unit)
        write_output(file, plotting.image(figure, _plot_form(file)), binary=True)
