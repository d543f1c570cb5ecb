"""Reading a packet's header without decoding its payload."""

from __future__ import annotations

import binascii
import struct
from dataclasses import dataclass
from typing import Any, Literal, Optional

from ._base import MIN_PACKET_SIZE, BytesLike, _units_step
from .settings import _PRESET_NAMES_BY_ID, PresetName

__all__ = ["Layout", "PacketInfo", "inspect"]

_MAGIC_PLAIN = 0x4F52
_MAGIC_ZERO_RUN = 0x4F53
_VERSION = 1

#: The payload codings a packet header selects (:attr:`PacketInfo.layout`).
Layout = Literal["byte", "word", "bit_plain", "bit_zero_run"]


@dataclass(frozen=True)
class PacketInfo:
    """A packet's header, as :func:`inspect` reads it.

    ``layout`` is the payload coding: "byte" (step mode), "word",
    "bit_plain" or "bit_zero_run" (magnitude modes).  ``first_sample`` is
    the stored 32-bit float widened to a float; ``step`` is
    ``step_units / 10000``, the unit of every increment.  ``length`` is the
    packet's size in bytes, checksum included.
    """

    layout: Layout
    mode: int
    preset_id: int
    adaptive: bool
    sample_count: int
    first_sample: float
    step: float
    step_units: int
    checksum_valid: bool
    length: int

    @property
    def preset(self) -> Optional[PresetName]:
        """Name of the preset with this number, or None for numbers 9-15."""
        return _PRESET_NAMES_BY_ID.get(self.preset_id)


def _packet_bytes(packet: Any) -> bytes:
    if isinstance(packet, bytes):
        return bytes(packet) if type(packet) is not bytes else packet
    if isinstance(packet, (bytearray, memoryview)):
        return bytes(packet)
    raise TypeError(f"packet must be bytes, bytearray or memoryview, not {type(packet).__name__}")


def _parse_header(data: bytes, *, verify: bool) -> PacketInfo:
    length = len(data)
    if length < MIN_PACKET_SIZE:
        raise ValueError(f"packet too short: {length} bytes, a packet has at least {MIN_PACKET_SIZE}")
    magic, version, flags, sample_count, first_sample, step_units = struct.unpack_from("<HBBHfH", data)
    if magic not in (_MAGIC_PLAIN, _MAGIC_ZERO_RUN):
        raise ValueError(f"bad magic 0x{magic:04X}: not a packet")
    if version != _VERSION:
        raise ValueError(f"unsupported version {version}, expected {_VERSION}")
    stored_crc = data[-2] | data[-1] << 8
    # CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection,
    # no final xor) over everything but the checksum itself.
    checksum_valid = binascii.crc_hqx(data[:-2], 0xFFFF) == stored_crc
    if verify and not checksum_valid:
        raise ValueError(
            f"checksum mismatch: the packet stores 0x{stored_crc:04X}, its bytes give "
            f"0x{binascii.crc_hqx(data[:-2], 0xFFFF):04X}"
        )
    mode = flags >> 6
    if mode == 3:
        raise ValueError(f"invalid mode 3 in flags byte 0x{flags:02X}")
    layout: Layout
    if mode == 0:
        layout = "byte"
    elif not flags & 1:
        layout = "word"
    else:
        layout = "bit_zero_run" if magic & 1 else "bit_plain"
    return PacketInfo(
        layout=layout,
        mode=mode,
        preset_id=(flags >> 2) & 15,
        adaptive=bool(flags & 2),
        sample_count=sample_count,
        first_sample=float(first_sample),
        step=_units_step(step_units),
        step_units=step_units,
        checksum_valid=checksum_valid,
        length=length,
    )


def inspect(packet: BytesLike, *, verify: bool = True) -> PacketInfo:
    """Read a packet's header without decoding its payload.

    Raises ``ValueError`` with the reason for a packet that is too short,
    has a bad magic, an unsupported version, a checksum mismatch or mode 3.
    With ``verify=False`` a checksum mismatch is reported as
    ``checksum_valid=False`` instead of an error.  The payload is not read:
    a packet that passes here may still fail in :func:`decode`.
    """
    return _parse_header(_packet_bytes(packet), verify=verify)
