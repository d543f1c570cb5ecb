"""High-level encoding and decoding of sensor series.

This module sits on the native functions ``encode_packet`` and
``decode_packet`` (module ``_orb_iot_native``) and the native error-bounded
encoder (``encode_bounded``, ``encode_series_bounded``, module
``_orb_iot_fit``), and adds what a caller needs to use them safely:

* named settings presets (:data:`PRESETS`);
* :func:`encode`, which hands the codec only steps the packet can store
  exactly and a first sample the packet can store exactly, so that the
  decoder adds exactly the increments the encoder tracked;
* an error-bounded mode (``max_error=``, with ``effort="fast"`` or
  ``"thorough"``) in which the native encoder chooses the step, tokens and
  layout while replaying the decoder's arithmetic, so that every decoded
  sample stays within the bound;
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
from typing import TYPE_CHECKING, Any, Iterable, Literal, Mapping, Optional, Union

from ._orb_iot_fit import check_packet, encode_bounded, encode_series_bounded
from ._orb_iot_native import decode_packet, encode_packet

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray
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
    "Effort",
    "Layout",
    "PacketInfo",
    "PresetName",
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

_MAGIC_PLAIN = 0x4F52
_MAGIC_ZERO_RUN = 0x4F53
_VERSION = 1
_FLOAT32_MAX = 3.4028234663852886e38  # the largest finite 32-bit float

BytesLike = Union[bytes, bytearray, memoryview]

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
#: The search widths of the error-bounded encoder (``effort=``).
Effort = Literal["fast", "thorough"]
#: The payload codings a packet header selects (:attr:`PacketInfo.layout`).
Layout = Literal["byte", "word", "bit_plain", "bit_zero_run"]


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


# ----------------------------------------------------------------------------
# Stored forms: samples, steps, first sample
# ----------------------------------------------------------------------------


def _sample_array(samples: ArrayLike) -> NDArray[Any]:
    """A non-empty 1-D array of real numbers, as given where it is one."""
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
    return array


def _as_samples(samples: ArrayLike) -> NDArray[np.float64]:
    """A fresh, contiguous float64 copy of a 1-D series of finite numbers."""
    array = _sample_array(samples)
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


def _estimate_step(x: NDArray[np.float64]) -> float:
    """The codec's own step estimate: population standard deviation / 64.

    Computed in the codec's order of operations, so that the result is the
    same double: a strictly left-to-right sum (``cumsum``; ``sum`` adds
    pairwise and may differ in the last bits), the mean, then a
    left-to-right sum of squared deviations each rounded to double.
    """
    n = x.size
    if n < 2:
        return 0.001
    # Samples near the double range overflow to an infinite step, which
    # _step_units turns into the largest stored one: no warning needed.
    with np.errstate(over="ignore", invalid="ignore"):
        mean = float(np.cumsum(x)[-1]) / n
        deviation = x - mean
        variance = float(np.cumsum(deviation * deviation)[-1]) / n
    sd = math.sqrt(variance) if variance >= 0.0 else math.nan
    return sd * 0.015625 if (sd > 0.0 or math.isnan(sd)) else 0.001


def _step_units(step: float) -> int:
    """Nearest whole number of 1/10000 units, halves away from zero, 1-65535."""
    q = step * float(STEP_UNITS_PER_ONE)
    if not q < MAX_STEP_UNITS:
        # A step beyond the largest the packet stores (up to an infinite
        # estimate from finite samples near the double range): the largest
        # step is the closest we can store.
        return MAX_STEP_UNITS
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


def _codec_kwargs(x: NDArray[np.float64], settings: Settings) -> dict[str, Any]:
    """Settings as the codec must see them: a storable step, checked ranges."""
    _check_adaptive_range(settings)
    step = settings.step if settings.step > 0.0 else _estimate_step(x)
    kwargs = settings.as_dict()
    kwargs["step"] = _units_step(_step_units(step))
    return kwargs


def _encode_checked(
    x: NDArray[np.float64], kwargs: Mapping[str, Any]
) -> Optional[tuple[bytes, NDArray[np.float64]]]:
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


def _with_stored_first(x: NDArray[np.float64]) -> NDArray[np.float64]:
    x = x.copy()
    x[0] = _stored_first(float(x[0]))
    return x


# ----------------------------------------------------------------------------
# Error-bounded encoding
# ----------------------------------------------------------------------------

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


# ----------------------------------------------------------------------------
# Public API
# ----------------------------------------------------------------------------


def encode(
    samples: ArrayLike,
    preset: Union[PresetName, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    effort: Effort = "fast",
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

    With ``max_error=e`` the native error-bounded encoder writes the packet
    instead: it chooses the step, every token and the payload layout while
    replaying the decoder's own arithmetic, so every decoded sample lies
    within ``e`` of the input on any conforming decoder.  ``effort`` is
    "fast" (the default) or "thorough" (a wider search, for smaller
    packets).  With a bound, ``mode=`` restricts the layouts (0: the byte
    layout only; 1 or 2: the bit layouts, with that mode in the header),
    ``preset`` and ``preset_id=`` set only the preset number recorded in the
    packet, and any other setting raises ``TypeError``.

    Raises ``ValueError`` for an empty series, NaN or infinite samples (with
    the first one's index), more than 65535 samples, a first sample beyond
    the 32-bit float range, and, without a bound, a series that needs more
    run tokens than one packet holds.  With a bound it raises ``ValueError``
    for a bound that is not a positive finite number, a bound below the
    32-bit float error of the first sample, and a series that one packet
    cannot follow within the bound to its end, naming the sample where it
    stops and why (a change too large for the increments a packet codes, or
    finer than its smallest increment, 1/10000; all run codes used).
    ``TypeError`` for non-numeric samples, settings of the wrong type, or
    settings that cannot be combined with ``max_error``.
    :func:`encode_series` takes series of any length and splits them
    instead.

    Example::

        x = numpy.loadtxt("temperature.txt")
        packet = encode(x, max_error=0.05)      # every sample within 0.05
        assert abs(decode(packet) - x).max() <= 0.05
    """
    if max_error is None:
        _effort_needs_bound(effort)
        x = _as_samples(samples)
        _check_packet_length(x)
        kwargs = _codec_kwargs(x, _resolve_settings(preset, settings))
        outcome = _encode_checked(_with_stored_first(x), kwargs)
        if outcome is None:
            raise ValueError(
                f"this series needs more than {MAX_TOKENS} run tokens, more than one packet "
                "holds; use encode_series to split it, or a larger threshold or step"
            )
        return outcome[0]

    x = _bounded_samples(samples)
    _check_packet_length(x)
    e = _check_bound(max_error)
    packet, covered = encode_bounded(x, e, **_bounded_options(preset, settings, effort))
    if covered < x.size:
        raise ValueError(_cut_short(x, e, covered))
    return packet


