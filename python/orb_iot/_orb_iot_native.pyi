from typing import Final

import numpy as np
import numpy.typing as npt

__all__: Final[list[str]]

def encode_packet(
    samples: npt.NDArray[np.float64],
    *,
    mode: int,
    threshold: float,
    step: float,
    bands: tuple[float, float, float],
    adaptive: bool | np.bool_,
    thr_min: float,
    thr_max: float,
    alpha: float,
    k: float,
    preset_id: int,
) -> bytes: ...
def decode_packet(packet: bytes) -> npt.NDArray[np.float64]: ...
def backend_info() -> dict[str, str | bool]: ...
