"""``decode``: a packet, container or frame back into a series file; a
Zarr store back into a table."""

from __future__ import annotations

import argparse

import numpy as np

from orb_iot._base import memory_limit
from orb_iot.frames import decompress, describe, is_frame
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import _read_bytes, _shown, _status, check_not_an_input, write_output
from orb_iot.cli.packet_files import _decode_all, _split_packets
from orb_iot.cli.series_files import _series_form, write_series
from orb_iot.cli.table_files import is_table_store, read_store, table_form, write_table


def _cmd_decode(args: argparse.Namespace) -> int:
    if is_table_store(args.packet):
        return _decode_table(args)
    check_not_an_input(args.output, [args.packet])
    _series_form(args.output, args.format, args.column, writing=True)
    data = _read_bytes(args.packet)
    limit = memory_limit() if args.max_decoded_bytes is None else args.max_decoded_bytes
    if is_frame(data):
        try:
            info = describe(data)
            size = info["count"] * np.dtype(info["dtype"]).itemsize
            if size > limit:
                raise UserError(
                    f"{_shown(args.packet)}: the frame declares {info['count']} {info['dtype']} "
                    f"values ({size} bytes), more than the {limit} bytes allowed "
                    "(--max-decoded-bytes)")
            array = decompress(data)
        except ValueError as error:
            raise UserError(f"{_shown(args.packet)}: {error}") from None
        write_series(args.output, array, args.column, args.format)
        _status(args.output, f"{array.size} values from a frame ({array.dtype}, "
                             f"shape {array.shape})")
        return 0
    packets, _ = _split_packets(args.packet, data)
    # Each header states its sample count (bytes 4-5); a packet too short to
    # hold one is refused when decoded.
    declared = sum(p[4] | p[5] << 8 for p in packets if len(p) >= 6)
    if 8 * declared > limit:
        raise UserError(f"{_shown(args.packet)}: the packets declare {declared} samples "
                        f"({8 * declared} bytes), more than the {limit} bytes allowed "
                        "(--max-decoded-bytes)")
    samples = _decode_all(_shown(args.packet), packets)
    write_series(args.output, samples, args.column, args.format)
    _status(args.output, f"{samples.size} samples from {len(packets)} "
                         f"packet{'s' if len(packets) != 1 else ''}")
    return 0


def _decode_table(args: argparse.Namespace) -> int:
    """A Zarr store written from a table back into a CSV or Parquet file:
    the same columns under the same header, carried cells as they were."""
    check_not_an_input(args.output, [args.packet])
    form = table_form(args.output, args.format)
    if form is None:
        raise UserError(f"{args.output}: a Zarr store decodes into a table: name the output "
                        ".csv or .parquet (or give --format csv)")
    limit = memory_limit() if args.max_decoded_bytes is None else args.max_decoded_bytes
    columns = read_store(args.packet, limit)
    write_output(args.output, write_table(columns, form), binary=form == "parquet")
    coded = sum(1 for column in columns if column.coded)
    _status(args.output, f"{columns[0].values.size} rows of {len(columns)} columns ({coded} "
                         f"decoded, {len(columns) - coded} carried as they were)")
    return 0