def _check_packet_length(x: NDArray[np.float64]) -> None:
    if x.size > MAX_SAMPLES:
        raise ValueError(
            f"a packet holds at most {MAX_SAMPLES} samples, got {x.size}; "
            "use encode_series to split longer series"
        )


def _effort_needs_bound(effort: object) -> None:
    if _check_effort(effort) != _EFFORTS["fast"]:
        raise TypeError("effort applies only with max_error (the error-bounded encoder)")


def encode_series(
    samples: ArrayLike,
    preset: Union[PresetName, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    effort: Effort = "fast",
    **settings: Any,
) -> list[bytes]:
    """Encode a series of any length into consecutive packets.

    Takes the same arguments as :func:`encode`.  Each packet starts from a
    real sample (stored as its own first sample), so errors never carry
    over from one packet to the next, and each fits one packet's limits
    (65535 samples, 8192 run tokens): a stretch that needs more tokens ends
    at the longest prefix that fits.

    With ``max_error=e`` the native error-bounded encoder writes every
    packet, each as long as it can follow the series within ``e``: where
    one packet cannot (changes finer than one step unit of 1/10000, or
    sudden changes far larger than e), the packets become shorter, down to
    one sample each.  A packet ends before a sample whose 32-bit float form
    lies within ``e``, since the next packet starts from it.  Besides the
    argument errors of :func:`encode`, it raises ``ValueError`` only when
    ``e`` is below the 32-bit float error of a sample where a packet must
    start (the first, or one where the packet before cannot go on), naming
    that sample.

    :func:`decode_series` joins the packets back into one array.
    """
    if max_error is not None:
        x = _bounded_samples(samples)
        e = _check_bound(max_error)
        return encode_series_bounded(x, e, **_bounded_options(preset, settings, effort))

    _effort_needs_bound(effort)
    x = _as_samples(samples)
    resolved = _resolve_settings(preset, settings)
    packets: list[bytes] = []
    start = 0
    while start < x.size:
        count, packet = _longest_fitting(x[start:], resolved)
        packets.append(packet)
        start += count
    return packets


def _longest_fitting(x: NDArray[np.float64], settings: Settings) -> tuple[int, bytes]:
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


def decode(packet: BytesLike) -> NDArray[np.float64]:
    """Decode one packet into a float64 array.

    ``packet`` may be ``bytes``, ``bytearray`` or a ``memoryview``.  A
    malformed packet raises ``ValueError`` naming what is wrong (length,
    magic, version, checksum, mode, or a payload that does not match its
    header).  A packet that holds no samples decodes to an empty array.

    The array always has as many samples as the header says: the runs of
    the payload must cover every sample after the first.  (The native
    ``decode_packet``, like the C decoder, does not require that of the
    byte and word layouts: it returns fewer samples, or cuts the series.)
    """
    _require_numpy()
    data = _packet_bytes(packet)
    info = _parse_header(data, verify=True)
    try:
        _, runs = check_packet(data)
    except ValueError:
        raise ValueError(
            f"malformed packet: its {info.layout} payload does not code "
            f"{info.sample_count} samples as the header says"
        ) from None
    expected = max(info.sample_count - 1, 0)
    if runs != expected:
        raise ValueError(
            f"malformed packet: the header says {info.sample_count} samples, but the runs "
            f"of its {info.layout} payload sum to {runs}, not {expected} (the samples after "
            "the first)"
        )
    if info.sample_count == 0:
        return np.empty(0, dtype=np.float64)
    return decode_packet(data)


def decode_series(packets: Iterable[BytesLike]) -> NDArray[np.float64]:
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

    layout: Layout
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
    def preset(self) -> Optional[PresetName]:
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
    layout: Layout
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
