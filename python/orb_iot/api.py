"""High-level encoding and decoding of sensor series.

This module sits on the two native functions ``encode_packet`` and
``decode_packet`` and adds what a caller needs to use them safely:

* named settings presets (:data:`PRESETS`);
* :func:`encode`, which hands the codec only steps the packet can store
  exactly and a first sample the packet can store exactly, so that the
  decoder adds exactly the increments the encoder tracked;
* an error-bounded mode (``max_error=``) that searches the settings for the
  smallest packet whose decoded samples stay within the bound, and checks
  that by decoding before it returns;
* :func:`encode_series` / :func:`decode_series` for series of any length;
* :func:`decode` for any bytes-like packet and :func:`inspect`, which reads a
  packet header without decoding the payload.

Why the care over steps and first samples: a packet stores the first sample
as a 32-bit float and the step in whole units of 1/10000, while the encoder
tracks its own reconstruction with the values it was given.  Any difference
between the two is added again at every coded increment, so a step of
0.00001 stored as 0.0001 makes every increment ten times too large on
decoding.  Handing the encoder values that are already in their stored form
makes that difference zero.
"""

from __future__ import annotations

import binascii
import dataclasses
import math
import numbers
import operator
import struct
from dataclasses import dataclass
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Optional, Union

from ._orb_iot_native import decode_packet, encode_packet

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike
else:
    # The package imports without NumPy (only its native layer's
    # backend_info works then); everything here that takes or returns
    # arrays needs it and says so.
    try:
        import numpy as np
    except ImportError:
        np = None

__all__ = [
    "PRESETS",
    "PacketInfo",
    "Settings",
    "decode",
    "decode_series",
    "encode",
    "encode_series",
    "inspect",
]

# Limits of one packet.
MAX_SAMPLES = 65535
MAX_TOKENS = 8192
MIN_PACKET_SIZE = 14
# The step is stored as an unsigned 16-bit count of these units.
STEP_UNITS_PER_ONE = 10000
MAX_STEP_UNITS = 65535
_LEVEL_MAX = 255  # the largest magnitude level, in steps

_MAGIC_PLAIN = 0x4F52
_MAGIC_ZERO_RUN = 0x4F53
_VERSION = 1
_FLOAT32_MAX = 3.4028234663852886e38  # the largest finite 32-bit float

BytesLike = Union[bytes, bytearray, memoryview]


def _require_numpy() -> None:
    if np is None:
        raise ImportError("orb_iot needs NumPy to encode and decode series: pip install numpy")


# ----------------------------------------------------------------------------
# Settings and presets
# ----------------------------------------------------------------------------


def _real(name: str, value: Any) -> float:
    # Complex numbers (NumPy's included) would convert by dropping their
    # imaginary part, strings by parsing: neither is a number we mean.
    if isinstance(value, (str, bytes)) or (
        isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real)
    ):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    try:
        result = float(value)
    except TypeError:
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None
    if math.isnan(result):
        raise ValueError(f"{name} must not be NaN")
    return result


