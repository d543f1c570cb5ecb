from typing import Any, Callable, Final, Iterable, Optional, TypedDict, Union

import numpy as np
import numpy.typing as npt

__all__: Final[list[str]]
__version__: Final[str]

def encode_bounded(
    samples: npt.NDArray[np.float64],
    max_error: float,
    *,
    effort: int = 0,
    mode: int = 255,
    preset_id: int = 8,
    max_bytes: Optional[int] = 0,
    max_samples: Optional[int] = 0,
) -> tuple[bytes, int]: ...
def encode_series_bounded(
    samples: npt.NDArray[np.float64],
    max_error: float,
    *,
    effort: int = 0,
    mode: int = 255,
    preset_id: int = 8,
    max_bytes: Optional[int] = 0,
    max_samples: Optional[int] = 0,
    workers: int = 1,
) -> list[bytes]: ...
def check_packet(packet: bytes) -> tuple[int, int]: ...

class StreamEncoder:
    def __init__(
        self,
        max_error: float,
        *,
        max_bytes: Optional[int] = 0,
        max_samples: Optional[int] = 0,
        mode: int = 255,
        preset_id: int = 8,
    ) -> None: ...
    def push(self, samples: npt.NDArray[np.float64]) -> list[bytes]: ...
    def flush(self) -> list[bytes]: ...

class FrameSegments(TypedDict):
    raw: tuple[int, int]
    constant: tuple[int, int]
    packets: tuple[int, int]
    lattice: tuple[int, int]

class FrameInfo(TypedDict):
    dtype: str
    shape: tuple[int, ...]
    count: int
    max_error: float
    nonfinite: int
    segments: FrameSegments
    packets: int

def compress_frame(
    array: npt.NDArray[Any],
    max_error: float,
    *,
    relative: bool = False,
    effort: int = 0,
    workers: int = 1,
    progress: Optional[Callable[[int], object]] = None,
) -> bytes: ...
def frame_info(data: bytes) -> FrameInfo: ...
def decompress_frame(data: bytes, max_elements: int, *, workers: int = 1) -> npt.NDArray[Any]: ...
def pack_container(packets: list[bytes]) -> bytes: ...
def unpack_container(data: bytes) -> list[bytes]: ...
def decode_packets(
    packets: Iterable[Union[bytes, bytearray, memoryview]],
    *,
    workers: int = 1,
    max_samples: Optional[int] = None,
) -> tuple[Optional[npt.NDArray[np.float64]], Optional[bytes], int]: ...

_C_API: object
