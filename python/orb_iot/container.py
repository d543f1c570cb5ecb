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
(:mod:`orb_iot.cli`) writes it for a series that a preset codes into several
packets, and the Zarr codec (:mod:`orb_iot.zarr`) for a codec made without a
bound, as earlier versions did; frames (:func:`orb_iot.compress`) hold
everything else.  :func:`orb_iot.decompress`, the command line and the Zarr
codec read all of them.  Only the framing is read here: the packets
themselves are checked when they are decoded.  The native core reads and
writes the bytes; this module is its binding.
"""

from __future__ import annotations

from typing import Iterable, Union

from ._orb_iot_fit import pack_container as _pack
from ._orb_iot_fit import unpack_container as _unpack

__all__ = ["CONTAINER_MAGIC", "is_container", "pack_container", "unpack_container"]

CONTAINER_MAGIC = b"ORBS"

BytesLike = Union[bytes, bytearray, memoryview]


def pack_container(packets: Iterable[BytesLike]) -> bytes:
    """Join packets into one container: magic, count, then length + bytes each."""
    return _pack([bytes(packet) for packet in packets])


def is_container(data: BytesLike) -> bool:
    """True if the bytes start like a container rather than a bare packet."""
    return bytes(data[:4]) == CONTAINER_MAGIC


def unpack_container(data: BytesLike) -> list[bytes]:
    """The packets of a container, in order.

    Raises ``ValueError`` for a wrong magic, a truncated length or packet,
    or bytes after the last packet.  The packets themselves are not checked
    here; decoding them does that.
    """
    return _unpack(data if type(data) is bytes else bytes(data))
