"""Zarr codecs: chunks stored as frames, within an error bound.

Two codecs, one for each Zarr format:

:class:`OrbIotSerializer` (name ``"orb_iot"``)
    For arrays of Zarr format 3, Zarr's default (Zarr 3, Python 3.11 or
    later).  It is an array-to-bytes codec: it takes the place of Zarr's
    ``"bytes"`` codec, as ``serializer=``::

        zarr.create_array(store, shape=..., chunks=..., dtype="f4", fill_value=np.nan,
                          serializer=OrbIotSerializer(max_error_rel=0.01),
                          compressors=None)

:class:`OrbIotCodec` (numcodecs id ``"orb_iot"``)
    For arrays of Zarr format 2: ``compressor=`` in Zarr 2,
    ``zarr_format=2, compressors=`` in Zarr 3.

Both need numcodecs (``pip install zarr``, which brings it; from a clone,
``pip install '.[zarr]'``).

Chunks
    Every chunk is stored as one frame (:func:`orb_iot.compress`): float64,
    float32 and integer chunks (8 to 64 bits) of any size come back with
    their dtype, every finite value within the bound, and NaN and
    infinities bit for bit, so a NaN ``fill_value``, missing readings and
    partial writes all work.  A frame is never more than 64 bytes (plus 8
    per dimension) larger than the chunk's raw bytes.  The format 3 codec
    stores the chunk with its shape; the format 2 codec stores it as one
    series in its memory order, which is how Zarr hands chunks of format 2
    over and reshapes them back.

Bounds
    Give one of ``max_error`` (absolute: every finite value within it) and
    ``max_error_rel`` (a fraction of a range: 0.01 for 1 %).  A codec sees
    one chunk at a time, so ``max_error_rel`` is relative to *each chunk's*
    range (its largest minus its smallest finite value), and chunks of
    different spread get different absolute bounds.  Give the array's range
    as ``data_range=`` (its largest minus its smallest value, a number) to
    make the bound ``max_error_rel * data_range`` for every chunk.  A bound
    of 0 stores the chunks losslessly.  ``effort="thorough"`` searches wider
    for smaller chunks (default ``"fast"``).  The settings are checked when
    the codec is made and kept in the array's metadata.

Rewriting part of a chunk
    Zarr writes part of a chunk by reading the whole chunk, changing the
    part and encoding the whole chunk again.  The values that were already
    stored are then encoded a second time from their lossy form, so each
    such rewrite can add up to the bound again to their error: after k
    partial writes a value may be up to k + 1 times the bound away from
    what was written.  An absolute bound does not prevent this, and with
    ``max_error_rel`` and no ``data_range`` the bound itself also changes
    when new values change the chunk's range.  To keep every value within
    one bound, write whole chunks: choose chunks that match the pieces you
    write (appending a day of readings per chunk, say), or align each write
    to chunk boundaries, or gather the data and write it once.  Where
    partial writes cannot be avoided, use a smaller bound or
    ``max_error=0`` (lossless, then nothing accumulates).

Compatibility
    Versions of the package before frames cannot read these chunks; these
    codecs read every chunk that earlier versions wrote (packet containers,
    ``ORBS``, and bare packets).  Those hold float64 samples, which the
    format 3 codec converts to the array's dtype, and the format 2 codec
    too when Zarr decodes into the array's memory (``out``); elsewhere they
    come back as float64.  Configurations stored by earlier versions of
    :class:`OrbIotCodec` load unchanged: with ``max_error`` they now write
    frames at that bound (their ``preset``, ``mode`` and ``preset_id`` are
    kept in the configuration but have no effect on a frame, whose encoder
    chooses its own layout); without a bound (a ``preset`` and settings
    only), they keep writing what they wrote, packet containers of the
    preset's packets, since a preset promises no bound a frame could take.
    Such chunks hold finite float64 samples only, and are readable by
    earlier versions too.

Finding the codecs by name
    The installed package declares :class:`OrbIotSerializer` under the
    ``zarr.codecs`` entry point and :class:`OrbIotCodec` under
    ``numcodecs.codecs``, so that Zarr opens an array written with either
    without importing this module.  Importing it registers both as well.
"""

