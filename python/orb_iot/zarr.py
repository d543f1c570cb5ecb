"""A numcodecs codec, so that Zarr arrays can store their chunks as packets.

:class:`OrbIotCodec` (codec id "orb_iot") is lossy: it encodes a chunk's
values as float64 samples with the settings it was made with, and decodes
them back to a float64 chunk of the same number of elements.  It needs the
optional dependency numcodecs (``pip install numcodecs``; from a clone,
``pip install '.[zarr]'``).

Chunks
    A chunk of any shape is taken in its memory order (C or Fortran, as
    Zarr hands it over) as one series of ``chunk.size`` samples.  Every
    sample must be finite: a chunk holding NaN or an infinity is refused
    with ``ValueError``, so give float arrays a finite ``fill_value`` (0.0
    rather than NaN).  Use it on float64 arrays; for other dtypes put
    ``numcodecs.AsType(encode_dtype="f8", decode_dtype=...)`` in front of it
    as a filter, because the decoded chunk is float64.

Encoded form
    Every chunk is stored as a packet container, the same one that the
    command line writes for long series (see :mod:`orb_iot.container`): the ASCII
    magic ``ORBS``, the number of packets as a 4-byte little-endian
    unsigned integer, then each packet as its 4-byte little-endian length
    and its bytes.  A chunk of up to 65535 samples usually fits one packet;
    a longer one, or one that needs more run tokens than one packet holds,
    is split into consecutive packets, each starting from a real sample.
    An empty chunk is a container of no packets.  Decoding also accepts a
    bare packet.

Settings
    ``OrbIotCodec(preset=None, max_error=None, effort=None, **settings)``
    takes the arguments of :func:`orb_iot.api.encode_series`: a preset name
    (default "generic"), an optional error bound ``max_error`` (every
    decoded sample within it: the native error-bounded encoder codes each
    chunk, with ``effort`` "fast", the default, or "thorough"), and single
    settings (``mode``, ``threshold``, ``step``, ``bands``, ``adaptive``,
    ``thr_min``, ``thr_max``, ``alpha``, ``k``, ``preset_id``).  With
    ``max_error`` only ``mode`` (the layouts to use) and ``preset_id``
    may be given, and ``preset`` sets only the preset number recorded.  They
    are checked when the codec is made and stored in the array's metadata by
    :meth:`~OrbIotCodec.get_config` (``effort`` whenever ``max_error`` is
    set).

Finding the codec by id
    Importing this module registers the codec with numcodecs; an installed
    package also declares it under the ``numcodecs.codecs`` entry point, so
    that Zarr finds "orb_iot" in an array's metadata without the import.
    Zarr 2 uses numcodecs codecs directly (``compressor=OrbIotCodec(...)``);
    Zarr 3 uses them in arrays of Zarr format 2
    (``zarr.create_array(..., zarr_format=2, compressors=OrbIotCodec(...))``).
"""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ensure_ndarray_like
from numcodecs.registry import register_codec

from orb_iot.api import PRESETS, Effort, PresetName, decode_series, encode_series
from orb_iot.container import is_container, pack_container, unpack_container

__all__ = ["OrbIotCodec"]


class OrbIotCodec(Codec):
    """Lossy codec for float chunks: each chunk becomes a container of packets."""

    codec_id = "orb_iot"

    def __init__(self, preset: Optional[PresetName] = None, max_error: Optional[float] = None,
                 effort: Optional[Effort] = None, **settings: Any) -> None:
        if preset is not None and preset not in PRESETS:
            raise ValueError(f"unknown preset {preset!r}; choose one of: {', '.join(PRESETS)}")
        # Checks names and values, and turns them into plain Python values
        # (bands a tuple of floats), so that the config is JSON and two
        # codecs made from equal configs compare equal.
        resolved = PRESETS[preset or "generic"].replace(**settings)
        if max_error is not None:
            max_error = float(max_error)
            if not (max_error > 0.0 and math.isfinite(max_error)):
                raise ValueError(f"max_error must be a positive finite number, got {max_error}")
            effort = "fast" if effort is None else effort
            # The encoder's own checks of effort, mode and settings, once
            # here rather than at the first chunk.
            encode_series([0.0], preset, max_error=max_error, effort=effort, **settings)
        elif effort is not None:
            raise TypeError("effort applies only with max_error (the error-bounded encoder)")
        self._preset = preset
        self._max_error = max_error
        self._effort = effort
        self._settings = {name: getattr(resolved, name) for name in settings}

    def encode(self, buf: Any) -> bytes:
        """The chunk's values as a packet container."""
        chunk = ensure_ndarray_like(buf)
        if chunk.dtype.kind not in "biuf":
            raise TypeError(f"OrbIotCodec encodes real numbers, not {chunk.dtype}")
        # Memory order, which is the order Zarr reshapes the decoded samples in.
        samples = np.asarray(chunk).reshape(-1, order="A").astype(np.float64)
        if samples.size == 0:
            return pack_container([])
        # Without a bound the effort is None here, and encode_series wants
        # its default, "fast".
        packets = encode_series(samples, self._preset, max_error=self._max_error,
                                effort=self._effort or "fast", **self._settings)
        return pack_container(packets)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """The samples of a container (or a bare packet), as float64.

        With ``out``, the samples are written into it: an array of as many
        elements (converted to its dtype), or a byte buffer of 8 bytes a
        sample (raw float64); ``out`` is returned.
        """
        data = ensure_contiguous_ndarray_like(buf).view(np.uint8).tobytes()
        packets = unpack_container(data) if is_container(data) else [data]
        samples = decode_series(packets)
        if out is None:
            return samples
        target = ensure_ndarray_like(out)
        if not (target.flags.c_contiguous or target.flags.f_contiguous):
            raise ValueError("out must be a contiguous array")
        flat = target.reshape(-1, order="A")
        if flat.size == samples.size and flat.dtype.kind in "biuf":
            flat[...] = samples
        elif flat.nbytes == samples.nbytes:
            flat.view(np.uint8)[...] = samples.view(np.uint8)
        else:
            raise ValueError(
                f"out holds {flat.size} elements of {flat.dtype}, the chunk decodes "
                f"to {samples.size} float64 samples"
            )
        return out

    def get_config(self) -> dict[str, Any]:
        config: dict[str, Any] = {"id": self.codec_id, "preset": self._preset,
                                  "max_error": self._max_error}
        if self._max_error is not None:
            config["effort"] = self._effort
        for name, value in self._settings.items():
            config[name] = list(value) if name == "bands" else value
        return config

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> OrbIotCodec:
        config = dict(config)
        config.pop("id", None)
        return cls(**config)

    def __repr__(self) -> str:
        arguments = [f"{key}={value!r}" for key, value in self.get_config().items()
                     if key != "id" and value is not None]
        return f"{type(self).__name__}({', '.join(arguments)})"


register_codec(OrbIotCodec)
