"""The command line's parser and its ``main``: every command's options, and
the exit statuses (the package's docstring describes them for users)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, Optional, Sequence

from orb_iot import plotting, __version__
from orb_iot.api import PRESETS
from orb_iot.cli.bounds import DEFAULT_BOUND, _max_error
from orb_iot.cli.commands.decode import _cmd_decode
from orb_iot.cli.commands.encode import _cmd_encode
from orb_iot.cli.commands.evaluate import _cmd_evaluate
from orb_iot.cli.commands.inspect import _cmd_inspect
from orb_iot.cli.errors import UserError
from orb_iot.cli.series_files import SERIES_FORMS
from orb_iot.cli.settings import _EFFORTS, _add_settings
from orb_iot.cli.signals import _Stopped, _stopping_cleanly


def _add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=True,
                        help="a progress bar with the rate and the time left on stderr, when "
                             "it is a terminal (default: on)")


def _parser(prog: Optional[str]) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog or "orb-iot",
        description="Encode sensor series into small CRC-guarded packets, decode, "
                    "inspect and evaluate them.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    column_help = "CSV column: header name or 0-based index (default: the first)"
    read_form_help = ("form of the series file: npy, csv or text (default: from its name; "
                      "text for - and for other names)")

    enc = commands.add_parser(
        "encode", help="encode a series into a packet (or a frame)",
        description="Encode a series within an error bound: --max-error, or by default 1% of "
        "the series' range. A series that fits one packet is written as that packet, any other "
        "as a frame. A preset or single settings (--step, --threshold, ...) encode with a "
        "preset's settings instead, which bound nothing; a series that needs several packets "
        "is then written as a container of them. A 2-D .npy array is written as a frame; a "
        "CSV or Parquet table, with an output named NAME.zarr, as a Zarr store of one array "
        "per column.")
    enc.add_argument("input", metavar="INPUT",
                     help="series: .npy, .csv, or one number per line; - for stdin; with a "
                          ".zarr output, a table: .csv or .parquet")
    enc.add_argument("-o", "--output", metavar="PACKET", required=True,
                     help="packet file to write; - for stdout; NAME.zarr for a table's Zarr "
                          "store")
    enc.add_argument("--column", metavar="COLUMN", help=column_help)
    enc.add_argument("--columns", metavar="A,B",
                     help="a table's columns to code, by name (default: every column whose "
                          "first value is a number); the others are carried as they are")
    enc.add_argument("--format", choices=SERIES_FORMS, help=read_form_help)
    choice = enc.add_mutually_exclusive_group()
    choice.add_argument("--preset", choices=list(PRESETS), metavar="NAME",
                        help=f"encode with a preset's settings, without a bound: "
                             f"{', '.join(PRESETS)} (single settings alone start from generic)")
    choice.add_argument("--max-error", type=_max_error, metavar="E",
                        help="every sample decodes within E, a number (0: lossless) or a share "
                             f"of the series' range such as 1%% (default: {100 * DEFAULT_BOUND.value:g}%% "
                             "unless a preset or single settings are given)")
    enc.add_argument("--effort", choices=_EFFORTS,
                     help="error-bounded encoding: fast (default) or thorough (a wider search "
                          "for smaller output)")
    _add_progress(enc)
    _add_settings(enc)
    enc.set_defaults(run=_cmd_encode)

    dec = commands.add_parser("decode", help="decode a packet, container or frame into a "
                                             "series, or a Zarr store into a table")
    dec.add_argument("packet", metavar="PACKET",
                     help="packet, container or frame file; - for stdin; or a Zarr store "
                          "written from a table")
    dec.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                     help="series file: .npy, .csv, or one number per line (.txt, .dat or no "
                          "extension); - for stdout; for a Zarr store, a .csv or .parquet "
                          "table")
    dec.add_argument("--column", metavar="NAME", help="header of the CSV column (default value)")
    dec.add_argument("--format", choices=SERIES_FORMS,
                     help="form to write: npy, csv or text (default: from the output's name; "
                          "text for -)")
    dec.add_argument("--max-decoded-bytes", type=_byte_count, metavar="SIZE",
                     help="refuse input that declares more decoded bytes than SIZE (a number "
                          "of bytes, or with K, M or G); default: half this machine's memory")
    dec.set_defaults(run=_cmd_decode)

    ins = commands.add_parser("inspect", help="show packet headers, one line per packet, and "
                                              "frames, one line per frame")
    ins.add_argument("packets", metavar="PACKET", nargs="+",
                     help="packet, container or frame file; - for stdin")
    ins.add_argument("--json", action="store_true", help="print JSON instead of lines")
    ins.set_defaults(run=_cmd_inspect)

    ev = commands.add_parser("evaluate", help="compare packet sizes and errors of settings",
                             description="Encode and decode each input with each setting and "
                             "report size and error.")
    ev.add_argument("inputs", metavar="INPUT", nargs="+", help="series file; - for stdin")
    ev.add_argument("--presets", nargs="+", metavar="NAME",
                    help="'all' or preset names; by default all, with encode's default bound "
                         "too (1%% of the range) unless single settings are given, and none "
                         "with --max-error")
    ev.add_argument("--max-error", type=_max_error, metavar="E",
                    help="also evaluate error-bounded encoding within E, as encode takes it: "
                         "a number or a share of the range such as 1%% (of the settings, only "
                         "--mode and --preset-id apply to it)")
    ev.add_argument("--effort", choices=_EFFORTS,
                    help="error-bounded encoding: fast (default) or thorough")
    ev.add_argument("--column", metavar="COLUMN", help=column_help)
    ev.add_argument("--format", choices=SERIES_FORMS, help=read_form_help)
    ev.add_argument("--json", action="store_true", help="print JSON instead of a table")
    ev.add_argument("--plot", metavar="FILE.png",  # - for stdout
                    help="draw each input, its decodings and their errors; with several inputs "
                         "one file each, FILE-NAME.png after the input's name (needs "
                         f"matplotlib: {plotting.INSTALL_HINT})")
    ev.add_argument("--unit", metavar="UNIT",
                    help="unit of the samples, for the plot's value and error axes (such as "
                         "°C or Pa)")
    _add_progress(ev)
    _add_settings(ev)
    ev.set_defaults(run=_cmd_evaluate)
    return parser


def _byte_count(text: str) -> int:
    """A size such as 1000, 64K, 512M or 2G (powers of 1024)."""
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale > 1 else text
    try:
        value = int(digits)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (bytes, or a number with K, M "
                                         "or G)") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a size is not negative: {text!r}")
    return value * scale


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser(prog).parse_args(argv)
    try:
        with _stopping_cleanly():
            run: Callable[[argparse.Namespace], int] = args.run
            return run(args)
    except _Stopped as stopped:
        return 128 + stopped.signum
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
