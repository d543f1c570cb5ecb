"""How ``encode`` (and ``evaluate``, which reports what encode writes)
turns a series into bytes: a preset's packets, or within a bound a bare
packet or a frame."""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from orb_iot.api import decode, Effort, encode_series, MAX_SAMPLES, PresetName
from orb_iot.container import is_container, pack_container, unpack_container
from orb_iot.frames import compress, decompress, describe, is_frame
from orb_iot.cli.bounds import _Bound
from orb_iot.cli.errors import UserError
from orb_iot.cli.progress import _packets, _progress_bar


def _encode(samples: NDArray[np.float64], preset: Optional[PresetName],
            settings: dict[str, Any], *, progress: bool = False) -> list[bytes]:
    """A preset's packets, changed by single settings (those of "generic"
    when no preset is named)."""
    chosen = preset or "generic"
    return _packets(samples, lambda part: encode_series(part, chosen, **settings), progress)


def _packet_output(packets: Sequence[bytes]) -> tuple[bytes, str, NDArray[np.float64]]:
    """A bare packet, or a container of several; their description; the series
    they decode to."""
    decoded = np.concatenate([decode(packet) for packet in packets])
    if len(packets) == 1:
        return packets[0], "1 packet", decoded
    return pack_container(packets), f"a container of {len(packets)} packets", decoded


def _bounded_output(samples: NDArray[np.float64], bound: _Bound, effort: Optional[Effort],
                    settings: dict[str, Any], *,
                    progress: bool = False) -> tuple[bytes, str, NDArray[np.float64]]:
    """encode --max-error: a bare packet when the whole series fits one (the
    bytes any packet decoder reads), else a frame.  --mode and --preset-id
    are a packet's settings, so with them the series stays in packets.

    ``progress`` draws a bar over the samples of a long series: over its
    packets, or over the blocks of its frame as the native library codes
    them.
    """
    chosen: Effort = effort or "fast"
    absolute = bound.absolute(samples)
    if settings or (0 < samples.size <= MAX_SAMPLES and absolute > 0.0):
        def encode(part: NDArray[np.float64]) -> list[bytes]:
            return encode_series(part, max_error=absolute, effort=chosen, **settings)
        try:
            packets = _packets(samples, encode, progress, absolute)
        except UserError:
            if settings:
                raise
            packets = []  # a first sample no packet can start with: the frame can
        if settings or len(packets) == 1:
            return _packet_output(packets)
    frame = _frame(samples, bound, chosen, progress, " samples")
    return frame, "a frame", decompress(frame)


def _frame(array: NDArray[Any], bound: _Bound, effort: Effort, progress: bool, unit: str) -> bytes:
    """The array as one frame within the bound, under a progress bar over
    its blocks as the native library codes them."""
    with _progress_bar(array.size, unit, progress, unit_scale=True) as bar:
        hook = None if bar.disable else bar.update
        try:
            if bound.relative:
                return compress(array, max_error_rel=bound.value, effort=effort, progress=hook)
            return compress(array, max_error=bound.value, effort=effort, progress=hook)
        except ValueError as error:
            raise UserError(str(error)) from None


def _packet_count(data: bytes) -> int:
    """The packets in what encode wrote: a packet, a container or a frame."""
    if is_frame(data):
        return describe(data)["packets"]
    return len(unpack_container(data)) if is_container(data) else 1
