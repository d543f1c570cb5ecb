"""Plots of how a series comes back from encoding, for readers of the series.

One figure per series (``orb-iot evaluate --plot`` draws them with this
module).  Above, the series in black over its decodings in colour: where a
decoding leaves the original, its colour shows.  Below, one panel per
decoding with its error (decoded minus original) against the bound it was
encoded within, a grey band, and the size and the largest error in the
panel's title.  Each error panel has its own scale, since the errors of
several settings can differ by orders of magnitude.

A series of more samples than the figure has pixel columns is drawn as its
envelope: the smallest and the largest value among the samples of each
column.  A line through every sample would fill the same area with solid
ink and hide nothing more; the envelope keeps every spike and shows where
the series is quiet.

matplotlib is imported only when a figure is drawn, so that this module,
and the command line, load without it.
"""

from __future__ import annotations

import io
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from matplotlib.artist import Artist
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["Decoding", "MatplotlibMissing", "INSTALL_HINT", "require_matplotlib", "check_form",
           "figure", "image", "file_names"]

#: How to get matplotlib, for messages.
INSTALL_HINT = "pip install matplotlib"

# The figure's width in inches and its resolution: 1100 pixels across, of
# which the plotting area takes about 900.
_WIDTH, _DPI = 11.0, 100
# Series of more samples than twice this are drawn as envelopes of this
# many columns.
_COLUMNS = 900


class MatplotlibMissing(ImportError):
    """matplotlib is not installed; the message says how to install it."""


@dataclass(frozen=True)
class Decoding:
    """One way a series was encoded, as it came back.

    ``label`` names the settings, ``decoded`` holds the samples decoded,
    ``size`` the bytes written, and ``bound`` the absolute bound the
    encoding kept every sample within (None for a preset's settings, which
    bound nothing).
    """

    label: str
    decoded: NDArray[np.float64]
    size: int
    bound: Optional[float] = None


