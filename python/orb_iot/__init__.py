"""A small lossy codec for series of sensor readings.

The native layer, ``encode_packet`` / ``decode_packet`` / ``backend_info``,
is the codec itself with its ten settings.  The functions from
:mod:`orb_iot.series`, :mod:`orb_iot.settings` and
:mod:`orb_iot.headers` (``encode``, ``decode``, ``encode_series``,
``decode_series``, ``inspect``, ``PRESETS``; gathered in :mod:`orb_iot.api`) sit on top of it and are what
most callers want: they never hand the codec a step or first sample that
the packet cannot store exactly, can guarantee a largest error, and split
long series into several packets.

:func:`compress` and :func:`decompress` (from :mod:`orb_iot.frames`) store
a whole array of any shape and numeric dtype in one frame, within an
absolute or relative bound or losslessly; ``decompress`` also reads packet
containers and bare packets.

:class:`StreamEncoder` (from :mod:`orb_iot.stream`) codes samples as they
arrive, within a bound and a byte budget per packet, into the packets
``encode_series`` writes for the same samples.

``__version__`` is the version of the native library the package carries,
the same as the package's own.
"""

from . import api as _api
from ._orb_iot_fit import __version__ as __version__
from ._orb_iot_native import backend_info, decode_packet, encode_packet
from .api import *  # noqa: F401,F403  (the names of api.__all__)
from .frames import compress, decompress

__all__ = ["encode_packet", "decode_packet", "backend_info", *_api.__all__, "compress",
           "decompress"]
