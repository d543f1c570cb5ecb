"""Packet files: a bare packet or a container of packets, their names, and
their packets decoded with the file named in every message."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

import numpy as np
from numpy.typing import NDArray

from orb_iot.api import decode
from orb_iot.container import is_container, unpack_container
from orb_iot.cli.errors import UserError
from orb_iot.cli.files import STDIO, _shown


def _split_packets(path: str, data: bytes) -> tuple[list[bytes], bool]:
    """The packets of a packet file's bytes, and whether it is a container."""
    if is_container(data):
        try:
            return unpack_container(data), True
        except ValueError as error:
            raise UserError(f"{_shown(path)}: {error}") from None
    return [data], False


# Names that say "series", under which encode does not write a packet.
_SERIES_SUFFIXES = (".npy", ".csv", ".txt", ".dat")


def _check_packet_output(path: str) -> None:
    suffix = Path(path).suffix.lower()
    if path != STDIO and suffix in _SERIES_SUFFIXES:
        raise UserError(
            f"{path}: a packet file would be written under the name of a series file "
            f"({suffix}); choose another name, such as {Path(path).stem}.orb"
        )


def _decode_all(path: str, packets: Sequence[bytes]) -> NDArray[np.float64]:
    parts = []
    for index, packet in enumerate(packets):
        try:
            parts.append(decode(packet))
        except ValueError as error:
            where = path if len(packets) == 1 else f"{path}: packet {index + 1} of {len(packets)}"
            raise UserError(f"{where}: {error}") from None
    return np.concatenate(parts) if parts else np.empty(0, dtype=np.float64)