from __future__ import annotations

import asyncio
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like, ensure_ndarray_like
from numcodecs.registry import register_codec

from orb_iot.api import PRESETS, Effort, PresetName, encode_series
from orb_iot.container import pack_container
from orb_iot._base import memory_limit
from orb_iot.frames import compress, decompress, is_frame

if TYPE_CHECKING:
    from numpy.typing import NDArray

try:
    from zarr.abc.codec import ArrayBytesCodec
except ImportError:  # no Zarr, or Zarr 2, which has format 2 only
    _HAS_FORMAT_3 = False
else:
    _HAS_FORMAT_3 = True

__all__ = ["OrbIotCodec", "OrbIotSerializer"]

CODEC_NAME = "orb_iot"


# ----------------------------------------------------------------------------
# What both codecs share: the bound, a chunk into a frame, stored bytes back
# ----------------------------------------------------------------------------


class _Bound(NamedTuple):
    max_error: Optional[float]
    max_error_rel: Optional[float]
    data_range: Optional[float]
    effort: Effort

    def config(self) -> dict[str, Any]:
        """The bound's keys for a stored configuration, leaving out those unset."""
        return {name: value for name, value in self._asdict().items() if value is not None}


def _bound(max_error: Any, max_error_rel: Any, data_range: Any, effort: Any) -> Optional[_Bound]:
    """The checked bound, as plain floats; None when neither bound is given."""
    if max_error is not None and max_error_rel is not None:
        raise TypeError("give one of max_error and max_error_rel, not both")
    if data_range is not None:
        if max_error_rel is None:
            raise TypeError("data_range applies only with max_error_rel (the bound relative "
                            "to a range)")
        data_range = float(data_range)
        if not (data_range >= 0.0 and math.isfinite(data_range)):
            raise ValueError(f"data_range must be a finite number, 0 or more, got {data_range}")
    if max_error is None and max_error_rel is None:
        return None
    effort = "fast" if effort is None else effort
    # compress's own checks of the bound and the effort, once here rather
    # than at the first chunk.
    compress(np.zeros(1), max_error=max_error, max_error_rel=max_error_rel, effort=effort)
    return _Bound(None if max_error is None else float(max_error),
                  None if max_error_rel is None else float(max_error_rel), data_range, effort)


def _frame_of(chunk: NDArray[Any], bound: _Bound) -> bytes:
    if bound.max_error_rel is not None and bound.data_range is None:
        return compress(chunk, max_error_rel=bound.max_error_rel, effort=bound.effort)
    if bound.max_error_rel is not None and bound.data_range is not None:
        return compress(chunk, max_error=bound.max_error_rel * bound.data_range,
                        effort=bound.effort)
    return compress(chunk, max_error=bound.max_error, effort=bound.effort)


# ----------------------------------------------------------------------------
# Zarr format 2: the numcodecs codec
# ----------------------------------------------------------------------------


