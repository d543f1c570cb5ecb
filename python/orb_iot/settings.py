"""Encoder settings and the named presets.

:class:`Settings` is the codec's settings record, checked and normalised
when it is made; :data:`PRESETS` maps the nine preset names to theirs.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Iterable, Literal, Mapping, Union

from ._base import _byte, _real

__all__ = ["PRESETS", "PresetName", "Settings"]

#: The names of the presets, the keys of :data:`PRESETS`.
PresetName = Literal[
    "temperature",
    "vibration",
    "accelerometer",
    "pressure",
    "gps_track",
    "voltage",
    "current",
    "flow",
    "generic",
]


@dataclass(frozen=True)
class Settings:
    """The ten encoder settings, as the codec's settings record holds them.

    ``mode``
        0: step mode (one byte per run, increments of -8, -2, -1, 0, 1, 2, 4
        or 8 steps).  1 or 2: magnitude modes (a bit-packed sign and one of
        64 levels from 1 to 255 steps); they code identically and differ
        only in the mode number the packet records.  Other values act as 1.
    ``threshold``
        Dead zone: a difference from the reconstruction smaller than this is
        coded as no change.  0 or less means ``thr_min``.
    ``step``
        The unit of every increment.  0 or less means: estimate it from the
        series (population standard deviation / 64).  :func:`encode` always
        hands the codec a whole number of 1/10000 units, the form the packet
        stores.
    ``bands``
        Three band factors that set the edges between the larger symbols of
        the step mode (they do not change the magnitude modes).
    ``adaptive``
        Adaptive dead zone: a decaying envelope of recent differences times
        ``k``, kept between ``thr_min`` and ``thr_max``.
    ``thr_min``, ``thr_max``, ``alpha``, ``k``
        The adaptive dead zone's bounds, the envelope's decay per sample and
        its factor.
    ``preset_id``
        Number of the preset the settings came from (0-15), recorded in the
        packet; it does not change the coding.

    Values are checked and normalised on construction (``bands`` becomes a
    tuple of floats, integers become floats); NaN is refused everywhere.
    Use :meth:`replace` to derive changed settings.
    """

    mode: int
    threshold: float
    step: float
    bands: tuple[float, float, float]
    adaptive: bool
    thr_min: float
    thr_max: float
    alpha: float
    k: float
    preset_id: int

    def __post_init__(self) -> None:
        set_ = object.__setattr__
        set_(self, "mode", _byte("mode", self.mode, 255))
        for name in ("threshold", "step", "thr_min", "thr_max", "alpha", "k"):
            set_(self, name, _real(name, getattr(self, name)))
        if not math.isfinite(self.step):
            raise ValueError(f"step must be finite, got {self.step}")
        given: Any = self.bands
        if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
            raise TypeError(f"bands must be a sequence of three numbers, not {type(given).__name__}")
        bands = tuple(_real("bands item", b) for b in given)
        if len(bands) != 3:
            raise ValueError(f"bands must hold three numbers, got {len(bands)}")
        set_(self, "bands", bands)
        if not _is_bool(self.adaptive):
            raise TypeError(f"adaptive must be a bool, not {type(self.adaptive).__name__}")
        set_(self, "adaptive", bool(self.adaptive))
        set_(self, "preset_id", _byte("preset_id", self.preset_id, 15))

    def replace(self, **changes: Any) -> Settings:
        """Return a copy with the named fields changed (and checked)."""
        unknown = sorted(set(changes) - _SETTING_NAMES)
        if unknown:
            raise TypeError(f"unknown setting {unknown[0]!r}")
        return dataclasses.replace(self, **changes)

    def as_dict(self) -> dict[str, Any]:
        """The settings as keyword arguments of the native ``encode_packet``."""
        return {name: getattr(self, name) for name in _SETTING_ORDER}


def _is_bool(value: Any) -> bool:
    # Python's bool or NumPy's boolean scalar, without importing NumPy.
    kind = type(value)
    return kind is bool or (kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool"))


_SETTING_ORDER = tuple(f.name for f in dataclasses.fields(Settings))
_SETTING_NAMES = frozenset(_SETTING_ORDER)


def _preset(preset_id: int, threshold: float, step: float, bands: tuple[float, float, float]) -> Settings:
    # What every preset shares: magnitude mode, adaptive dead zone between
    # 0.001 and 1.0, decay 0.95 per sample, envelope factor 0.15.
    return Settings(
        mode=1,
        threshold=threshold,
        step=step,
        bands=bands,
        adaptive=True,
        thr_min=0.001,
        thr_max=1.0,
        alpha=0.95,
        k=0.15,
        preset_id=preset_id,
    )


#: The nine presets by name.  ``step`` 0.0 estimates the step per series.
PRESETS: Mapping[PresetName, Settings] = MappingProxyType(
    {
        "temperature": _preset(0, 0.05, 0.0, (1.0, 2.0, 4.0)),
        "vibration": _preset(1, 0.02, 0.01, (1.0, 4.0, 16.0)),
        "accelerometer": _preset(2, 0.03, 0.01, (1.0, 4.0, 16.0)),
        "pressure": _preset(3, 0.01, 0.1, (1.0, 2.0, 8.0)),
        "gps_track": _preset(4, 0.001, 0.0, (1.0, 4.0, 16.0)),
        "voltage": _preset(5, 0.02, 0.01, (1.0, 4.0, 16.0)),
        "current": _preset(6, 0.02, 0.01, (1.0, 4.0, 16.0)),
        "flow": _preset(7, 0.05, 0.0, (1.0, 2.0, 8.0)),
        "generic": _preset(8, 0.05, 0.0, (1.0, 4.0, 16.0)),
    }
)

_PRESET_NAMES_BY_ID = {s.preset_id: name for name, s in PRESETS.items()}
_DEFAULT_PRESET: PresetName = "generic"


def _resolve_settings(
    preset: Union[PresetName, Settings, None], overrides: Mapping[str, Any]
) -> Settings:
    if preset is None:
        base = PRESETS[_DEFAULT_PRESET]
    elif isinstance(preset, Settings):
        base = preset
    elif isinstance(preset, str):
        try:
            base = PRESETS[preset]
        except KeyError:
            raise ValueError(f"unknown preset {preset!r}; choose one of: {', '.join(PRESETS)}") from None
    else:
        raise TypeError(f"preset must be a preset name or Settings, not {type(preset).__name__}")
    return base.replace(**overrides) if overrides else base
