from typing import Final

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
) -> tuple[bytes, int]: ...
def encode_series_bounded(
    samples: npt.NDArray[np.float64],
    max_error: float,
    *,
    effort: int = 0,
    mode: int = 255,
    preset_id: int = 8,
) -> list[bytes]: ...
def check_packet(packet: bytes) -> tuple[int, int]: ...

_C_API: object
