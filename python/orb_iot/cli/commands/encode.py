"""``encode``: a series into a packet, a container or a frame; a 2-D
``.npy`` array into a frame; a table into a Zarr store."""

from __future__ import annotations

import argparse
import sys

from orb_iot.cli.bounds import LARGE_ERROR_SHARE, _chosen_bound, _error_of
from orb_iot.cli.coding import _bounded_output, _encode, _packet_output
from orb_iot.cli.files import _shown, _status, check_not_an_input, write_output
from orb_iot.cli.packet_files import _check_packet_output
from orb_iot.cli.series_files import read_series
from orb_iot.cli.settings import _check_bounded_flags, _settings


def _cmd_encode(args: argparse.Namespace) -> int:
    settings = _settings(args)
    bound = _chosen_bound(args.max_error, args.preset, settings)
    _check_bounded_flags(args, bound, settings)
    check_not_an_input(args.output, [args.input])
    _check_packet_output(args.output)
    samples = read_series(args.input, args.column, args.format)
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
