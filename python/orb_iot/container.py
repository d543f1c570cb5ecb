"""The packet container: several packets of one series in one byte string.

A series that needs more than one packet (more than 65535 samples, or more
run tokens than one packet holds, or a bound one packet cannot meet to the
end) is stored as its consecutive packets, one after another:

======  =====  ==============================================
offset  size   content
======  =====  ==============================================
0       4      magic, the ASCII bytes ``ORBS``
4       4      number of packets, unsigned, little-endian
8       4      length of packet 1 in bytes, little-endian
12      len 1  packet 1
...            length and bytes of each further packet
======  =====  ==============================================

Nothing follows the last packet.  A packet starts with the bytes ``RO`` or
``SO``, so the magic tells a container from a bare packet.  The command line
(:mod:`orb_iot.cli`) writes it for long series, and the Zarr codec
(:mod:`orb_iot.zarr`) stores every chunk in it.  Only the framing is read
here: the packets themselves are checked when they are decoded.
"""

from __future__ import annotations

import struct
from typing import Iterable, Union

__all__ = ["CONTAINER_MAGIC", "is_container", "pack_container", "unpack_container"]

CONTAINER_MAGIC = b"ORBS"
_COUNT = struct.Struct("<I")

BytesLike = Union[bytes, bytearray, memoryview]


def pack_container(packets: Iterable[BytesLike]) -> bytes:
    """Join packets into one container: magic, count, then length + bytes each."""
    packets = list(packets)
    parts = [CONTAINER_MAGIC, _COUNT.pack(len(packets))]
    for packet in packets:
        parts.append(_COUNT.pack(len(packet)))
        parts.append(bytes(packet))
    return b"".join(parts)


def is_container(data: BytesLike) -> bool:
    """True if the bytes start like a container rather than a bare packet."""
    return bytes(data[:4]) == CONTAINER_MAGIC


def unpack_container(data: BytesLike) -> list[bytes]:
    """The packets of a container, in order.

    Raises ``ValueError`` for a wrong magic, a truncated length or packet,
    or bytes after the last packet.  The packets themselves are not checked
    here; decoding them does that.
    """
    view = memoryview(data).cast("B")
    size = len(view)
    if size < 8 or bytes(view[:4]) != CONTAINER_MAGIC:
        raise ValueError("not a packet container (it does not start with 'ORBS' and a count)")
    (count,) = _COUNT.unpack_from(view, 4)
    packets = []
    offset = 8
    for index in range(count):
        if offset + 4 > size:
            raise ValueError(f"container truncated: packet {index + 1} of {count} is missing")
        (length,) = _COUNT.unpack_from(view, offset)
        offset += 4
        if length > size - offset:
            raise ValueError(
                f"container truncated: packet {index + 1} of {count} claims {length} bytes, "
                f"{size - offset} remain"
            )
        packets.append(bytes(view[offset:offset + length]))
        offset += length
    if offset != size:
        raise ValueError(f"container has {size - offset} stray bytes after its {count} packets")
    return packets
