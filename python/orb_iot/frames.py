"""Whole arrays in one call: :func:`compress` and :func:`decompress`.

A frame holds one array of any shape and of dtype float64, float32 or an
integer type of 8 to 64 bits, with its dtype and shape, every finite value
within a bound (absolute, or a fraction of the array's range), NaN and
infinities bit for bit.  Its byte layout is documented in
``docs/frame-format.md``; the native module ``_orb_iot_fit`` writes and reads
it.  :func:`decompress` also reads the older forms, packet containers
(``ORBS``) and bare packets, so that one reader serves every file.
Versions of the package before frames cannot read them.
"""

from __future__ import annotations

import math
import operator
from typing import TYPE_CHECKING, Any, Callable, Optional

from ._orb_iot_fit import compress_frame, decode_packets, decompress_frame, frame_info
from ._base import BytesLike, _check_workers, _real, _require_numpy
from .bounded import Effort, _check_effort
from .headers import inspect
from .series import _raise_malformed
from .container import is_container, unpack_container

if TYPE_CHECKING:
    import numpy as np

    from ._orb_iot_fit import FrameInfo  # the dict frame_info returns, in the stub only
    from numpy.typing import ArrayLike, NDArray
else:
    try:
        import numpy as np
    except ImportError:
        np = None

__all__ = ["compress", "decompress"]

FRAME_MAGIC = b"ORBF"
# A packet starts with its magic 0x4F52 or 0x4F53, little-endian.
_PACKET_STARTS = (b"RO", b"SO")
_NO_LIMIT = 2**64 - 1


def _bound(name: str, value: Any) -> float:
    try:
        bound = _real(name, value)
    except OverflowError:  # an integer beyond the double range
        raise ValueError(f"{name} must be 0 or a positive finite number, got an integer too "
                         "large for a double") from None
    if not (bound >= 0.0 and math.isfinite(bound)):
        raise ValueError(f"{name} must be 0 (lossless) or a positive finite number, got {bound}")
    return bound


def compress(array: ArrayLike, *, max_error: Optional[float] = None,
             max_error_rel: Optional[float] = None, effort: Effort = "fast",
             workers: int = 1, progress: Optional[Callable[[int], object]] = None) -> bytes:
    """Returns a bytes object holding the array as one frame.

      array
        The array: anything ``numpy.asarray`` turns into an array of dtype
        float64, float32, int8 to int64 or uint8 to uint64, of any shape
        (0-d and empty too), order and strides, and of any length.
      max_error
        The largest absolute error of any finite value after decompression.
        0 stores the array losslessly.  Integers come back rounded to the
        nearest integer, so a bound below 1 keeps them exactly.
      max_error_rel
        The bound as a fraction of the array's range (its largest minus its
        smallest finite value): 0.01 for 1 %.  0 is lossless; a constant
        array is stored as its constant.  Give exactly one of the two bounds.
      effort
        ``"fast"`` or ``"thorough"`` (smaller, slower).
      workers
        Threads that share the work (0: one per core).  The array is coded
        in blocks of 131070 elements (in C order) whatever this is, so the
        frame is the same bytes for every value.
      progress
        Called with a number of elements each time a block of an array of
        more than one block is done (from the thread that did it, holding
        the interpreter lock): the numbers add up to the array's size.
        For a progress bar, e.g. ``tqdm(total=a.size).update``.  An
        exception it raises is reported as unraisable and does not stop
        the work.

    NaN and infinities are kept bit for bit; the frame is never more than
    64 + 8 * ndim bytes larger than the array's own bytes.  The work runs
    without the interpreter lock, on a copy of the array.  Raises
    ``TypeError`` for an array of another dtype and ``ValueError`` for a
    negative or non-finite bound; either for a negative or non-integer
    ``workers``.
    """
    _require_numpy()
    if (max_error is None) == (max_error_rel is None):
        raise TypeError("compress() needs exactly one of max_error and max_error_rel")
    relative = max_error_rel is not None
    if max_error_rel is not None:
        bound = _bound("max_error_rel", max_error_rel)
    else:
        bound = _bound("max_error", max_error)
    level = _check_effort(effort)
    count = _check_workers(workers)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return compress_frame(np.asarray(array), bound, relative=relative, effort=level, workers=count,
                          progress=progress)


def _data_bytes(data: Any) -> bytes:
    if type(data) is bytes:
        return data
    if isinstance(data, (bytes, bytearray, memoryview)):
        # A copy, which no other thread can change while the native reader
        # runs without the interpreter lock.
        return bytes(data)
    raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")


def _limit(max_elements: Optional[int]) -> int:
    if max_elements is None:
        return _NO_LIMIT
    try:
        limit = operator.index(max_elements)
    except TypeError:
        raise TypeError(
            f"max_elements must be an integer or None, not {type(max_elements).__name__}"
        ) from None
    if limit < 0:
        raise ValueError(f"max_elements must not be negative, got {limit}")
    return min(limit, _NO_LIMIT)


def is_frame(data: BytesLike) -> bool:
    """True if the bytes start like a frame rather than a container or packet."""
    return bytes(data[:4]) == FRAME_MAGIC


def decompress(data: BytesLike, *, max_elements: Optional[int] = None,
               workers: int = 1) -> NDArray[Any]:
    """Returns the array that compressed data holds.

      data
        A frame from :func:`compress`, a packet container (``ORBS``) or a
        bare packet, as bytes, bytearray or memoryview.
      max_elements
        The most elements the caller accepts; data that holds more is
        refused before anything is allocated.  None: no limit.
      workers
        Threads that write the elements (0: one per core); the result does
        not depend on it.

    A frame gives back its array's dtype and shape (C order, writeable);
    containers and packets give a one-dimensional float64 array.  Raises
    ``ValueError`` naming the fault for data that is truncated, corrupt or
    of an unknown kind, or that holds more than ``max_elements`` elements.
    The work runs without the interpreter lock, on a copy of a bytearray or
    memoryview.
    """
    _require_numpy()
    raw = _data_bytes(data)
    limit = _limit(max_elements)
    count = _check_workers(workers)
    if is_frame(raw):
        return decompress_frame(raw, limit, workers=count)
    if is_container(raw):
        packets = unpack_container(raw)
    elif raw[:2] in _PACKET_STARTS:
        packets = [raw]
    else:
        raise ValueError("not orb_iot data: it starts with neither a frame's 'ORBF', a "
                         "container's 'ORBS' nor a packet's 'RO' or 'SO'")
    samples, malformed, total = decode_packets(packets, workers=count, max_samples=limit)
    if samples is not None:
        return samples
    # The faults in the order a reader meets them going through the
    # headers first: a header refused, then too many samples, then a
    # payload that does not code its samples.
    for packet in packets:
        inspect(packet)
    if malformed is not None:
        _raise_malformed(malformed)
    raise ValueError(f"the data holds {total} samples, more than max_elements={limit}")


def describe(data: BytesLike) -> FrameInfo:
    """A frame's header and segments, after checking the whole frame.

    A dict: ``dtype`` (NumPy's name), ``shape``, ``count`` (elements),
    ``max_error`` (the absolute bound kept; 0 for lossless), ``nonfinite``
    (NaN and infinities), ``segments`` (``raw``, ``constant``, ``packets``,
    ``lattice``: each a pair of segments and elements) and ``packets``.  Raises
    ``ValueError`` for bytes that are not a valid frame.
    """
    return frame_info(_data_bytes(data))