def require_matplotlib() -> None:
    """Raise :class:`MatplotlibMissing` unless matplotlib can be imported:
    a caller checks before any work, not after it."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MatplotlibMissing(
            f"matplotlib is not installed: {INSTALL_HINT}") from None


def check_form(form: str) -> None:
    """Raise ``ValueError`` unless matplotlib writes images of this form
    (``png``, ``svg``, ``pdf``, ...)."""
    from matplotlib.backend_bases import FigureCanvasBase

    forms = FigureCanvasBase.get_supported_filetypes()
    if form not in forms:
        raise ValueError(f"matplotlib does not write .{form} images; it writes "
                         f"{', '.join('.' + name for name in sorted(forms))}")


def file_names(path: str, names: Sequence[str]) -> list[str]:
    """The file of each series' figure: ``path`` itself for one series; for
    several, ``path`` with each series' name after its stem, so that
    ``plot.png`` becomes ``plot-<name>.png`` beside it.  A name is the
    stem of a series' file name, with characters other than letters,
    digits, ``.``, ``-`` and ``_`` replaced, and numbered when two series
    have the same one."""
    if len(names) == 1:
        return [path]
    target = Path(path)
    taken: set[str] = set()
    result = []
    for name in names:
        stem = re.sub(r"[^\w.-]+", "_", Path(name).stem).strip("_") or "series"
        unique, number = stem, 1
        while unique in taken:
            number += 1
            unique = f"{stem}-{number}"
        taken.add(unique)
        result.append(str(target.with_name(f"{target.stem}-{unique}{target.suffix}")))
    return result


def figure(name: str, samples: NDArray[np.float64], decodings: Sequence[Decoding], *,
           unit: Optional[str] = None) -> Figure:
    """The figure of one series and its decodings (see the module's
    docstring).  ``unit`` labels the value and error axes."""
    from matplotlib import colormaps
    from matplotlib.figure import Figure

    decodings = _merged(decodings)
    count = len(decodings)
    # The original panel stays as tall whatever the number of decodings;
    # each error panel adds a strip.
    heights = [3.0] + [1.15] * count
    fig = Figure(figsize=(_WIDTH, sum(heights) + 0.9), dpi=_DPI, layout="constrained")
    axes = fig.subplots(1 + count, 1, sharex=True, squeeze=False,
                        gridspec_kw={"height_ratios": heights})[:, 0]
    top = axes[0]
    # Qualitative colours that stay apart: ten, or twenty for more settings.
    palette = colormaps["tab10" if count <= 10 else "tab20"]
    colours = [palette(number % palette.N) for number in range(count)]
    index = np.arange(samples.size)
    low, high = float(samples.min()), float(samples.max())
    span = high - low

    # The original in grey underneath, the decodings over it, the largest
    # errors last: a decoding that follows the series covers it, one that
    # flattens it or strays shows as a coloured line of its own.
    power = _power(max(abs(low), abs(high)))
    handles = [_trace(top, index, samples / 10.0**power, "0.72", 2.6)]
    largest = [float(np.max(np.abs(d.decoded - samples))) for d in decodings]
    drawn = {number: _trace(top, index, decodings[number].decoded / 10.0**power,
                            colours[number], 1.0, zorder=2.0 + rank / count)
             for rank, number in enumerate(sorted(range(count), key=largest.__getitem__))}
    handles += [drawn[number] for number in range(count)]
    if span > 0.0:
        # The series' own range: a decoding that strays far leaves the panel
        # at its edge (its error panel tells how far) rather than squeezing
        # the series into a flat line.
        margin = 0.08 * span
        top.set_ylim((low - margin) / 10.0**power, (high + margin) / 10.0**power)
    top.set_ylabel(_axis_label("value", power, unit))
    # Above the panel, never over the data; in the order of the panels below.
    top.legend(handles, ["original"] + [d.label for d in decodings], loc="lower left",
               bbox_to_anchor=(0.0, 1.01), borderaxespad=0.0, ncols=min(count + 1, 4),
               fontsize="small", frameon=False)
    fig.suptitle(f"{Path(name).name}: {samples.size} samples from {low:.6g} to {high:.6g}"
                 f"{' ' + unit if unit else ''}", fontsize="medium")

    for axis, decoding, colour in zip(axes[1:], decodings, colours):
        _error_panel(axis, index, samples, decoding, colour, span, unit)
    axes[-1].set_xlabel("sample")
    axes[-1].set_xlim(0, max(samples.size - 1, 1))
    for axis in axes:
        # Tick labels as plain numbers: the axis label carries any power of ten.
        axis.ticklabel_format(axis="y", style="plain", useOffset=False)
        axis.grid(True, linewidth=0.3, color="0.8")
    return fig


def _error_panel(axis: Axes, index: NDArray[Any], samples: NDArray[np.float64],
                 decoding: Decoding, colour: Any, span: float, unit: Optional[str]) -> None:
    error = decoding.decoded - samples
    largest = float(np.max(np.abs(error))) if error.size else 0.0
    bound = decoding.bound
    # Symmetric about zero, with room for the bound and the largest error.
    reach = max(largest, bound or 0.0)
    if reach == 0.0:
        reach = span * 1e-3 if span > 0.0 else 1.0
    power = _power(reach)
    scale = 10.0**power
    if bound is not None and bound > 0.0:
        axis.axhspan(-bound / scale, bound / scale, color="0.88", linewidth=0.0, zorder=0.5)
        # The band's edges over the errors, which can fill it.
        for edge in (-bound, bound):
            axis.axhline(edge / scale, color="0.3", linewidth=0.7, linestyle="--", zorder=3)
    axis.axhline(0.0, color="0.4", linewidth=0.5, zorder=0.7)
    _trace(axis, index, error / scale, colour, 0.9)
    axis.set_ylim(-1.15 * reach / scale, 1.15 * reach / scale)
    axis.set_ylabel(_axis_label("error", power, unit), fontsize="small")

    unit_text = f" {unit}" if unit else ""
    share = f" ({_number(100.0 * largest / span)} % of the range)" if span > 0.0 else ""
    kept = ""
    if bound is not None:
        kept = f", bound ±{_number(bound)}{unit_text}" if bound > 0.0 else ", lossless"
    ratio = 8.0 * samples.size / decoding.size if decoding.size else float("nan")
    axis.set_title(f"{decoding.label}: {decoding.size} bytes, ratio {ratio:.1f}{kept}; "
                   f"largest error {_number(largest)}{unit_text}{share}",
                   loc="left", fontsize="small")


def _power(magnitude: float) -> int:
    """The power of ten, a multiple of three, that values up to this
    magnitude are divided by so that their tick labels read as plain
    numbers: 0 from 0.001 to a million, else the one that leaves 1 to 999."""
    if magnitude == 0.0 or not math.isfinite(magnitude) or 1e-3 <= magnitude < 1e6:
        return 0
    return 3 * math.floor(math.log10(magnitude) / 3)


def _axis_label(quantity: str, power: int, unit: Optional[str]) -> str:
    """``value (°C)``, or with a power of ten, ``value (×10⁻¹⁵ A)``."""
    parts = ([f"$\\times 10^{{{power}}}$"] if power else []) + ([unit] if unit else [])
    return f"{quantity} ({' '.join(parts)})" if parts else quantity


def _number(value: float) -> str:
    """Four significant digits, without an exponent from 0.001 up to a
    million, where a reader takes the digits in at a glance."""
    if 1e4 <= abs(value) < 1e6:
        return f"{value:.0f}"
    return f"{value:.4g}"


def _merged(decodings: Sequence[Decoding]) -> list[Decoding]:
    """The decodings, those that came back alike (the same samples from the
    same number of bytes within the same bound) drawn once under all their
    names: several presets often share their settings for a series."""
    merged: list[Decoding] = []
    for decoding in decodings:
        for number, seen in enumerate(merged):
            if (seen.size, seen.bound) == (decoding.size, decoding.bound) and \
                    np.array_equal(seen.decoded, decoding.decoded):
                merged[number] = Decoding(f"{seen.label}, {decoding.label}", seen.decoded,
                                          seen.size, seen.bound)
                break
        else:
            merged.append(decoding)
    return merged


def _trace(axis: Axes, index: NDArray[Any], values: NDArray[np.float64], colour: Any,
           width: float, zorder: float = 2.0) -> Artist:
    """A line through the values, or their envelope when there are more
    values than columns to draw them in."""
    if values.size <= 2 * _COLUMNS:
        (line,) = axis.plot(index, values, color=colour, linewidth=width, zorder=zorder)
        return line
    starts = np.unique(np.linspace(0, values.size, _COLUMNS + 1).astype(np.intp)[:-1])
    ends = np.append(starts[1:], values.size)
    low = np.minimum.reduceat(values, starts)
    high = np.maximum.reduceat(values, starts)
    middle = (starts + ends - 1) / 2.0
    # The edge keeps a quiet stretch, where low and high meet, visible.
    return axis.fill_between(middle, low, high, color=colour, edgecolor=colour,
                             linewidth=width / 2, zorder=zorder)


def image(fig: Figure, form: str = "png") -> bytes:
    """The figure as the bytes of an image file of the given form."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format=form, dpi=_DPI)
    return buffer.getvalue()
