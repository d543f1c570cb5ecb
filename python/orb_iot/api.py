"""The high-level functions in one place: settings, series, bounds, headers.

This module gathers the public names of the modules that implement them,
so that ``from orb_iot.api import encode`` keeps working:

* :mod:`orb_iot.settings`: :class:`Settings`, :data:`PRESETS`;
* :mod:`orb_iot.series`: :func:`encode`, :func:`decode`,
  :func:`encode_series`, :func:`decode_series`;
* :mod:`orb_iot.bounded`: the error-bounded encoder behind ``max_error=``;
* :mod:`orb_iot.stream`: :class:`StreamEncoder`, the same for samples that
  arrive over time;
* :mod:`orb_iot.headers`: :func:`inspect` and :class:`PacketInfo`.
"""

from __future__ import annotations

# Also importable from here, as before: the packet limits and the bytes-like type.
from ._base import MAX_SAMPLES as MAX_SAMPLES, MAX_TOKENS as MAX_TOKENS, BytesLike as BytesLike
from .bounded import Effort
from .headers import Layout, PacketInfo, inspect
from .series import decode, decode_series, encode, encode_series
from .settings import PRESETS, PresetName, Settings
from .stream import StreamEncoder

__all__ = [
    "PRESETS",
    "Effort",
    "Layout",
    "PacketInfo",
    "PresetName",
    "Settings",
    "StreamEncoder",
    "decode",
    "decode_series",
    "encode",
    "encode_series",
    "inspect",
]