class OrbIotCodec(Codec):
    """Lossy numcodecs codec for Zarr format 2: each chunk becomes a frame.

    ``OrbIotCodec(max_error=..., effort="fast")`` or
    ``OrbIotCodec(max_error_rel=..., data_range=None, effort="fast")``, by
    keyword: see the module's description of bounds.  The positional
    parameters are those of earlier versions, ``OrbIotCodec(preset=None,
    max_error=None, effort=None, **settings)``, so that the configurations
    they stored load unchanged; a codec made with neither bound (a preset
    and settings only) writes packet containers as they did.
    """

    codec_id = CODEC_NAME

    def __init__(self, preset: Optional[PresetName] = None, max_error: Optional[float] = None,
                 effort: Optional[Effort] = None, *, max_error_rel: Optional[float] = None,
                 data_range: Optional[float] = None, **settings: Any) -> None:
        if preset is not None and preset not in PRESETS:
            raise ValueError(f"unknown preset {preset!r}; choose one of: {', '.join(PRESETS)}")
        bound = _bound(max_error, max_error_rel, data_range, effort)
        if bound is not None:
            # Only the keys a bounded configuration of earlier versions could
            # hold (mode, preset_id), checked as they were then.
            encode_series([0.0], preset, max_error=1.0, effort=bound.effort, **settings)
        elif effort is not None:
            raise TypeError("effort applies only with max_error or max_error_rel")
        # Checks names and values, and turns them into plain Python values
        # (bands a tuple of floats), so that the config is JSON and two
        # codecs made from equal configs compare equal.
        resolved = PRESETS[preset or "generic"].replace(**settings)
        self._preset = preset
        self._bound = bound
        self._settings = {name: getattr(resolved, name) for name in settings}

    def encode(self, buf: Any) -> bytes:
        """The chunk as a frame (or, without a bound, a packet container)."""
        chunk = np.asarray(ensure_ndarray_like(buf))
        # Memory order, which is the order Zarr reshapes the decoded values in.
        flat = chunk.reshape(-1, order="A")
        if self._bound is not None:
            return _frame_of(flat, self._bound)
        return self._container_of(flat)

    def _container_of(self, flat: NDArray[Any]) -> bytes:
        """What earlier versions wrote: the preset's packets of float64 samples."""
        if flat.dtype.kind not in "biuf":
            raise TypeError(f"OrbIotCodec encodes real numbers, not {flat.dtype}")
        samples = flat.astype(np.float64)
        if samples.size == 0:
            return pack_container([])
        try:
            packets = encode_series(samples, self._preset, **self._settings)
        except ValueError as error:
            if np.all(np.isfinite(samples)):
                raise
            raise ValueError(f"{error}; a codec without a bound writes packets, which hold finite "
                             "samples only: give max_error or max_error_rel to store NaN and "
                             "infinities") from None
        return pack_container(packets)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """The chunk's values: a frame's with its dtype, those of a container
        or bare packet (written by earlier versions) as float64.

        With ``out``, the values are written into it: an array of as many
        elements (converted to its dtype), or a byte buffer of the values'
        size (their raw bytes); ``out`` is returned.
        """
        data = ensure_contiguous_ndarray_like(buf).view(np.uint8).tobytes()
        if out is None:
            # Zarr's format 2 reader does not tell a codec its chunk's shape:
            # a few dozen bytes may declare billions of elements, so the
            # elements declared are checked against the memory a reader
            # would need (8 bytes each at most) before anything is allocated.
            return decompress(data, max_elements=memory_limit() // 8)
        target = ensure_ndarray_like(out)
        if not (target.flags.c_contiguous or target.flags.f_contiguous):
            raise ValueError("out must be a contiguous array")
        flat = target.reshape(-1, order="A")
        # No element is smaller than a byte, so out's size in bytes limits
        # what a chunk that fits it can hold.
        values = decompress(data, max_elements=flat.nbytes).reshape(-1)
        if flat.size == values.size and flat.dtype.kind in "biuf":
            flat[...] = values
        elif flat.nbytes == values.nbytes:
            flat.view(np.uint8)[...] = values.view(np.uint8)
        else:
            raise ValueError(
                f"out holds {flat.size} elements of {flat.dtype}, the chunk decodes "
                f"to {values.size} elements of {values.dtype}"
            )
        return out

    def get_config(self) -> dict[str, Any]:
        """The configuration stored in the array's metadata: the bound and
        effort, or, for a codec without a bound, ``preset`` and
        ``max_error`` (None) as earlier versions stored them; then any
        settings given."""
        config: dict[str, Any] = {"id": self.codec_id}
        if self._bound is None:
            config.update(preset=self._preset, max_error=None)
        else:
            if self._preset is not None:
                config["preset"] = self._preset
            config.update(self._bound.config())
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


# ----------------------------------------------------------------------------
# Zarr format 3: the array-to-bytes codec
# ----------------------------------------------------------------------------

# The dtypes a frame holds.
_FRAME_DTYPES = frozenset(np.dtype(name) for name in (
    "f8", "f4", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8"))


def _native_dtype(dtype: Any) -> np.dtype[Any]:
    """NumPy's dtype for Zarr's: a data type object from Zarr 3.1 on, a
    NumPy dtype before."""
    to_native = getattr(dtype, "to_native_dtype", None)
    native: np.dtype[Any] = np.dtype(to_native() if to_native is not None else dtype)
    return native


if _HAS_FORMAT_3:
    if TYPE_CHECKING:
        from zarr.core.array_spec import ArraySpec
        from zarr.core.buffer import Buffer, NDBuffer

    @dataclass(frozen=True)
    class OrbIotSerializer(ArrayBytesCodec):
        """Lossy array-to-bytes codec for Zarr format 3: each chunk becomes a frame.

        ``OrbIotSerializer(*, max_error=None, max_error_rel=None,
        data_range=None, effort="fast")``, with exactly one of the two
        bounds: see the module's description.  Use it as an array's
        ``serializer=``, in place of Zarr's ``"bytes"`` codec.
        """

        max_error: Optional[float]
        max_error_rel: Optional[float]
        data_range: Optional[float]
        effort: Effort

        def __init__(self, *, max_error: Optional[float] = None,
                     max_error_rel: Optional[float] = None, data_range: Optional[float] = None,
                     effort: Effort = "fast") -> None:
            bound = _bound(max_error, max_error_rel, data_range, effort)
            if bound is None:
                raise TypeError("OrbIotSerializer needs a bound: max_error or max_error_rel")
            for name, value in bound._asdict().items():
                object.__setattr__(self, name, value)

        @property
        def _bound(self) -> _Bound:
            return _Bound(self.max_error, self.max_error_rel, self.data_range, self.effort)

        @classmethod
        def from_dict(cls, data: dict[str, Any]) -> OrbIotSerializer:
            if data.get("name") != CODEC_NAME:
                raise ValueError(f"not the {CODEC_NAME!r} codec's configuration: {data!r}")
            configuration = data.get("configuration", {})
            if not isinstance(configuration, dict):
                raise TypeError(f"the {CODEC_NAME!r} codec's configuration must be an object, "
                                f"got {configuration!r}")
            return cls(**configuration)

        def to_dict(self) -> dict[str, Any]:
            return {"name": CODEC_NAME, "configuration": self._bound.config()}

        def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
            native = _native_dtype(dtype)
            if native.newbyteorder("=") not in _FRAME_DTYPES:
                raise ValueError(f"the {CODEC_NAME!r} codec stores float64, float32 and integer "
                                 f"arrays of 8 to 64 bits, not {native}")

        def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
            raise NotImplementedError  # the size depends on the values

        def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
            chunk = chunk_array.as_numpy_array()
            if not chunk.dtype.isnative:
                chunk = chunk.astype(chunk.dtype.newbyteorder("="))
            return chunk_spec.prototype.buffer.from_bytes(_frame_of(chunk, self._bound))

        def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
            shape = tuple(chunk_spec.shape)
            count = math.prod(shape)
            data = chunk_bytes.to_bytes()
            values = decompress(data, max_elements=count)
            if values.size != count:
                raise ValueError(f"the chunk holds {values.size} elements, the array's chunks "
                                 f"{count} (shape {shape})")
            # A frame keeps its chunk's shape; containers and packets are flat.
            if is_frame(data) and values.shape != shape:
                raise ValueError(f"the chunk's frame has shape {values.shape}, the array's "
                                 f"chunks {shape}")
            # Containers and bare packets hold float64 whatever the array.
            values = values.reshape(shape).astype(_native_dtype(chunk_spec.dtype), copy=False)
            return chunk_spec.prototype.nd_buffer.from_numpy_array(values)

        # Frames are coded without the interpreter lock, so chunks coded in
        # threads of their own run side by side.
        async def _encode_single(self, chunk_array: NDBuffer,
                                 chunk_spec: ArraySpec) -> Buffer | None:
            return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

        async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
            return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    from zarr.registry import register_codec as _register_zarr_codec

    _register_zarr_codec(CODEC_NAME, OrbIotSerializer)