def _byte(name: str, value: Any, top: int) -> int:
    try:
        result = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= result <= top:
        raise ValueError(f"{name} must be between 0 and {top}, got {result}")
    return result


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
PRESETS: Mapping[str, Settings] = MappingProxyType(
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
_DEFAULT_PRESET = "generic"


def _resolve_settings(preset: Union[str, Settings, None], overrides: Mapping[str, Any]) -> Settings:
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


# ----------------------------------------------------------------------------
# Stored forms: samples, steps, first sample
# ----------------------------------------------------------------------------


def _as_samples(samples: ArrayLike) -> np.ndarray:
    """A fresh, contiguous float64 copy of a 1-D series of finite numbers."""
    _require_numpy()
    array = np.asarray(samples)
    kind = array.dtype.kind
    if kind == "O":
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"samples must be real numbers: {error}") from None
    elif kind not in "biuf":
        raise TypeError(f"samples must be real numbers, got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"samples must be one-dimensional, got {array.ndim} dimensions")
    if array.size == 0:
        raise ValueError("samples is empty: a packet holds at least one sample")
    # Always a copy: the first sample is replaced by its stored form below,
    # and the caller's array must stay as it was.
    x = np.array(array, dtype=np.float64, order="C", copy=True)
    finite = np.isfinite(x)
    if not finite.all():
        index = int(np.argmin(finite))
        raise ValueError(
            f"samples must be finite: sample {index} is {float(x[index])!r} "
            "(drop or fill missing readings before encoding)"
        )
    return x


def _estimate_step(x: np.ndarray) -> float:
    """The codec's own step estimate: population standard deviation / 64.

    Computed in the codec's order of operations, so that the result is the
    same double: a strictly left-to-right sum (``cumsum``; ``sum`` adds
    pairwise and may differ in the last bits), the mean, then a
    left-to-right sum of squared deviations each rounded to double.
    """
    n = x.size
    if n < 2:
        return 0.001
    mean = float(np.cumsum(x)[-1]) / n
    deviation = x - mean
    variance = float(np.cumsum(deviation * deviation)[-1]) / n
    sd = math.sqrt(variance) if variance >= 0.0 else math.nan
    return sd * 0.015625 if (sd > 0.0 or math.isnan(sd)) else 0.001


def _step_units(step: float) -> int:
    """Nearest whole number of 1/10000 units, halves away from zero, 1-65535."""
    if not math.isfinite(step):
        # Only an overflowing estimate (finite samples near the double
        # range) gets here; the largest step is the closest we can store.
        return MAX_STEP_UNITS
    q = step * float(STEP_UNITS_PER_ONE)
    whole = math.floor(q)
    units = whole + 1 if q - whole >= 0.5 else whole
    return min(max(units, 1), MAX_STEP_UNITS)


def _units_step(units: int) -> float:
    # The decoder divides the stored count by 10000.0; dividing the same way
    # here gives the very double it will use.
    return units / float(STEP_UNITS_PER_ONE)


def _stored_first(value: float) -> float:
    if abs(value) > _FLOAT32_MAX:
        raise ValueError(
            f"{value!r} is beyond the 32-bit float range in which a packet stores "
            "its first sample"
        )
    return float(np.float32(value))


def _check_adaptive_range(settings: Settings) -> None:
    if settings.adaptive and not settings.thr_min <= settings.thr_max:
        raise ValueError(
            f"adaptive settings need thr_min <= thr_max, got {settings.thr_min} and {settings.thr_max}"
        )


def _codec_kwargs(x: np.ndarray, settings: Settings) -> dict[str, Any]:
    """Settings as the codec must see them: a storable step, checked ranges."""
    _check_adaptive_range(settings)
    step = settings.step if settings.step > 0.0 else _estimate_step(x)
    kwargs = settings.as_dict()
    kwargs["step"] = _units_step(_step_units(step))
    return kwargs


def _encode_checked(x: np.ndarray, kwargs: Mapping[str, Any]) -> Optional[tuple[bytes, np.ndarray]]:
    """Encode and decode again: the packet and what a decoder makes of it.

    Returns None when the series needs more run tokens than a packet holds.
    The encoder counts a run of equal codes as one token, but the payload
    cuts runs into codes of at most 31 samples (step mode) or 127 (bit
    layouts), and a decoder accepts at most 8192 codes; so a series near
    the limit with long runs can encode into a packet that no decoder
    accepts.  Decoding it here is what tells.
    """
    try:
        packet = encode_packet(x, **kwargs)
        return packet, decode_packet(packet)
    except RuntimeError:
        return None


def _with_stored_first(x: np.ndarray) -> np.ndarray:
    x = x.copy()
    x[0] = _stored_first(float(x[0]))
    return x


# ----------------------------------------------------------------------------
# Error-bounded search
# ----------------------------------------------------------------------------

# How the search is laid out, from what the codec can and cannot code.  In
# the magnitude modes a sample in the dead zone is off by less than the
# threshold, and a coded one by the distance from its difference to the
# nearest level times the step: at most half a step up to 15 steps, where
# the levels are one apart, and a growing share of the difference above.
# So the threshold wants to be the bound itself, and the step somewhere
# below 2.5 bounds; which step is best, or works at all, depends on where
# the series' larger differences fall between the levels, and that is only
# found by trying.  The step mode (one byte per run, increments of up to
# 8 steps) suits slow series and is tried the same way.  For each mode the
# search scans many steps with the threshold at the bound, then tries
# smaller thresholds and the adaptive dead zone on the steps that did best,
# and finally the presets.  Every candidate is checked by decoding.

# Steps in the dense scan: the narrow ranges of steps that meet a bound on
# a series with large changes are found only by many; a short window can
# afford more of them than a long one.
_DENSE_STEPS = (480, 4000)
_DENSE_WORK = 2_000_000  # samples times steps of one dense scan
_SPARSE_STEP_RATIOS = (2.0, 1.5, 1.0, 0.7, 0.5, 0.25)  # step / bound for small windows
_STEP_RANGE = (1.0 / 16.0, 2.5)  # scanned steps, as multiples of the bound
_REFINED_STEPS = 6
_DENSE_FROM = 512  # windows at least this long get the dense scan
_WIDE_FROM = 32  # packets at least this long get a second, full look past their end
_SEARCH_BASE = PRESETS[_DEFAULT_PRESET].as_dict()


def _step_grid(e: float, dense_for: int = 0) -> list[int]:
    """Steps (in stored units, largest first) to scan for the bound e:
    a few, or a dense scan for a window of ``dense_for`` samples."""
    units = {_step_units(ratio * e) for ratio in _SPARSE_STEP_RATIOS}
    if dense_for:
        count = min(max(_DENSE_WORK // dense_for, _DENSE_STEPS[0]), _DENSE_STEPS[1])
        low = _step_units(_STEP_RANGE[0] * e)
        high = _step_units(_STEP_RANGE[1] * e)
        if high - low < count:
            units.update(range(low, high + 1))
        else:
            units.update(int(round(u)) for u in np.geomspace(low, high, count))
    return sorted(units, reverse=True)


class _Search:
    """Candidate settings tried on one window of samples, and the outcome.

    ``best`` is the smallest packet that meets the bound on the whole
    window (None if none did), ``coverage`` the longest prefix that some
    candidate with a fixed step meets (``coverage_settings``: which one),
    ``overflowed`` whether some candidate needed more tokens than a packet
    holds.
    """

    def __init__(self, window: np.ndarray, e: float, fixed: Mapping[str, Any], preset_id: int) -> None:
        self.window = window
        self.stored = _with_stored_first(window)
        self.e = e
        self.fixed = fixed
        self.preset_id = preset_id
        self.best: Optional[bytes] = None
        self.best_settings: Optional[dict[str, Any]] = None
        self.coverage = 0
        self.coverage_settings: Optional[dict[str, Any]] = None
        self.overflowed = False
        self._seen: set[tuple[Any, ...]] = set()
        self._estimate: Optional[float] = None

    def _candidate(self, values: Mapping[str, Any]) -> Optional[tuple[dict[str, Any], bool]]:
        """Codec keywords for one candidate and whether its step is estimated
        from this window; None if invalid or already tried."""
        kwargs = {**_SEARCH_BASE, **values, **self.fixed, "preset_id": self.preset_id}
        if kwargs["adaptive"] and not kwargs["thr_min"] <= kwargs["thr_max"]:
            return None
        step = kwargs["step"]
        estimated = step <= 0.0
        if estimated:
            if self._estimate is None:
                self._estimate = _estimate_step(self.window)
            step = self._estimate
        kwargs["step"] = _units_step(_step_units(step))
        key = tuple(kwargs.values())
        if key in self._seen:
            return None
        self._seen.add(key)
        return kwargs, estimated

    def _try(self, values: Mapping[str, Any], stored_first: bool = True) -> Optional[tuple[int, int]]:
        """(samples met from the start, packet size), or None if not tried."""
        if stored_first:
            candidate = self._candidate(values)
            if candidate is None:
                return None
            kwargs, estimated = candidate
        else:
            kwargs, estimated = dict(values), True
        n = self.window.size
        outcome = _encode_checked(self.stored if stored_first else self.window, kwargs)
        if outcome is None:
            self.overflowed = True
            return None
        packet, decoded = outcome
        bad = np.abs(decoded - self.window) > self.e
        met = int(np.argmax(bad)) if bad.any() else n
        if decoded.size != n:  # cannot happen for packets the codec writes
            met = min(met, decoded.size - 1)
        if met == n and (self.best is None or len(packet) < len(self.best)):
            self.best, self.best_settings = packet, kwargs
        if not estimated and met > self.coverage:
            # A fixed step makes the coding causal: the first k samples code
            # and decode alike whatever follows, so the prefix before the
            # first miss is a series this candidate meets.
            self.coverage, self.coverage_settings = met, kwargs
        return met, len(packet)

    def _fixed_step(self, mode: int, units: int, threshold: float, adaptive: bool = False) -> Optional[tuple[int, int]]:
        """A candidate in ``mode`` (0: step mode, 1: magnitude) with a fixed step."""
        return self._try(
            {
                "mode": mode,
                "threshold": threshold,
                "step": _units_step(units),
                "adaptive": adaptive,
                "thr_min": threshold / 4.0,
                "thr_max": threshold,
            }
        )

    def probe(self, hints: Iterable[Optional[Mapping[str, Any]]]) -> bool:
        """Whether some candidate meets the bound on the whole window.

        Stops at the first that does; tries ``hints`` (settings that did
        well nearby) first, then a few steps in both modes.
        """
        e = self.e
        for hint in hints:
            if hint is not None and self.best is None:
                self._try(hint)
        for units in _step_grid(e):
            if self.best is not None:
                return True
            self._fixed_step(1, units, e)
        for units in _step_grid(e):
            if self.best is not None:
                return True
            self._fixed_step(0, units, 0.5 * e)
        return self.best is not None

    def run(self, dense: bool, hints: Iterable[Optional[Mapping[str, Any]]] = ()) -> _Search:
        """Try every candidate; ``dense`` scans many more steps."""
        e = self.e
        for hint in hints:
            if hint is not None:
                self._try(hint)
        grid = _step_grid(e, self.window.size if dense else 0)
        # The step mode wins less often: on a long scan it gets every other
        # step at the bound and every fourth at half of it.
        half, quarter = (grid[::2], grid[::4]) if len(grid) > 64 else (grid, grid)
        for mode, scans, shares in (
            (1, ((grid, 1.0),), (0.9, 0.75, 0.5)),
            (0, ((half, 1.0), (quarter, 0.5)), (1.0, 0.75, 0.5, 0.35)),
        ):
            ranked = []
            for steps, share in scans:
                for units in steps:
                    outcome = self._fixed_step(mode, units, share * e)
                    if outcome is not None:
                        met, size = outcome
                        ranked.append((-met, size, units))
            ranked.sort()
            refined = list(dict.fromkeys(units for _, _, units in ranked))[:_REFINED_STEPS]
            for units in refined:
                for share in shares:
                    self._fixed_step(mode, units, share * e)
                self._fixed_step(mode, units, e, adaptive=True)
        for settings in PRESETS.values():
            self._try(settings.as_dict())
        # The presets exactly as the codec would run them on the caller's
        # data: their packets may decode further off than the encoder
        # tracked, but one that passes the check is a valid packet, and with
        # them in the search no preset beats it.
        for settings in PRESETS.values():
            raw = {**settings.as_dict(), **self.fixed, "preset_id": self.preset_id}
            if not raw["adaptive"] or raw["thr_min"] <= raw["thr_max"]:
                self._try(raw, stored_first=False)
        return self


def _bounded_packet(
    x: np.ndarray,
    e: float,
    fixed: Mapping[str, Any],
    preset_id: int,
    guess: int,
    hint: Optional[Mapping[str, Any]],
    startable: np.ndarray,
) -> tuple[int, bytes, Optional[dict[str, Any]]]:
    """Smallest packet found for the longest prefix of x that can be met.

    When ``guess`` reaches that far, tries the whole of x (up to a packet's
    65535 samples) first, as :func:`encode` does.  Failing that, it grows a
    window from ``guess`` while a quick probe meets the bound on all of it,
    narrows down between the last window met and the first missed, gives
    the missed window a full search when the packet is long enough to be
    worth it, and finally searches the chosen length in full for the
    smallest packet.  The packet ends where the next one can start: at a
    sample whose 32-bit float form is within e (``startable``), or at the
    end of x.  Returns (samples covered, packet, its settings).
    """
    limit = min(x.size, MAX_SAMPLES)

    def window(size: int) -> _Search:
        return _Search(x[:size], e, fixed, preset_id)

    def may_end(size: int) -> bool:
        return size == x.size or bool(startable[size])

    if guess >= limit:
        whole = window(limit).run(dense=True)
        if whole.best is not None and may_end(limit):
            return limit, whole.best, whole.best_settings

    # Grow.  `met` is a length known to be met, and `known` the settings
    # that meet it (or a longer prefix: the coding with a fixed step is
    # causal, so a candidate that meets k samples of a longer window meets
    # the k-sample window too).
    met, known = 1, hint
    size = max(1, min(limit, guess))
    while True:
        probe = window(size)
        if not probe.probe((known, hint)):
            break
        met, known = size, probe.best_settings
        if size == limit:
            break
        size = min(limit, size * 4)
    failed, failure = size, probe

    # Narrow down between `met` and `failed`: a candidate's clean prefix is
    # safe to take; after an overflow the answer may lie anywhere in
    # between, so bisect.
    hints: tuple[Optional[Mapping[str, Any]], ...]
    while met < failed:
        if failure.coverage > met:
            target, hints = failure.coverage, (failure.coverage_settings, known, hint)
        elif failure.overflowed and failed - met > 1:
            target, hints = (met + failed) // 2, (known, hint)
        else:
            break
        probe = window(target)
        if probe.probe(hints):
            met, known = target, probe.best_settings
        else:
            failed, failure = target, probe

    dense = False
    if _WIDE_FROM <= met < failed:
        # The probe tries few steps; a full search of the window that failed
        # may still meet more of it.  Worth its cost only for packets of
        # some length.
        dense = failed >= _DENSE_FROM
        wide = window(failed).run(dense, hints=(known,))
        if wide.best is not None:
            met, known = failed, wide.best_settings
        elif wide.coverage > met:
            met, known = wide.coverage, wide.coverage_settings

    if not may_end(met):
        ends = np.flatnonzero(startable[1:met]) + 1
        if ends.size == 0:
            raise ValueError(
                f"max_error={e!r} is below the error of storing every sample that could "
                "start the next packet as a 32-bit float"
            )
        met = int(ends[-1])

    # The length is settled; now the smallest packet for it.  The settings
    # known to meet it go first, so the search cannot come back empty.
    final = window(met).run(dense or met >= _DENSE_FROM, hints=(known,))
    if final.best is None:  # cannot happen: every fixed-step candidate meets one sample
        raise AssertionError("no packet meets the bound on a prefix known to be met")
    return met, final.best, final.best_settings


def _refusal(x: np.ndarray, e: float, search: _Search) -> str:
    """Why no settings meet the bound on x in one packet, in words."""
    unit = 1.0 / STEP_UNITS_PER_ONE
    largest = _LEVEL_MAX * _units_step(MAX_STEP_UNITS)
    jump = float(np.max(np.abs(np.diff(x)))) if x.size > 1 else 0.0
    if 2.0 * e < unit:
        return (
            "one packet cannot follow changes finer than its smallest increment, "
            f"one step unit ({unit:g})"
        )
    if jump > largest + e:
        return (
            f"the series changes by up to {jump:g} from one sample to the next, more than "
            f"the largest increment a packet codes ({_LEVEL_MAX} steps of at most "
            f"{_units_step(MAX_STEP_UNITS):g}, {largest:g})"
        )
    if jump > 30.0 * e:
        return (
            f"the series changes by up to {jump:g} ({jump / e:.0f} x max_error) from one "
            "sample to the next; above about 30 x max_error the increments a packet "
            "can code are too far apart for every such change to land within max_error"
        )
    if search.overflowed:
        return (
            f"the settings that might meet it need more than {MAX_TOKENS} run tokens, "
            "more than one packet holds"
        )
    return "no setting tried keeps every sample within max_error"


def _check_bound(max_error: Any) -> float:
    e = _real("max_error", max_error)
    if not (e > 0.0 and math.isfinite(e)):
        raise ValueError(f"max_error must be a positive finite number, got {e}")
    return e


def _check_first(first: float, e: float) -> None:
    error = abs(first - _stored_first(first))
    if not error <= e:
        raise ValueError(
            f"max_error={e!r} is below the error of storing the first sample {first!r} "
            f"as a 32-bit float ({error!r}); no packet can meet it"
        )


def _startable(x: np.ndarray, e: float) -> np.ndarray:
    """Samples whose 32-bit float form is within e: where a packet can start."""
    with np.errstate(over="ignore"):
        stored = x.astype(np.float32).astype(np.float64)
    result: np.ndarray = np.abs(x - stored) <= e
    return result


# ----------------------------------------------------------------------------
# Public API
# ----------------------------------------------------------------------------


def encode(
    samples: ArrayLike,
    preset: Union[str, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    **settings: Any,
) -> bytes:
    """Encode a series of 1 to 65535 finite numbers into one packet.

    ``samples`` is any one-dimensional array-like of real numbers (a list, a
    NumPy array of any float or integer type, a strided view).  ``preset``
    names an entry of :data:`PRESETS` or is a :class:`Settings`; keyword
    ``settings`` (``mode=``, ``threshold=``, ``step=``, ``bands=``,
    ``adaptive=``, ``thr_min=``, ``thr_max=``, ``alpha=``, ``k=``,
    ``preset_id=``) change single fields.  Without a preset the "generic"
    one is used.

    The step the codec works with is always the one the packet stores: an
    estimated step (``step`` 0) or a given one is rounded to the nearest
    multiple of 1/10000 (at least 1/10000, at most 6.5535), and the first
    sample is rounded to a 32-bit float before coding, so the decoder
    rebuilds exactly what the encoder tracked.

    With ``max_error=e`` the settings are searched instead (modes,
    thresholds, steps, adaptive on and off, and the presets); settings given
    as keywords are held fixed, and ``preset`` only supplies the preset
    number recorded in the packet.  The smallest packet found whose decoded
    samples all lie within ``e`` of the input is returned; that is checked
    by decoding it.

    Raises ``ValueError`` for an empty series, NaN or infinite samples, more
    than 65535 samples, a first sample beyond the 32-bit float range, a
    series that needs more run tokens than one packet holds, and a bound
    that no setting meets, with the limit it runs into: a bound below the
    32-bit float error of the first sample; changes finer than one step
    unit (1/10000); changes from one sample to the next larger than the
    largest increment (255 steps of at most 6.5535) or, above about 30
    bounds, falling between the increments a packet can code; or more
    run tokens than a packet holds.  ``TypeError`` for non-numeric samples
    or settings of the wrong type.  :func:`encode_series` takes series of
    any length and splits them instead.

    Example::

        x = numpy.loadtxt("temperature.txt")
        packet = encode(x, max_error=0.05)      # every sample within 0.05
        assert abs(decode(packet) - x).max() <= 0.05
    """
    x = _as_samples(samples)
    if x.size > MAX_SAMPLES:
        raise ValueError(
            f"a packet holds at most {MAX_SAMPLES} samples, got {x.size}; "
            "use encode_series to split longer series"
        )
    if max_error is None:
        kwargs = _codec_kwargs(x, _resolve_settings(preset, settings))
        outcome = _encode_checked(_with_stored_first(x), kwargs)
        if outcome is None:
            raise ValueError(
                f"this series needs more than {MAX_TOKENS} run tokens, more than one packet "
                "holds; use encode_series to split it, or a larger threshold or step"
            )
        return outcome[0]

    e = _check_bound(max_error)
    fixed, preset_id = _search_fixed(preset, settings)
    _check_first(float(x[0]), e)
    search = _Search(x, e, fixed, preset_id).run(dense=True)
    if search.best is not None:
        return search.best
    raise ValueError(
        f"no settings meet max_error={e!r} for this series in one packet: "
        f"{_refusal(x, e, search)}; encode_series meets it with more, smaller packets"
    )


def _search_fixed(
    preset: Union[str, Settings, None], settings: Mapping[str, Any]
) -> tuple[dict[str, Any], int]:
    """Settings held fixed during the search, and the preset number to record."""
    chosen = _resolve_settings(preset, settings)  # checks names and values
    _check_adaptive_range(chosen)
    fixed = {name: getattr(chosen, name) for name in settings if name != "preset_id"}
    if "preset_id" in settings or preset is not None:
        return fixed, chosen.preset_id
    return fixed, PRESETS[_DEFAULT_PRESET].preset_id


def encode_series(
    samples: ArrayLike,
    preset: Union[str, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    **settings: Any,
) -> list[bytes]:
    """Encode a series of any length into consecutive packets.

    Takes the same arguments as :func:`encode`.  Each packet starts from a
    real sample (stored as its own first sample), so errors never carry
    over from one packet to the next, and each fits one packet's limits
    (65535 samples, 8192 run tokens): a stretch that needs more tokens ends
    at the longest prefix that fits.

    With ``max_error=e`` every packet meets the bound.  Where one packet
    cannot follow the series within e (changes finer than one step unit of
    1/10000, or sudden changes far larger than e), the packets become
    shorter, down to one sample each.  It raises ``ValueError`` only when e
    is below the error of storing the first sample, or every sample that
    could start a later packet, as a 32-bit float.

    :func:`decode_series` joins the packets back into one array.
    """
    x = _as_samples(samples)
    packets: list[bytes] = []
    start = 0
    if max_error is None:
        resolved = _resolve_settings(preset, settings)
        while start < x.size:
            count, packet = _longest_fitting(x[start:], resolved)
            packets.append(packet)
            start += count
        return packets

    e = _check_bound(max_error)
    fixed, preset_id = _search_fixed(preset, settings)
    _check_first(float(x[0]), e)
    startable = _startable(x, e)
    guess, hint = MAX_SAMPLES, None
    while start < x.size:
        count, packet, hint = _bounded_packet(x[start:], e, fixed, preset_id, guess, hint, startable[start:])
        packets.append(packet)
        start += count
        # Neighbouring stretches of a series tend to behave alike: start the
        # next packet's window near this one's length.
        guess = max(4, 2 * count)
    return packets


def _longest_fitting(x: np.ndarray, settings: Settings) -> tuple[int, bytes]:
    """Packet for the longest prefix of x (up to 65535 samples) that fits."""
    size = min(x.size, MAX_SAMPLES)

    def attempt(count: int) -> Optional[bytes]:
        window = x[:count]
        outcome = _encode_checked(_with_stored_first(window), _codec_kwargs(window, settings))
        return None if outcome is None else outcome[0]

    packet = attempt(size)
    if packet is not None:
        return size, packet
    # Too many tokens.  Any 8193 samples fit: at most one token, and one
    # payload code, per difference.  Bisect between that and the failing
    # size; with an estimated step the token count need not grow strictly
    # with the length, so the search settles on a size seen to fit.
    good = min(size - 1, MAX_TOKENS + 1)
    good_packet = attempt(good)
    bad = size
    while good_packet is None:  # cannot happen, see above
        good -= 1
        good_packet = attempt(good)
    while bad - good > 1:
        middle = (good + bad) // 2
        packet = attempt(middle)
        if packet is None:
            bad = middle
        else:
            good, good_packet = middle, packet
    return good, good_packet


def decode(packet: BytesLike) -> np.ndarray:
    """Decode one packet into a float64 array.

    ``packet`` may be ``bytes``, ``bytearray`` or a ``memoryview``.  A
    malformed packet raises ``ValueError`` naming what is wrong (length,
    magic, version, checksum, mode, or a payload that does not match its
    header).  A packet that holds no samples decodes to an empty array.
    """
    _require_numpy()
    data = _packet_bytes(packet)
    info = _parse_header(data, verify=True)
    try:
        return decode_packet(data)
    except RuntimeError:
        if info.sample_count == 0:
            return np.empty(0, dtype=np.float64)
        raise ValueError(
            f"malformed packet: its {info.layout} payload does not code "
            f"{info.sample_count} samples as the header says"
        ) from None


def decode_series(packets: Iterable[BytesLike]) -> np.ndarray:
    """Decode consecutive packets and join their samples into one array."""
    parts = [decode(packet) for packet in packets]
    if not parts:
        return np.empty(0, dtype=np.float64)
    return np.concatenate(parts)


@dataclass(frozen=True)
class PacketInfo:
    """A packet's header, as :func:`inspect` reads it.

    ``layout`` is the payload coding: "byte" (step mode), "word",
    "bit_plain" or "bit_zero_run" (magnitude modes).  ``first_sample`` is
    the stored 32-bit float widened to a float; ``step`` is
    ``step_units / 10000``, the unit of every increment.  ``length`` is the
    packet's size in bytes, checksum included.
    """

    layout: str
    mode: int
    preset_id: int
    adaptive: bool
    sample_count: int
    first_sample: float
    step: float
    step_units: int
    checksum_valid: bool
    length: int

    @property
    def preset(self) -> Optional[str]:
        """Name of the preset with this number, or None for numbers 9-15."""
        return _PRESET_NAMES_BY_ID.get(self.preset_id)


def _packet_bytes(packet: Any) -> bytes:
    if isinstance(packet, bytes):
        return bytes(packet) if type(packet) is not bytes else packet
    if isinstance(packet, (bytearray, memoryview)):
        return bytes(packet)
    raise TypeError(f"packet must be bytes, bytearray or memoryview, not {type(packet).__name__}")


def _parse_header(data: bytes, *, verify: bool) -> PacketInfo:
    length = len(data)
    if length < MIN_PACKET_SIZE:
        raise ValueError(f"packet too short: {length} bytes, a packet has at least {MIN_PACKET_SIZE}")
    magic, version, flags, sample_count, first_sample, step_units = struct.unpack_from("<HBBHfH", data)
    if magic not in (_MAGIC_PLAIN, _MAGIC_ZERO_RUN):
        raise ValueError(f"bad magic 0x{magic:04X}: not a packet")
    if version != _VERSION:
        raise ValueError(f"unsupported version {version}, expected {_VERSION}")
    stored_crc = data[-2] | data[-1] << 8
    # CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection,
    # no final xor) over everything but the checksum itself.
    checksum_valid = binascii.crc_hqx(data[:-2], 0xFFFF) == stored_crc
    if verify and not checksum_valid:
        raise ValueError(
            f"checksum mismatch: the packet stores 0x{stored_crc:04X}, its bytes give "
            f"0x{binascii.crc_hqx(data[:-2], 0xFFFF):04X}"
        )
    mode = flags >> 6
    if mode == 3:
        raise ValueError(f"invalid mode 3 in flags byte 0x{flags:02X}")
    if mode == 0:
        layout = "byte"
    elif not flags & 1:
        layout = "word"
    else:
        layout = "bit_zero_run" if magic & 1 else "bit_plain"
    return PacketInfo(
        layout=layout,
        mode=mode,
        preset_id=(flags >> 2) & 15,
        adaptive=bool(flags & 2),
        sample_count=sample_count,
        first_sample=float(first_sample),
        step=_units_step(step_units),
        step_units=step_units,
        checksum_valid=checksum_valid,
        length=length,
    )


def inspect(packet: BytesLike, *, verify: bool = True) -> PacketInfo:
    """Read a packet's header without decoding its payload.

    Raises ``ValueError`` with the reason for a packet that is too short,
    has a bad magic, an unsupported version, a checksum mismatch or mode 3.
    With ``verify=False`` a checksum mismatch is reported as
    ``checksum_valid=False`` instead of an error.  The payload is not read:
    a packet that passes here may still fail in :func:`decode`.
    """
    return _parse_header(_packet_bytes(packet), verify=verify)
