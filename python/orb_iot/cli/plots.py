"""``evaluate --plot``: its files, checked before any work, and one image
its image format (the figures are drawn by :mod:`orb_iot.plotting`)."""

from __future__ import annotations

import argparse
from pathlib import Path

from orb_iot import plotting
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import STDIO, _shown, check_not_an_input


def _plot_files(args: argparse.Namespace) -> list[str]:
    """--plot's files, one per input, checked before any work: matplotlib is
    there, it writes the form asked, and no file is an input."""
    if args.plot is None:
        return []
    if args.plot == STDIO and len(args.inputs) > 1:
        raise UserError("--plot -: several inputs make one image each, which standard output "
                        "cannot take apart; give a file name such as plot.png")
    try:
        plotting.require_matplotlib()
        plotting.check_form(_plot_form(args.plot))
    except plotting.MatplotlibMissing:
        raise UserError("--plot needs matplotlib, which is not installed: "
                        f"{plotting.INSTALL_HINT}") from None
    except ValueError as error:
        raise UserError(f"{args.plot}: {error}") from None
    files = plotting.file_names(args.plot, [_shown(path) for path in args.inputs])
    for file in files:
        check_not_an_input(file, args.inputs)
    return files


def _plot_form(path: str) -> str:
    return "png" if path == STDIO else Path(path).suffix.lower().lstrip(".") or "png"
