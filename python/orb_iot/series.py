"""Encoding and decoding series: one packet, or consecutive packets of any length.

This module sits on the native functions ``encode_packet`` and
``decode_packet`` (module ``_orb_iot_native``) and adds what a caller needs
to use them safely: :func:`encode` hands the codec only steps and first
samples that the packet stores exactly, so that the decoder adds exactly
the increments the encoder tracked; :func:`decode` refuses a packet whose
payload does not code as many samples as its header says;
:func:`encode_series` / :func:`decode_series` take series of any length.
With ``max_error=`` the error-bounded encoder (:mod:`orb_iot.bounded`)
writes the packets instead.  Decoding goes through ``decode_packets``
(module ``_orb_iot_fit``), which decodes many packets into one array
without the interpreter lock, on several threads if asked.

Why the care over steps and first samples: a packet stores the first sample
as a 32-bit float and the step in whole units of 1/10000, while the encoder
tracks its own reconstruction with the values it was given.  Any difference
between the two is added again at every coded increment, so a step of
0.00001 stored as 0.0001 makes every increment ten times too large on
decoding.  Handing the encoder values that are already in their stored form
makes that difference zero.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Iterable, Mapping, NoReturn, Optional, Union

from ._base import (FLOAT32_MAX, MAX_SAMPLES, MAX_STEP_UNITS, MAX_TOKENS, STEP_UNITS_PER_ONE, BytesLike,
                    _check_packet_length, _check_workers, _require_numpy, _sample_array, _units_step)
from ._orb_iot_fit import check_packet, decode_packets
from ._orb_iot_native import decode_packet, encode_packet
from .bounded import _EFFORTS, Effort, _check_effort, encode_series_within, encode_within
from .headers import _packet_bytes, _parse_header
from .settings import PresetName, Settings, _resolve_settings

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray
else:
    from ._base import np

__all__ = ["decode", "decode_series", "encode", "encode_series"]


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


def _stored_first(value: float) -> float:
    if abs(value) > FLOAT32_MAX:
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


def encode(
    samples: ArrayLike,
    preset: Union[PresetName, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    effort: Effort = "fast",
    max_bytes: Optional[int] = None,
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
    packet, and any other setting raises ``TypeError``.  ``max_bytes=``
    (with a bound only) is a byte budget: the packet takes at most that many
    bytes (at least 14), and a series that does not fit raises
    ``ValueError``; :func:`encode_series` splits it into packets that fit.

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
        _limits_need_bound(max_bytes=max_bytes)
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

    return encode_within(samples, max_error, preset, settings, effort, max_bytes)


def _effort_needs_bound(effort: object) -> None:
    if _check_effort(effort) != _EFFORTS["fast"]:
        raise TypeError("effort applies only with max_error (the error-bounded encoder)")


def _limits_need_bound(**limits: object) -> None:
    for name, value in limits.items():
        if value is not None:
            raise TypeError(f"{name} applies only with max_error (the error-bounded encoder)")


def encode_series(
    samples: ArrayLike,
    preset: Union[PresetName, Settings, None] = None,
    *,
    max_error: Optional[float] = None,
    effort: Effort = "fast",
    workers: int = 1,
    max_bytes: Optional[int] = None,
    max_samples: Optional[int] = None,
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
    that sample.  With a bound, ``max_bytes=`` (at least 14) is a byte
    budget for every packet (a radio frame: 51 to 222 bytes for LoRaWAN,
    20 to 244 for a BLE notification): each packet is the longest prefix
    the encoder finds within the bound whose packet fits.  ``max_samples=``
    (1 to 65535) caps the samples of each packet.  The packets are those
    that :class:`orb_iot.stream.StreamEncoder` writes for the same samples
    and options, pushed as they arrive.

    The bounded encoder runs without the interpreter lock, and ``workers``
    (default 1; 0 for one per core) shares its work among that many
    threads.  A series of more than 131070 samples is cut into blocks at
    the multiples of 131070 (but for one whose sample no packet can start
    from: its 32-bit float farther than ``e``), and each block is encoded
    on its own, for every value of ``workers``: the packets are the same
    whatever the number of threads, and an error is the one of the first
    block that fails.  The cuts stand at the same samples in any stretch
    of the series that starts at one of them, so that encoding such
    stretches one after the other gives the packets of the whole series.
    A cut ends a packet that could have gone on, at most one packet header
    (14 bytes) more per block: well below 0.1 % of the output.  Without ``max_error`` the packets come from the codec itself,
    which holds the interpreter lock: ``workers`` is checked, and the work
    stays on one thread.  ``ValueError`` or ``TypeError`` for a negative
    or non-integer ``workers``.

    :func:`decode_series` joins the packets back into one array.
    """
    count = _check_workers(workers)
    if max_error is not None:
        return encode_series_within(samples, max_error, preset, settings, effort, count, max_bytes,
                                    max_samples)

    _effort_needs_bound(effort)
    _limits_need_bound(max_bytes=max_bytes, max_samples=max_samples)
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
    return _decode_packets((_packet_bytes(packet),), 1)


def decode_series(packets: Iterable[BytesLike], *, workers: int = 1) -> NDArray[np.float64]:
    """Decode consecutive packets and join their samples into one array.

    Each packet is checked as :func:`decode` checks it.  The packets are
    decoded in one native call without the interpreter lock, on up to
    ``workers`` threads (default 1; 0 for one per core), straight into the
    array returned; a bytearray or memoryview is copied first.  A malformed
    packet raises the ``ValueError`` that :func:`decode` raises for it, for
    the first malformed packet in order whatever ``workers`` is, and
    nothing is returned.  ``TypeError`` for a packet that is not bytes,
    bytearray or memoryview (after any malformed packet before it), and
    ``ValueError`` or ``TypeError`` for a negative or non-integer
    ``workers``.
    """
    count = _check_workers(workers)
    _require_numpy()
    return _decode_packets(packets, count)


def _decode_packets(packets: Iterable[BytesLike], workers: int) -> NDArray[np.float64]:
    samples, malformed, _ = decode_packets(packets, workers=workers)
    if samples is None:
        assert malformed is not None  # no limit on the samples: only a malformed packet
        _raise_malformed(malformed)
    return samples


def _raise_malformed(data: bytes) -> NoReturn:
    """The ValueError for a packet the native decoder refused, saying why."""
    info = _parse_header(data, verify=True)
    try:
        _, runs = check_packet(data)
    except ValueError:
        raise ValueError(
            f"malformed packet: its {info.layout} payload does not code "
            f"{info.sample_count} samples as the header says"
        ) from None
    expected = max(info.sample_count - 1, 0)
    raise ValueError(
        f"malformed packet: the header says {info.sample_count} samples, but the runs "
        f"of its {info.layout} payload sum to {runs}, not {expected} (the samples after "
        "the first)"
    )
