"""Error-bounded encoding: packets whose every decoded sample is within a bound.

The native encoder (``encode_bounded``, ``encode_series_bounded`` in
``_orb_iot_fit``) chooses the step, every token and the payload layout
while replaying the decoder's own arithmetic.  This module checks the
arguments for it and explains, in words, why one packet could not reach
the end of a series.  :func:`orb_iot.encode` and
:func:`orb_iot.encode_series` call it when given ``max_error=``.
"""

from __future__ import annotations

import math
import operator
from typing import TYPE_CHECKING, Any, Literal, Mapping, Optional, Union

from ._base import (MAX_SAMPLES, MAX_STEP_UNITS, MAX_TOKENS, STEP_UNITS_PER_ONE, _byte, _check_packet_length, _real,
                    _sample_array, _units_step)
from ._orb_iot_fit import encode_bounded, encode_series_bounded
from .settings import _SETTING_NAMES, PresetName, Settings, _resolve_settings

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray
else:
    from ._base import np

__all__ = ["Effort"]

#: The search widths of the error-bounded encoder (``effort=``).
Effort = Literal["fast", "thorough"]


# The native bounded encoder's effort levels.  Both are deterministic: the
# same series and bound give the same packets on every machine.
_EFFORTS = {"fast": 0, "thorough": 1}
_ANY_MODE = 255  # the native encoder's "any layout"
_LEVEL_MAX = 255  # the largest increment a packet codes, in steps


def _check_bound(max_error: Any) -> float:
    try:
        e = _real("max_error", max_error)
    except OverflowError:  # an integer beyond the double range
        raise ValueError("max_error must be a positive finite number, got an integer too "
                         "large for a double") from None
    if not (e > 0.0 and math.isfinite(e)):
        raise ValueError(f"max_error must be a positive finite number, got {e}")
    return e


def _check_effort(effort: object) -> int:
    if isinstance(effort, str) and effort in _EFFORTS:
        return _EFFORTS[effort]
    raise ValueError(f"effort must be 'fast' or 'thorough', got {effort!r}")


def _bounded_options(
    preset: Union[PresetName, Settings, None], settings: Mapping[str, Any], effort: object
) -> dict[str, int]:
    """Keyword arguments of the native bounded encoder from encode's.

    The encoder chooses the step, the dead zone and the layout itself, so of
    the settings only ``mode`` (which layouts it may use) and ``preset_id``
    (the number recorded in the header) mean anything; the rest are refused
    rather than silently ignored.  ``preset`` supplies only its number.
    """
    for name in settings:
        if name not in _SETTING_NAMES:
            raise TypeError(f"unknown setting {name!r}")
    others = sorted(set(settings) - {"mode", "preset_id"})
    if others:
        raise TypeError(
            f"{others[0]} cannot be combined with max_error: the error-bounded encoder "
            "chooses the step, the dead zone and the layout itself; only mode= (the layouts "
            "it may use) and preset= or preset_id= (the number recorded in the packet) can "
            "be given with it"
        )
    options = {"effort": _check_effort(effort), "mode": _ANY_MODE,
               "preset_id": _resolve_settings(preset, {}).preset_id}
    if "preset_id" in settings:
        options["preset_id"] = _byte("preset_id", settings["preset_id"], 15)
    if "mode" in settings:
        mode = _byte("mode", settings["mode"], 255)
        if mode > 2:
            raise ValueError(
                "with max_error, mode must be 0 (the byte layout) or 1 or 2 (the bit layouts, "
                f"with that mode in the header), got {mode}"
            )
        options["mode"] = mode
    return options


def _check_limit(name: str, value: Any, low: int, high: int, what: str) -> int:
    """``max_bytes=`` or ``max_samples=``: None (0 to the native encoder) or an integer in range."""
    if value is None:
        return 0
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer or None, not {type(value).__name__}") from None
    if not low <= count <= high:
        raise ValueError(f"{name} must be {what}, got {count}")
    return count


def _limits(max_bytes: Any, max_samples: Any) -> dict[str, int]:
    """The native encoder's ``max_bytes`` and ``max_samples`` (0: none)."""
    return {
        "max_bytes": _check_limit("max_bytes", max_bytes, MIN_BUDGET, 2**32 - 1,
                                  f"at least {MIN_BUDGET} (a packet's header and checksum) or None"),
        "max_samples": _check_limit("max_samples", max_samples, 1, MAX_SAMPLES,
                                    f"between 1 and {MAX_SAMPLES} or None"),
    }


