"""``encode``: a series into a packet, a container or a frame; a 2-D
``.npy`` array into a frame; a table into a Zarr store."""

from __future__ import annotations

import argparse
import sys
from typing import Any

import numpy as np
from numpy.typing import NDArray

from orb_iot.frames import decompress
from orb_iot.cli.bounds import DEFAULT_BOUND, LARGE_ERROR_SHARE, _Bound, _chosen_bound, _error_of
from orb_iot.cli.coding import _bounded_output, _encode, _frame, _packet_output
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import _read_bytes, _shown, _status, check_not_an_input, write_output
from orb_iot.cli.packet_files import _check_packet_output
from orb_iot.cli.series_files import read_series
from orb_iot.cli.settings import _check_bounded_flags, _settings
from orb_iot.cli.table_files import is_table_store, read_table, table_form, write_store


def _cmd_encode(args: argparse.Namespace) -> int:
    if is_table_store(args.output):
        return _encode_table(args)
    settings = _settings(args)
    bound = _chosen_bound(args.max_error, args.preset, settings)
    _check_bounded_flags(args, bound, settings)
    check_not_an_input(args.output, [args.input])
    _check_packet_output(args.output)
    samples = read_series(args.input, args.column, args.format, whole_arrays=True)
    if samples.ndim > 1:
        return _encode_array(args, samples, bound, settings)
    if bound is None:
        # A preset's packets have no bound that a frame could keep: they are
        # written as they are.
        data, kind, decoded = _packet_output(_encode(samples, args.preset, settings,
                                                     progress=args.progress))
    else:
        data, kind, decoded = _bounded_output(samples, bound, args.effort, settings,
                                              progress=args.progress)
    write_output(args.output, data, binary=True)
    largest, share = _error_of(samples, decoded)
    shown = "of a constant series" if share is None else f"{100.0 * share:.3g}% of the range"
    _status(args.output, f"{samples.size} samples in {kind}, {len(data)} bytes, "
                         f"ratio {8 * samples.size / len(data):.2f}, "
                         f"largest error {largest:.6g} ({shown})")
    if bound is None and (share is None or share > LARGE_ERROR_SHARE):
        print(f"warning: {_shown(args.input)}: the largest error is {shown}; "
              "give --max-error to choose the error you can accept", file=sys.stderr)
    return 0


def _encode_array(args: argparse.Namespace, array: NDArray[Any], bound: _Bound | None,
                  settings: dict[str, Any]) -> int:
    """A .npy array of more than one dimension: one frame of its shape and
    dtype, NaN and infinities kept, finite values within the bound."""
    if bound is None or settings:
        raise UserError(
            f"{_shown(args.input)}: a {array.ndim}-D array (shape {array.shape}) goes into a "
            "frame within a bound; a preset and single settings write packets, which hold one "
            "series (pick one with --column)")
    try:
        frame = _frame(array, bound, args.effort or "fast", args.progress, " values")
    except UserError as error:
        raise UserError(f"{_shown(args.input)}: {error}") from None
    decoded = decompress(frame)
    finite = np.isfinite(array)
    original = array[finite].astype(np.float64)
    largest = float(np.max(np.abs(decoded[finite].astype(np.float64) - original))) \
        if original.size else 0.0
    span = float(original.max() - original.min()) if original.size else 0.0
    shown = f"{100.0 * largest / span:.3g}% of the range" if span > 0 else "of a constant array"
    write_output(args.output, frame, binary=True)
    _status(args.output, f"{array.size} values of shape {array.shape} ({array.dtype}) in a frame, "
                         f"{len(frame)} bytes, ratio {array.nbytes / len(frame):.2f}, "
                         f"largest error {largest:.6g} ({shown})")
    return 0


def _encode_table(args: argparse.Namespace) -> int:
    """A CSV or Parquet table into a Zarr store: numeric columns (all, or
    those --columns names) coded within the bound, the others carried."""
    if args.preset is not None or _settings(args):
        raise UserError(f"{args.output}: a Zarr store keeps each coded column within a bound: "
                        "give --max-error (default 1% of each column's range), not a preset or "
                        "single settings")
    if args.column is not None:
        raise UserError("--column picks one series; to choose the columns of a table to code, "
                        "give --columns A,B")
    bound = args.max_error or DEFAULT_BOUND
    check_not_an_input(args.output, [args.input])
    name = _shown(args.input)
    form = table_form(args.input, args.format)
    if form is None:
        raise UserError(f"{name}: a table to store in Zarr is a .csv or .parquet file (or give "
                        "--format csv)")
    coded = [part.strip() for part in args.columns.split(",")] if args.columns else None
    columns = read_table(name, _read_bytes(args.input), form, coded)
    reports = write_store(args.output, columns,
                          share=bound.value if bound.relative else None,
                          absolute=None if bound.relative else bound.value,
                          effort=args.effort or "fast")
    rows = columns[0].values.size
    stored = sum(report.stored for report in reports)
    # A constant column is stored losslessly: no share to report.
    known = [report.share for report in reports if report.share is not None]
    worst = f"{100.0 * max(known):.3g}%" if known else "0%"
    text = (f"{rows} rows, {len(columns)} columns: "
            f"{', '.join(report.name for report in reports)} coded within {bound} "
            f"(largest error {worst} of a column's range, {stored} bytes)")
    carried = [column.name for column in columns if not column.coded]
    if carried:
        text += f"; {', '.join(carried)} carried as they were"
    _status(args.output, text)
    return 0
