"""The codec's settings as flags (``--step``, ``--mode``, ...), the
efforts, and which of them the error-bounded encoder takes."""

from __future__ import annotations

import argparse
from typing import Any, Optional

from orb_iot.cli.bounds import _Bound
from orb_iot.cli.errors import UserError


def _bands(text: str) -> tuple[float, float, float]:
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {text!r}") from None
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {len(values)}")
    return values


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


def _check_bounded_flags(args: argparse.Namespace, bound: Optional[_Bound],
                         settings: dict[str, Any]) -> None:
    """The error-bounded encoder's flags: --effort needs a bound, and
    --max-error takes no setting that it chooses itself."""
    if bound is None:
        if args.effort is not None:
            raise UserError("--effort applies only with --max-error (error-bounded "
                            "encoding), not to a preset's settings")
        return
    others = [name for name in settings if name not in _BOUNDED_SETTINGS]
    if others:
        raise UserError(
            f"{_flag(others[0])} cannot be combined with --max-error: the error-bounded "
            "encoder chooses the step, the dead zone and the layout itself (only --mode and "
            "--preset-id can be given with it)"
        )