#: The smallest byte budget: a packet of one sample, its header and checksum.
MIN_BUDGET = 14


def _cut_short(x: NDArray[np.float64], e: float, covered: int) -> str:
    """Why one packet covers only ``covered`` of the samples, in words."""
    n = x.size
    here = covered  # the first sample the packet does not reach
    with np.errstate(over="ignore", invalid="ignore"):
        change = abs(float(x[here]) - float(x[here - 1]))
        after = x[here + 1:here + 2]
        next_startable = bool(np.all(np.abs(after.astype(np.float32).astype(np.float64) - after) <= e))
    unit = 1.0 / STEP_UNITS_PER_ONE
    largest = _LEVEL_MAX * _units_step(MAX_STEP_UNITS)
    at = f"at sample {here} the series changes by {change:g} from the sample before"
    if not next_startable:
        # A packet ends only before a sample that the next packet can start
        # from, so where the encoder lost the series may lie further on.
        reason = (
            f"it cannot follow the series within the bound at sample {here} or soon after, "
            f"and must end before sample {here}: the samples after it are ones that a 32-bit "
            "float does not hold within max_error, and the next packet starts from its first "
            "sample stored as one"
        )
    elif 2.0 * e < unit:
        reason = (
            f"{at}, and with max_error below half of one step unit ({unit:g}, the smallest "
            "increment a packet codes) one packet cannot follow changes finer than that unit"
        )
    elif change > largest + e:
        reason = (
            f"{at}, more than the largest increment a packet codes ({_LEVEL_MAX} steps of at "
            f"most {_units_step(MAX_STEP_UNITS):g}, {largest:g})"
        )
    else:
        reason = (
            f"{at} ({change / e:.3g} x max_error), a change too large or too fine for the "
            "increments this packet can code there within max_error"
        )
        if covered > MAX_TOKENS:
            reason += f", or the packet has used the {MAX_TOKENS} run codes a decoder reads"
    return (
        f"one packet meets max_error={e!r} only for samples 0 to {covered - 1} of {n}: "
        f"{reason}; encode_series meets the bound with consecutive packets"
    )


def _bounded_samples(samples: ArrayLike) -> NDArray[np.float64]:
    """The samples as a contiguous float64 array, converted only if needed.

    The native encoder reads the array in place and checks the samples for
    NaN and infinities itself (naming the first), so a float64 array is
    passed on as it is.
    """
    array = _sample_array(samples)
    return np.ascontiguousarray(array, dtype=np.float64)


def encode_within(samples: ArrayLike, e: Any, preset: Union[PresetName, Settings, None],
                  settings: Mapping[str, Any], effort: object, max_bytes: Optional[int] = None) -> bytes:
    """One packet within the bound ``e`` (and ``max_bytes``), or ``ValueError`` saying why not."""
    x = _bounded_samples(samples)
    _check_packet_length(x)
    bound = _check_bound(e)
    options = _bounded_options(preset, settings, effort)
    limits = _limits(max_bytes, None)
    packet, covered = encode_bounded(x, bound, **options, **limits)
    if covered < x.size:
        if limits["max_bytes"] and encode_bounded(x, bound, **options)[1] == x.size:
            raise ValueError(
                f"one packet of at most {limits['max_bytes']} bytes holds only samples 0 to "
                f"{covered - 1} of {x.size} within max_error={bound!r}; encode_series writes "
                "consecutive packets within the budget"
            )
        raise ValueError(_cut_short(x, bound, covered))
    return packet


def encode_series_within(samples: ArrayLike, e: Any, preset: Union[PresetName, Settings, None],
                         settings: Mapping[str, Any], effort: object, workers: int = 1,
                         max_bytes: Optional[int] = None, max_samples: Optional[int] = None) -> list[bytes]:
    """Consecutive packets, each as long as it can follow the series within ``e``."""
    x = _bounded_samples(samples)
    bound = _check_bound(e)
    return encode_series_bounded(x, bound, **_bounded_options(preset, settings, effort),
                                 **_limits(max_bytes, max_samples), workers=workers)
