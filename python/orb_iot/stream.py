"""Error-bounded encoding of samples as they arrive: :class:`StreamEncoder`.

A node acquires one sample at a time and must send within a latency and a
frame size.  ``push`` takes one or more samples and returns the packets
they settle (usually none, sometimes one, after a jump several); ``flush``
returns the rest at the end.  A packet is settled when the encoder's search
cannot take it past the newest sample (the series left every increment it
can code, or the byte budget is spent), or when it holds ``max_samples``
samples and the next one arrives.

The rule: the packets are exactly those that
``encode_series(x, max_error=..., max_bytes=..., max_samples=...)`` writes
for all the samples pushed since the start (or the last flush), with the
same options, however the pushes cut them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Union

from ._base import _require_numpy
from ._orb_iot_fit import StreamEncoder as _NativeStream
from .bounded import _bounded_options, _check_bound, _limits
from .settings import PresetName, Settings

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike
else:
    from ._base import np

__all__ = ["StreamEncoder"]


class StreamEncoder:
    """Packets within ``max_error`` of samples pushed one or more at a time.

    ``max_bytes`` (at least 14; None: no budget) is the most bytes a packet
    takes, header and checksum included; ``max_samples`` (1 to 65535; None:
    65535) the most samples it covers, which bounds how long a packet can
    wait and the memory the encoder holds (8 bytes a sample).  ``preset``
    or ``preset_id=`` set the preset number recorded in each packet;
    ``mode=`` 0, 1 or 2 keeps to that mode's layouts.  The encoder works at
    the fast level.

    Raises ``ValueError`` for a bound that is not a positive finite number
    and for limits out of range; ``push`` raises it for a NaN or infinite
    sample (taking none of that push's samples: the packet being built is
    kept) and for a sample that must start a packet but lies farther than
    ``max_error`` from its 32-bit float value.

    Example::

        stream = StreamEncoder(max_error=0.05, max_bytes=51)
        for reading in sensor:
            for packet in stream.push(reading):
                radio.send(packet)
        for packet in stream.flush():
            radio.send(packet)
    """

    def __init__(self, max_error: float, *, max_bytes: Optional[int] = None,
                 max_samples: Optional[int] = None, preset: Union[PresetName, Settings, None] = None,
                 **settings: Any) -> None:
        _require_numpy()
        bound = _check_bound(max_error)
        options = _bounded_options(preset, settings, "fast")
        del options["effort"]
        self._native = _NativeStream(bound, **_limits(max_bytes, max_samples), **options)

    def push(self, samples: Union[float, ArrayLike]) -> list[bytes]:
        """Takes one sample or a 1-D array-like of them; returns the packets settled."""
        x = np.asarray(samples, dtype=np.float64)
        if x.ndim == 0:
            x = x.reshape(1)
        elif x.ndim != 1:
            raise ValueError(f"samples must be one sample or one-dimensional, got {x.ndim} dimensions")
        return self._native.push(np.ascontiguousarray(x))

    def flush(self) -> list[bytes]:
        """The packets of the samples held; the next push starts a new series."""
        return self._native.flush()
