"""``--max-error``: a bound of its own or a share of the series' range; the
default bound; the largest error as a share of the range, and the share
past which the command line warns."""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class _Bound:
    """--max-error: an absolute bound, or a fraction of the series' range."""

    value: float
    relative: bool

    def absolute(self, samples: NDArray[np.float64]) -> float:
        if not self.relative:
            return self.value
        return self.value * float(samples.max() - samples.min()) if samples.size else 0.0

    def __str__(self) -> str:
        return f"{100.0 * self.value:g}%" if self.relative else f"{self.value:g}"


def _max_error(text: str) -> _Bound:
    """A bound of 0 or more (0: lossless), or a percentage of the range: 1%."""
    relative = text.endswith("%")
    try:
        value = float(text[:-1] if relative else text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a number or a percentage such as 1%: {text!r}") from None
    if not (value >= 0.0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be 0 or a positive finite number, got {text!r}")
    return _Bound(value / 100.0 if relative else value, relative)


#: The bound of encode, and of evaluate's bounded row, when the command line
#: names neither a bound, a preset nor single settings: every sample within
#: 1 % of the series' range.  A preset's settings are made for one scale of
#: readings and can flatten a series of another scale, so they are used only
#: when asked for.
DEFAULT_BOUND = _Bound(0.01, relative=True)


def _chosen_bound(max_error: Optional[_Bound], presets: object,
                  settings: dict[str, Any]) -> Optional[_Bound]:
    """The bound a command encodes within: --max-error, else the default one
    unless a preset or single settings ask for a preset's packets."""
    if max_error is not None:
        return max_error
    return DEFAULT_BOUND if presets is None and not settings else None


# Above this share of the series' range, encode warns that the series came
# back damaged: a preset's settings can flatten readings far from the scale
# they were made for, and the ratio alone does not show it.
LARGE_ERROR_SHARE = 0.05


def _error_of(samples: NDArray[np.float64],
              decoded: NDArray[np.float64]) -> tuple[float, Optional[float]]:
    """The largest absolute error of the decoded samples, and that error as a
    share of the samples' range (None for a constant series decoded with an
    error)."""
    if samples.size == 0:
        return 0.0, 0.0
    largest = float(np.max(np.abs(decoded - samples)))
    span = float(samples.max() - samples.min())
    if span > 0.0:
        return largest, largest / span
    return largest, (0.0 if largest == 0.0 else None)
